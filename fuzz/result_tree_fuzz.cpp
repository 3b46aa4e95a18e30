// The answer envelope and the result tree: the whole input is parsed as an answer,
// then every line of it is looked up as a path, so paths and tree come from the same
// bytes and the fuzzer can line them up. The node limit is set low, so that inputs
// within the fuzzer's length reach it: no tree may hold more, and a result with more
// values than the limit must make the answer unreadable.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "session/RequestCycle.h"
#include "session/ResultTree.h"
#include "support/Text.h"

namespace {

constexpr uint32_t kFuzzNodeLimit = 64;

class CFuzzSession : public ORQM::CSession {
public:
    CFuzzSession() : CSession(0, ORQM::ManagerRef()) { resultNodeLimit = kFuzzNodeLimit; }
    bool Request(std::string&) override { return false; }
};

// Values the tree takes: a member whose name holds a NUL stays out of it.
size_t CountValues(const Json::Value& value) {
    size_t n = 1;
    if (value.isArray()) {
        for (const Json::Value& child : value) n += CountValues(child);
    } else if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.name().find('\0') == std::string::npos) n += CountValues(*it);
        }
    }
    return n;
}

// True when the reader takes `text` as an object with a member named "result" (any
// letter case) of more values than the limit.
bool HasResultOverLimit(const std::string& text) {
    Json::Value root;
    if (!ZelLib::ReadJson(text, root, ORQM::kJsonDepthLimit) || !root.isObject()) return false;
    for (auto it = root.begin(); it != root.end(); ++it) {
        if (ZelLib::SameNameIgnoringCase(it.name(), "result") && CountValues(*it) > kFuzzNodeLimit) return true;
    }
    return false;
}

constexpr size_t kMaxPaths = 32;
constexpr size_t kMaxPathLength = 512;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orqfuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CFuzzSession session;
    const ORQM::CallOutcome outcome = session.ParseResponse(text);
    const bool unreadable = outcome.kind == ORQM::Outcome::kUnreadable;
    ORQ_FUZZ_CHECK(unreadable || ((outcome.kind == ORQM::Outcome::kDone || outcome.kind == ORQM::Outcome::kServiceCode) &&
                                  outcome.code == session.resultCode));
    if (session.resultRoot) {
        ORQ_FUZZ_CHECK(ORQM::CountNodes(session.resultRoot.get()) <= kFuzzNodeLimit + 1);  // the nameless root besides
    }
    if (HasResultOverLimit(text)) {
        ORQ_FUZZ_CHECK(unreadable);
    }

    static const char* const kFixed[] = {"result", "result/", "result/[0]", "result/[0]/hashKeyB",
                                         "RESULT/accessToken", "result/order/payStatus", "/", "[0]"};
    for (const char* path : kFixed) {
        ORQM::ResultNode* node = session.FindNode(path);
        if (node && node->kind == ORQM::kindText) {
            ORQ_FUZZ_CHECK(session.FindText(path).size() == node->textLength);
        }
    }
    size_t start = 0;
    for (size_t n = 0; n < kMaxPaths && start <= text.size(); ++n) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string path = text.substr(start, std::min(end - start, kMaxPathLength));
        ORQM::ResultNode* node = session.FindNode(path.c_str());
        if (node) {
            ORQ_FUZZ_CHECK(node->kind >= ORQM::kindNull && node->kind <= ORQM::kindBranch);
            (void)session.FindText(path.c_str());
        }
        start = end + 1;
    }
    return 0;  // the tree is freed by the session's destructor
}
