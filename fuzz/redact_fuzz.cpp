// Trace redaction. Any text goes through without harm; for JSON that the module
// reads, the output must still parse, and every accessToken member there holds the
// marker and nothing else.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "session/orq.h"

namespace {

bool IsAccessTokenName(const std::string& name) {
    static const char kName[] = "accesstoken";
    if (name.size() != sizeof(kName) - 1) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

// Valid JSON as the module reads an answer (ParseResponse's reader settings, which
// also take comments): whatever it accepts goes whole into the trace.
bool ParseAsModule(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 200;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// Every value held by a member named accessToken (any letter case, any depth).
void CollectTokens(const Json::Value& value, std::vector<const Json::Value*>& out) {
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (IsAccessTokenName(it.name())) out.push_back(&*it);
            CollectTokens(*it, out);
        }
    } else if (value.isArray()) {
        for (const Json::Value& item : value) CollectTokens(item, out);
    }
}

size_t Occurrences(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orqfuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string out = ORQM::RedactSecrets(text);

    Json::Value input;
    if (!ParseAsModule(text, input)) return 0;
    std::vector<const Json::Value*> before;
    CollectTokens(input, before);

    Json::Value redacted;
    ORQ_FUZZ_CHECK(ParseAsModule(out, redacted));
    std::vector<const Json::Value*> after;
    CollectTokens(redacted, after);
    for (const Json::Value* value : after) {
        ORQ_FUZZ_CHECK(value->isString() && value->asString() == ORQM::kRedactionMarker);
    }
    // The original text of a token that appears once in the input (so nowhere but
    // in its own member) must be gone. Only without escapes: with them a token can be
    // written "a\u0062" in its member while the same text stands plainly elsewhere.
    if (text.find('\\') != std::string::npos) return 0;
    for (const Json::Value* value : before) {
        if (!value->isString()) continue;
        const std::string quoted = "\"" + value->asString() + "\"";
        if (quoted.size() >= 6 && value->asString() != ORQM::kRedactionMarker && Occurrences(text, quoted) == 1) {
            ORQ_FUZZ_CHECK(out.find(quoted) == std::string::npos);
        }
    }
    return 0;
}
