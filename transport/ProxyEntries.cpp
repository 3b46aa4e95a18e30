// The pieces of a proxy setting's entries, read as the proxy settings write them.
#include "transport/ProxyEntries.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>

namespace ORQM {
namespace proxyentries {

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = Trim(text.substr(start, end - start));
        if (!part.empty()) {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string CanonicalHost(const std::string& host) {
    std::string name = Lower(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

std::string AddressBytes(const std::string& host) {
    if (host.empty() || host.find_first_not_of("0123456789abcdef.:") != std::string::npos) {
        return std::string();
    }
    ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(host.c_str());
    if (!parsed) {
        return std::string();
    }
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(parsed)),
                      static_cast<size_t>(ASN1_STRING_length(parsed)));
    ASN1_OCTET_STRING_free(parsed);
    return bytes;
}

bool IsLoopback(const std::string& name) {
    if (name == "localhost" || EndsWith(name, ".localhost")) {
        return true;
    }
    const std::string address = AddressBytes(name);
    const auto byte = [&address](size_t i) { return static_cast<unsigned char>(address[i]); };
    if (address.size() == 4) {
        return byte(0) == 127;
    }
    if (address.size() == 16) {
        static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(address.data(), kOne, 16) == 0 ||
               (std::memcmp(address.data(), kMapped, 12) == 0 && byte(12) == 127);
    }
    return false;
}

bool ParsePort(const std::string& digits, uint16_t& port) {
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool TakePort(std::string& entry, uint16_t& port) {
    port = 0;
    size_t colon = std::string::npos;
    if (!entry.empty() && entry[0] == '[') {
        const size_t close = entry.find(']');
        if (close == std::string::npos) {
            return false;
        }
        if (close + 1 == entry.size()) {
            return true;
        }
        if (entry[close + 1] != ':') {
            return false;
        }
        colon = close + 1;
    } else {
        colon = entry.find(':');
        if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) {
            return true;
        }
    }
    if (!ParsePort(entry.substr(colon + 1), port)) {
        return false;
    }
    entry.erase(colon);
    return true;
}

}  // namespace proxyentries
}  // namespace ORQM
