// The way an exchange takes: straight to the service, or through an HTTP proxy's
// CONNECT tunnel, as the user's settings say.
#include "transport/Proxy.h"

#include <cstdlib>

#include "support/platform/Platform.h"
#include "transport/HttpLibrarySeam.h"
#include "transport/ProxyEntries.h"

namespace ORQM {

namespace {

using namespace proxyentries;

bool InNetwork(const std::string& address, const std::string& network, const std::string& bitsText) {
    const std::string base = AddressBytes(CanonicalHost(network));
    // An empty `address` means the host is a name, which belongs to no network. The size
    // comparison keeps IPv4 and IPv6 apart.
    if (address.empty() || base.size() != address.size() || bitsText.empty() || bitsText.size() > 3 ||
        bitsText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const size_t bits = std::strtoul(bitsText.c_str(), nullptr, 10);
    if (bits > address.size() * 8) {
        return false;
    }
    const size_t whole = bits / 8;
    if (address.compare(0, whole, base, 0, whole) != 0) {
        return false;
    }
    // No partial byte is left to compare here; for an IPv4 /32, `whole` is already one past the
    // last byte.
    if (bits % 8 == 0) {
        return true;
    }
    const unsigned mask = (0xFFu << (8 - bits % 8)) & 0xFFu;
    return (static_cast<unsigned char>(address[whole]) & mask) == (static_cast<unsigned char>(base[whole]) & mask);
}

// "*" stands for any run of characters, the empty one included.
bool GlobMatches(const std::string& pattern, const std::string& text) {
    // `star` is the latest "*" seen and `resume` the text position where its run currently ends.
    // On a mismatch the run grows by one character and matching restarts after the star. "*ab" on
    // "aab" fails at the second "a", restarts there with resume 1, and then matches.
    size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over once the text is used up stand for empty runs.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

const char kProxyLoopback[] = "<-loopback>";

// Splits and lowers the list as SystemBypassMatches does, so both recognise the token in the same
// entries.
bool ListsProxyLoopback(const std::string& bypass) {
    for (const std::string& entry : Split(Lower(bypass), "; \t\r\n")) {
        if (entry == kProxyLoopback) {
            return true;
        }
    }
    return false;
}

// `why` ends up in the problem text, so it must not quote the host or the credentials of the
// setting.
ProxyChoice Unusable(const std::string& source, const std::string& why) {
    ProxyChoice choice;
    choice.way = ProxyChoice::Way::kUnusable;
    choice.problem = "proxy in " + source + " not usable (" + why + ")";
    return choice;
}

}  // namespace

std::string Authority(const std::string& host, uint16_t port) {
    // A colon without a leading bracket marks a bare IPv6 address: "::1" with 443 gives
    // "[::1]:443", while "[::1]" is not bracketed twice.
    const bool bare6 = host.find(':') != std::string::npos && (host.empty() || host[0] != '[');
    return (bare6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool NoProxyMatches(const std::string& noProxy, const std::string& host, uint16_t port) {
    const std::string name = CanonicalHost(host);
    const std::string address = AddressBytes(name);
    bool loopbackByProxy = false;
    for (std::string entry : Split(Lower(noProxy), ", \t")) {
        if (entry == "*") {
            return true;
        }
        // The token is only noted, not acted on, so its place in the list does not matter and an
        // entry naming a loopback host still sends it direct.
        if (entry == kProxyLoopback) {
            loopbackByProxy = true;
            continue;
        }
        uint16_t wanted = 0;
        if (!TakePort(entry, wanted) || (wanted != 0 && wanted != port)) {
            continue;
        }
        const size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            if (InNetwork(address, entry.substr(0, slash), entry.substr(slash + 1))) {
                return true;
            }
            continue;
        }
        const std::string entryAddress = AddressBytes(CanonicalHost(entry));
        if (!entryAddress.empty()) {
            // Comparing bytes rather than text lets different spellings of one address match, such
            // as "::1" and "0:0:0:0:0:0:0:1".
            if (entryAddress == address) {
                return true;
            }
            continue;
        }
        if (entry.compare(0, 2, "*.") == 0) {
            entry.erase(0, 2);
        } else if (entry[0] == '.') {
            entry.erase(0, 1);
        }
        const std::string suffix = CanonicalHost(entry);
        // Suffixes apply to names only: without the address test, the entry "0.1" would take the
        // host 10.0.0.1. An entry reduced to nothing, such as ".", matches no host.
        if (!suffix.empty() && address.empty() && (name == suffix || EndsWith(name, "." + suffix))) {
            return true;
        }
    }
    return !loopbackByProxy && IsLoopback(name);
}

bool SystemBypassMatches(const std::string& bypass, const std::string& host, uint16_t port) {
    const std::string name = CanonicalHost(host);
    const bool isAddress = !AddressBytes(name).empty();
    bool loopbackByProxy = false;
    for (std::string entry : Split(Lower(bypass), "; \t\r\n")) {
        if (entry == "<local>") {
            // The address test is needed because an IPv6 address has no dot either and would pass
            // for a local name.
            if (!isAddress && name.find('.') == std::string::npos) {
                return true;
            }
            continue;
        }
        if (entry == kProxyLoopback) {
            loopbackByProxy = true;
            continue;
        }
        const size_t scheme = entry.find("://");
        if (scheme != std::string::npos) {
            if (entry.compare(0, scheme, "https") != 0) {
                continue;  // an entry for another protocol
            }
            entry.erase(0, scheme + 3);
        }
        uint16_t wanted = 0;
        if (!TakePort(entry, wanted) || (wanted != 0 && wanted != port)) {
            continue;
        }
        if (GlobMatches(CanonicalHost(entry), name)) {
            return true;
        }
    }
    return !loopbackByProxy && IsLoopback(name);
}

ProxyChoice ParseProxy(const std::string& value, const std::string& source) {
    std::string text = Trim(value);
    std::string scheme = "http";
    const size_t mark = text.find("://");
    if (mark != std::string::npos) {
        scheme = Lower(text.substr(0, mark));
        text.erase(0, mark + 3);
    }
    if (scheme != "http") {
        const bool readable = !scheme.empty() && scheme.size() <= 16 &&
                              scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
        return Unusable(source, readable ? "scheme " + scheme + " is not supported" : "not a proxy URL");
    }
    const std::string authority = text.substr(0, text.find_first_of("/?#"));
    std::string hostPort = authority;
    ProxyChoice choice;
    choice.way = ProxyChoice::Way::kProxy;
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        const size_t colon = userInfo.find(':');
        choice.server.user = DecodeUrlPart(userInfo.substr(0, colon));
        if (colon != std::string::npos) {
            choice.server.password = DecodeUrlPart(userInfo.substr(colon + 1));
        }
        if (choice.server.user.find(':') != std::string::npos) {
            return Unusable(source, "the user holds a colon, which Basic credentials cannot carry");
        }
        choice.server.credentials = !userInfo.empty();
    }
    uint16_t port = 0;
    if (!TakePort(hostPort, port)) {
        return Unusable(source, "no host and port");
    }
    if (hostPort.find(':') != std::string::npos && hostPort[0] != '[') {
        return Unusable(source, "a host with a colon: an IPv6 address goes in brackets");
    }
    const std::string host = CanonicalHost(hostPort);
    bool printable = !host.empty();
    for (char c : host) {
        printable = printable && static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '[' && c != ']' && c != '@';
    }
    if (!printable) {
        return Unusable(source, "no host and port");
    }
    choice.server.host = host;
    choice.server.port = port ? port : 80;
    return choice;
}

ProxyChoice FromSystemList(const std::string& proxies, const std::string& bypass, const std::string& host,
                           uint16_t port) {
    if (SystemBypassMatches(bypass, host, port)) {
        return ProxyChoice();
    }
    std::string forHttps, forAll;
    bool socks = false;      // a SOCKS proxy was named
    bool nextSocks = false;  // the entry after a script's "SOCKS" keyword
    for (const std::string& entry : Split(proxies, "; \t\r\n")) {
        const std::string word = Lower(entry);
        const bool socksWord = word == "socks" || word == "socks4" || word == "socks5";
        if (socksWord || word == "proxy" || word == "direct") {
            nextSocks = socksWord;
            continue;
        }
        const size_t equals = entry.find('=');
        const size_t scheme = entry.find("://");
        if (equals != std::string::npos && (scheme == std::string::npos || equals < scheme)) {
            const std::string protocol = Lower(entry.substr(0, equals));
            if (forHttps.empty() && protocol == "https") {
                forHttps = entry.substr(equals + 1);
            }
            socks = socks || protocol == "socks";
        } else if (nextSocks) {
            socks = true;
        } else if (forAll.empty()) {
            forAll = entry;
        }
        nextSocks = false;
    }
    const std::string& chosen = forHttps.empty() ? forAll : forHttps;
    if (chosen.empty()) {
        return socks ? Unusable("the system settings", "only a SOCKS proxy is named, which is not supported")
                     : ProxyChoice();
    }
    return ParseProxy(chosen, "the system settings");
}

ProxyChoice ChooseProxy(const std::string& host, uint16_t port) {
    static const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char* name : kProxyVariables) {
        const char* value = std::getenv(name);
        // The first variable with a value settles the choice. Even when its proxy proves unusable,
        // neither the later variables nor the system settings are tried.
        if (value && *value) {
            const char* noProxy = std::getenv("no_proxy");
            if (!noProxy || !*noProxy) {
                noProxy = std::getenv("NO_PROXY");
            }
            // A missing list becomes an empty string, because a std::string cannot be built from
            // null; loopback hosts still go direct then.
            if (NoProxyMatches(noProxy ? noProxy : "", host, port)) {
                return ProxyChoice();
            }
            return ParseProxy(value, name);
        }
    }
    ZelLib::platform::SystemProxySettings settings;
    if (!ZelLib::platform::ReadSystemProxySettings(settings)) {
        return ProxyChoice();
    }
    // Loopback goes direct whatever a script would say, so no script is asked for it.
    const bool loopbackByProxy = ListsProxyLoopback(settings.bypass);
    if (!loopbackByProxy && IsLoopback(CanonicalHost(host))) {
        return ProxyChoice();
    }
    std::string proxies, bypass;
    switch (ZelLib::platform::ResolveAutoProxy("https://" + Authority(host, port) + "/", settings, proxies,
                                               bypass)) {
        case ZelLib::platform::AutoProxyAnswer::kProxies:
            // The bypass list that comes with the automatic answer is a separate one, so the token
            // from the user's settings is added to it. Without that, FromSystemList would send
            // loopback hosts direct against the user's setting.
            return FromSystemList(proxies, loopbackByProxy ? bypass + ";" + kProxyLoopback : bypass, host, port);
        case ZelLib::platform::AutoProxyAnswer::kDirect:
            return ProxyChoice();
        // Only this case reaches the fixed list below; an explicit "direct" from the automatic
        // configuration is final.
        case ZelLib::platform::AutoProxyAnswer::kNoAnswer:
            break;
    }
    return FromSystemList(settings.proxies, settings.bypass, host, port);
}

}  // namespace ORQM
