// Text shared by every layer: formatting, names compared as the service compares them,
// percent-encoding and the module's one way of writing and reading JSON.
#include "support/Text.h"

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <sstream>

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

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[at + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
            return 0;
        }
    }
    return length;
}

// C1 controls (U+0080..U+009F) and U+2028, U+2029: terminals and viewers take some of
// them for line ends.
bool IsLineBreakingCharacter(const std::string& text, size_t at, size_t length) {
    const unsigned char a = static_cast<unsigned char>(text[at]);
    const unsigned char b = static_cast<unsigned char>(text[at + 1]);
    if (length == 2) {
        return a == 0xC2 && b <= 0x9F;
    }
    return length == 3 && a == 0xE2 && b == 0x80 &&
           (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9);
}

void AppendEscapedBytes(std::string& out, const std::string& text, size_t at, size_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t k = 0; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[at + k]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

std::string Escape(const std::string& text, size_t limit, bool doubleBackslash) {
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    std::string piece;
    for (size_t at = 0; at < text.size();) {
        piece.clear();
        const unsigned char c = static_cast<unsigned char>(text[at]);
        size_t consumed = 1;
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c == '\\' && doubleBackslash) {
            piece = "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            AppendEscapedBytes(piece, text, at, 1);
        } else if (c < 0x80) {
            piece.assign(1, static_cast<char>(c));
        } else if (const size_t length = Utf8SequenceLength(text, at)) {
            consumed = length;
            if (IsLineBreakingCharacter(text, at, length)) {
                AppendEscapedBytes(piece, text, at, length);
            } else {
                piece.assign(text, at, length);
            }
        } else {
            AppendEscapedBytes(piece, text, at, 1);
        }
        if (out.size() + piece.size() > limit) {
            out += "...(" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        out += piece;
        at += consumed;
    }
    return out;
}

}  // namespace

std::string LogSafe(const std::string& text, size_t limit) { return Escape(text, limit, true); }

std::string EscapeControls(const std::string& text, size_t limit) { return Escape(text, limit, false); }

std::string WriteCompactJson(const Json::Value& value) {
    // The library's own settings but the indentation: it writes every byte above
    // ASCII as a \u escape, so texts from the host in another code page (invalid
    // UTF-8) still give JSON, where raw output would pass the bytes on as they are.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    // A stream swallows what its buffer throws (it only sets badbit) and keeps what
    // it had: a text cut short would pass for the whole value. With badbit raising,
    // the buffer's std::bad_alloc comes through as it was thrown; any other failure
    // to write is out of memory too, as no other can happen in a string.
    std::ostringstream out;
    out.exceptions(std::ios::badbit | std::ios::failbit);
    try {
        writer->write(value, &out);
        out << '\n';
    } catch (const std::ios_base::failure&) {
        throw std::bad_alloc();
    }
    return out.str();
}

bool ReadJson(const std::string& text, Json::Value& root, uint32_t depthLimit) {
    // RedactSecrets and the answer's pre-scan (MeasureJson) read as this reader does:
    // a setting that lets it take more text needs the same in both.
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

}  // namespace ZelLib
