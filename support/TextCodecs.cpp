// The text codecs: base64 as the service writes it, UTF-8 <-> UTF-16 through the
// platform layer.
#include "support/TextCodecs.h"

#include <cstring>

#include "support/platform/Platform.h"

namespace ZelLib {

// ---- Base64 ----------------------------------------------------------------------

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    unsigned char value[256];
    DecodeTable() {
        std::memset(value, 0, sizeof value);
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        }
    }
};
const DecodeTable kDecode;
}  // namespace

std::string Base64Encode(const void* data, int32_t length) {
    std::string out;
    if (!data || length <= 0) {
        return out;
    }
    const auto* in = static_cast<const unsigned char*>(data);
    const size_t n = static_cast<size_t>(length);
    out.reserve((n + 2) / 3 * 4 + (n / 57 + 1) * 2);
    size_t i = 0;
    int lineCount = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
        lineCount += 4;
        if (lineCount == 76) {
            out += "\r\n";
            lineCount = 0;
        }
    }
    if (n - i == 1) {
        out.push_back(kAlphabet[in[i] >> 2]);
        out.push_back(kAlphabet[(in[i] & 3) << 4]);
        out += "==";
    } else if (n - i == 2) {
        out.push_back(kAlphabet[in[i] >> 2]);
        out.push_back(kAlphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)]);
        out.push_back(kAlphabet[(in[i + 1] & 15) << 2]);
        out.push_back('=');
    }
    return out;
}

std::string Base64Decode(const char* text, int32_t length, int32_t* count) {
    std::string out;
    int32_t produced = 0;
    if (text && length > 0) {
        const auto* in = reinterpret_cast<const unsigned char*>(text);
        const size_t n = static_cast<size_t>(length);
        out.reserve(n / 4 * 3 + 3);
        size_t i = 0;
        while (i < n) {
            if (in[i] == '\r' || in[i] == '\n') {
                ++i;
                continue;
            }
            // A short final group is read only as far as the input goes; missing
            // characters count like padding, so nothing is read past the end.
            unsigned char c[4] = {'=', '=', '=', '='};
            for (size_t k = 0; k < 4 && i + k < n; ++k) {
                c[k] = in[i + k];
            }
            const unsigned v0 = kDecode.value[c[0]], v1 = kDecode.value[c[1]];
            const unsigned v2 = kDecode.value[c[2]], v3 = kDecode.value[c[3]];
            out.push_back(static_cast<char>(((v0 << 2) | (v1 >> 4)) & 0xFF));
            ++produced;
            if (c[2] != '=') {
                out.push_back(static_cast<char>((((v1 & 15) << 4) | (v2 >> 2)) & 0xFF));
                ++produced;
                if (c[3] != '=') {
                    out.push_back(static_cast<char>((((v2 & 3) << 6) | v3) & 0xFF));
                    ++produced;
                }
            }
            i += 4;
        }
    }
    if (count) {
        *count = produced;
    }
    return out;
}

// ---- UTF-8 / UTF-16 --------------------------------------------------------------

std::u16string Utf8ToWide(const char* text) {
    if (!text || !*text) {
        return std::u16string();
    }
    return platform::Utf8ToUtf16(text, std::strlen(text));
}

std::string WideToUtf8(const char16_t* text) {
    if (!text || !*text) {
        return std::string();
    }
    size_t n = 0;
    while (text[n]) {
        ++n;
    }
    return platform::Utf16ToUtf8(text, n);
}

}  // namespace ZelLib
