// The answer envelope and the result tree: the whole input is parsed as an answer,
// then every line of it is looked up as a path, so paths and tree come from the same
// bytes and the fuzzer can line them up.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "session/orq.h"

namespace {

class CFuzzSession : public ORQM::CSession {
public:
    CFuzzSession() : CSession(0) {}
    bool Request(std::string&) override { return false; }
};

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
    const int32_t result = session.ParseResponse(text);
    ORQ_FUZZ_CHECK(result == -1 || result == 0 || result == session.resultCode);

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
