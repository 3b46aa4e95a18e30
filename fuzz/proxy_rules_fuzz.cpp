// Proxy settings come from the user's environment and system settings, the host from
// the service URL: the rules that read them take any text, and a setting's value
// (which may carry credentials) never reaches the text that says why it is unusable.
// Input: two bytes of port, then the setting, a line feed and the host.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "transport/Proxy.h"

namespace {

// The problem texts are fixed forms around the setting's name: nothing of its value
// but a scheme made of scheme characters.
bool ProblemIsFixed(const std::string& problem, const std::string& source) {
    const std::string prefix = "proxy in " + source + " not usable (";
    if (problem.compare(0, prefix.size(), prefix) != 0 || problem.back() != ')') {
        return false;
    }
    const std::string inner = problem.substr(prefix.size(), problem.size() - prefix.size() - 1);
    for (const char* fixed : {"no host and port", "not a proxy URL",
                              "the user holds a colon, which Basic credentials cannot carry",
                              "a host with a colon: an IPv6 address goes in brackets",
                              "only a SOCKS proxy is named, which is not supported"}) {
        if (inner == fixed) {
            return true;
        }
    }
    const std::string scheme = "scheme ", tail = " is not supported";
    if (inner.size() <= scheme.size() + tail.size() || inner.compare(0, scheme.size(), scheme) != 0 ||
        inner.compare(inner.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string name = inner.substr(scheme.size(), inner.size() - scheme.size() - tail.size());
    return name.size() <= 16 && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orqfuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint16_t port = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t cut = text.find('\n');
    const std::string value = text.substr(0, cut);
    const std::string host = cut == std::string::npos ? std::string("service.test") : text.substr(cut + 1);

    const ORQM::ProxyChoice parsed = ORQM::ParseProxy(value, "FUZZ_PROXY");
    ORQ_FUZZ_CHECK(parsed.way != ORQM::ProxyChoice::Way::kDirect);
    if (parsed.way == ORQM::ProxyChoice::Way::kProxy) {
        ORQ_FUZZ_CHECK(!parsed.server.host.empty() && parsed.server.port != 0);
        // Basic credentials end the user at its first colon.
        ORQ_FUZZ_CHECK(parsed.server.user.find(':') == std::string::npos);
        for (char c : parsed.server.host) {
            ORQ_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '@' && c != '[' && c != ']');
        }
    } else {
        ORQ_FUZZ_CHECK(ProblemIsFixed(parsed.problem, "FUZZ_PROXY"));
    }

    ORQM::NoProxyMatches(value, host, port);
    ORQ_FUZZ_CHECK(ORQM::NoProxyMatches(value + ",*", host, port));
    ORQM::SystemBypassMatches(value, host, port);
    const ORQM::ProxyChoice listed = ORQM::FromSystemList(value, host, host, port);
    if (listed.way == ORQM::ProxyChoice::Way::kUnusable) {
        ORQ_FUZZ_CHECK(ProblemIsFixed(listed.problem, "the system settings"));
    }
    const std::string authority = ORQM::Authority(host, port);
    const std::string portText = ":" + std::to_string(port);
    ORQ_FUZZ_CHECK(authority.size() >= portText.size() &&
                   authority.compare(authority.size() - portText.size(), portText.size(), portText) == 0);
    return 0;
}
