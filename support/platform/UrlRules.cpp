// The URL splitter's portable rules (see UrlRules.h). The URL is taken as UTF-8 and
// only ASCII characters delimit its parts, so the rules read it byte by byte; a
// multi-byte character never holds an ASCII byte.
#include "support/platform/UrlRules.h"

#include <cstring>

namespace ZelLib {
namespace platform {

namespace {

// The URL as the system's cracker would see it: up to its first NUL, each invalid
// UTF-8 sequence replaced by U+FFFD as the conversion to UTF-16 replaces it, so the
// components come out as the cracker's would after their conversion back.
std::string CrackerText(const std::string& url) {
    const std::u16string units = Utf8ToUtf16(url.c_str(), std::strlen(url.c_str()));
    return Utf16ToUtf8(units.data(), units.size());
}

// The authority of "scheme://authority/...": from after the "://" up to the first
// "/", "?" or "#". False when the URL has no "://".
bool FindAuthority(const std::string& url, size_t& schemeEnd, size_t& start, size_t& end) {
    schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return false;
    }
    start = schemeEnd + 3;
    end = url.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = url.size();
    }
    return true;
}

// A port number is 1 to 65535, in decimal digits only.
bool PortNumber(const std::string& digits, uint16_t& port) {
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    port = static_cast<uint16_t>(value);
    return value != 0;
}

}  // namespace

size_t Utf16Units(const std::string& text) {
    size_t units = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Each lead byte starts one unit; a four-byte sequence needs a surrogate pair.
        if ((byte & 0xC0) != 0x80) {
            ++units;
        }
        if (byte >= 0xF0) {
            ++units;
        }
    }
    return units;
}

bool WrittenPort(const std::string& url, uint16_t& port) {
    port = 0;
    size_t schemeEnd = 0, start = 0, end = 0;
    if (!FindAuthority(url, schemeEnd, start, end)) {
        return true;  // no authority of that form: the cracker's own rules apply
    }
    std::string authority = url.substr(start, end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    const size_t close = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
        return true;
    }
    const std::string digits = authority.substr(colon + 1);
    return digits.empty() || PortNumber(digits, port);
}

bool SplitUrlByRules(const std::string& written, UrlComponents& out) {
    out = UrlComponents();
    const std::string url = CrackerText(written);
    size_t schemeEnd = 0, authorityStart = 0, authorityEnd = 0;
    if (!FindAuthority(url, schemeEnd, authorityStart, authorityEnd) || schemeEnd == 0) {
        return false;
    }
    std::string scheme = url.substr(0, schemeEnd);
    for (char& c : scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) {
            return false;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string credentials = authority.substr(0, at);
        authority.erase(0, at + 1);
        const size_t colon = credentials.find(':');
        out.user = credentials.substr(0, colon);
        if (colon != std::string::npos) {
            out.password = credentials.substr(colon + 1);
        }
    }
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return false;
            }
            portText = authority.substr(close + 2);
        }
    } else {
        const size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
        }
    }
    if (out.host.empty()) {
        return false;
    }
    out.isHttps = scheme == "https";
    if (!portText.empty()) {
        if (!PortNumber(portText, out.port)) {
            return false;
        }
    } else if (scheme == "https") {
        out.port = 443;
    } else if (scheme == "http") {
        out.port = 80;
    }
    size_t extraStart = url.find_first_of("?#", authorityEnd);
    if (extraStart == std::string::npos) {
        extraStart = url.size();
    }
    out.path = url.substr(authorityEnd, extraStart - authorityEnd);
    out.extra = url.substr(extraStart);
    out.scheme = scheme;
    for (const std::string* part : {&out.scheme, &out.host, &out.user, &out.password, &out.path, &out.extra}) {
        if (Utf16Units(*part) > kUrlComponentMax) {
            return false;
        }
    }
    return true;
}

}  // namespace platform
}  // namespace ZelLib
