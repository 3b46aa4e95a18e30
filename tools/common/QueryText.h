// One value of a URL's query, percent-encoded as the HTTP library's server decodes it:
// letters, digits and -_.!~*'() as they are, every other byte as %XX. Shared by orq and
// the development service, which may use only the library's public interface.
#pragma once

#include <string>

namespace orqtools {

inline std::string QueryEncode(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    static const std::string kKept = "-_.!~*'()";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || kKept.find(ch) != std::string::npos) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace orqtools
