// Text shared by every layer: formatting, names compared as the service compares them,
// percent-encoding and the module's one way of writing and reading JSON.
#include "support/Text.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace ZelLib {

std::string FormatV(const char* format, va_list args) {
    if (!format) {
        return std::string();
    }
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof small) {
        return std::string(small, static_cast<size_t>(n));
    }
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

bool SameNameIgnoringCase(const char* a, size_t aLength, const char* b, size_t bLength) {
    if (aLength != bLength) {
        return false;
    }
    for (size_t i = 0; i < aLength; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool SameNameIgnoringCase(const std::string& a, const char* b) {
    return SameNameIgnoringCase(a.data(), a.size(), b, std::strlen(b));
}

std::string PercentEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string WriteCompactJson(const Json::Value& value) {
    // The library's own settings but the indentation: it writes every byte above
    // ASCII as a \u escape, so texts from the host in another code page (invalid
    // UTF-8) still give JSON, where raw output would pass the bytes on as they are.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

bool ReadJson(const std::string& text, Json::Value& root, uint32_t depthLimit) {
    // RedactSecrets reads as this reader does: a setting that lets it take more text
    // needs the same there.
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = static_cast<int>(depthLimit);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

std::string LogSafe(const std::string& text, size_t limit) {
    static const char kHex[] = "0123456789abcdef";
    const size_t kept = text.size() < limit ? text.size() : limit;
    std::string shown;
    shown.reserve(kept + 3);
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            shown += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xf];
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (kept < text.size()) {
        shown += "...";
    }
    return shown;
}

}  // namespace ZelLib
