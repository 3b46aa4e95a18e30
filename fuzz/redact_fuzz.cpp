// Trace redaction. Any text goes through without harm. For text the module's reader
// takes, the reader itself is the judge: up to the end of the value it read, the
// output is the input byte for byte but for the value of each accessToken,
// refreshToken and verifyCode member (any letter case, any depth, any kind of value),
// which is the marker; and the output reads as the input did, with the marker in
// place of each of those values.
#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "session/Redaction.h"
#include "session/ResultTree.h"
#include "support/Text.h"

namespace {

// As the module reads names: letter case aside, and only up to a NUL byte (the result
// tree keeps names as C strings).
bool IsSecretName(const std::string& fullName) {
    static const char* const kNames[] = {"accesstoken", "refreshtoken", "verifycode"};
    const std::string name = fullName.substr(0, fullName.find('\0'));
    for (const char* secret : kNames) {
        const std::string wanted(secret);
        if (name.size() != wanted.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == wanted[i];
        }
        if (same) return true;
    }
    return false;
}

// The module's reader settings with repeated names refused: only there does the tree
// hold every member the text has, and with them every secret's place in the text.
bool HasNoRepeatedNames(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

// Where the reader found each secret value (outermost ones only), as offsets into
// the text; `expected` becomes the tree with the marker in their place.
void CollectSecrets(Json::Value& expected, const Json::Value& value, size_t base,
                    std::vector<std::pair<size_t, size_t>>& spans) {
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string name = it.name();
            if (IsSecretName(name)) {
                spans.emplace_back(base + static_cast<size_t>(it->getOffsetStart()),
                                   base + static_cast<size_t>(it->getOffsetLimit()));
                expected[name] = ORQM::kRedactionMarker;
            } else {
                CollectSecrets(expected[name], *it, base, spans);
            }
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            CollectSecrets(expected[i], value[i], base, spans);
        }
    }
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
    if (!ZelLib::ReadJson(text, input, ORQM::kJsonDepthLimit)) return 0;
    // The reader counts its offsets from after a byte order mark.
    const size_t base = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    Json::Value expected = input;
    std::vector<std::pair<size_t, size_t>> spans;
    CollectSecrets(expected, input, base, spans);

    Json::Value redacted;
    ORQ_FUZZ_CHECK(ZelLib::ReadJson(out, redacted, ORQM::kJsonDepthLimit));
    ORQ_FUZZ_CHECK(redacted == expected);

    if (!HasNoRepeatedNames(text)) return 0;
    std::sort(spans.begin(), spans.end());
    std::string prefix;
    size_t copied = 0;
    for (const auto& span : spans) {
        prefix.append(text, copied, span.first - copied);
        prefix += '"';
        prefix += ORQM::kRedactionMarker;
        prefix += '"';
        copied = span.second;
    }
    const size_t valueEnd = base + static_cast<size_t>(input.getOffsetLimit());
    ORQ_FUZZ_CHECK(copied <= valueEnd && valueEnd <= text.size());
    prefix.append(text, copied, valueEnd - copied);
    ORQ_FUZZ_CHECK(out.compare(0, prefix.size(), prefix) == 0);
    return 0;
}
