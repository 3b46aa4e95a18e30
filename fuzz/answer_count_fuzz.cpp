// The answer's pre-scan against the reader: the values and depth MeasureJson finds in
// the input are compared with the values ReadJson builds from it. For text the reader
// takes, they agree exactly (a value replaced by a repeated name aside: it was built,
// and the scan counts it); for text it refuses, the reader has built at most one value
// more than counted before it stopped. An answer the scan lets through can then never
// cost the reader more values than the limit.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "session/Envelope.h"
#include "support/Text.h"

namespace {

// Every value of the tree, the top one included; the deepest level in `depth`.
size_t CountValues(const Json::Value& value, size_t level, size_t& depth) {
    if (level > depth) depth = level;
    size_t n = 1;
    if (value.isArray() || value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) n += CountValues(*it, level + 1, depth);
    }
    return n;
}

// Whether the reader, set as ReadJson sets it, refuses the text for a repeated name.
bool HasRepeatedName(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = static_cast<int>(ORQM::kJsonDepthLimit);
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        return !reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orqfuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ORQM::JsonShape shape = ORQM::MeasureJson(text, text.size() + 1, ORQM::kJsonDepthLimit);
    Json::Value root;
    const bool read = ZelLib::ReadJson(text, root, ORQM::kJsonDepthLimit);
    size_t depth = 0;
    const size_t built = CountValues(root, 1, depth);
    if (!read) {
        // What the reader built before it stopped stays in the root (a null root: at
        // most the root's own place).
        ORQ_FUZZ_CHECK(built <= shape.values + 1);
        return 0;
    }
    if (shape.values != built || shape.depth != depth) {
        // A value replaced by a repeated name was built all the same.
        ORQ_FUZZ_CHECK(shape.values > built && shape.depth >= depth && HasRepeatedName(text));
    }
    // A limit stops the count once past it, never before.
    if (shape.values > 0) {
        ORQ_FUZZ_CHECK(ORQM::MeasureJson(text, shape.values - 1, ORQM::kJsonDepthLimit).values == shape.values);
        ORQ_FUZZ_CHECK(ORQM::MeasureJson(text, shape.values, ORQM::kJsonDepthLimit).values == shape.values);
    }
    return 0;
}
