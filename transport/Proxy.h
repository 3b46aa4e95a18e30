// Which way an exchange with the https service takes: straight to it, or through an
// HTTP proxy by a CONNECT tunnel, as the user's settings say.
#pragma once

#include <cstdint>
#include <string>

namespace ORQM {

struct ProxyServer {
    std::string host;  // a name or an address, without brackets
    uint16_t port = 0;
    std::string user, password;  // percent-decoded
    bool credentials = false;    // written with "user[:password]@", the user empty or not
};

struct ProxyChoice {
    enum class Way { kDirect, kProxy, kUnusable };
    Way way = Way::kDirect;
    ProxyServer server;   // kProxy
    std::string problem;  // kUnusable: why, naming the setting and never its value
};

// Read afresh for every exchange, so a change takes effect at the next one.
//
// The environment comes first on every platform: https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY, the first of them that is set and not empty (the lower-case spelling
// before the upper-case one, as the widely used command-line tools read them). With a
// proxy from there, no_proxy (else NO_PROXY) lists the hosts that go direct:
// comma-separated entries, each
//   "*"                   every host;
//   a name               that host and every name under it, with or without a leading
//                        "." or "*." ("example.com" and ".example.com" both take
//                        example.com and www.example.com, not myexample.com);
//   an address           that address (IPv6 with or without brackets);
//   an address/bits      the addresses in that network ("10.0.0.0/8", "fd00::/8");
//   any of these with ":port"   only at that port;
// letter case and a trailing "." do not count, spaces around entries neither.
//
// Without a proxy in the environment, the system's settings apply (on Windows the
// current user's, as WinHTTP reads them): an automatic configuration (detection, a
// script) is asked for the service's scheme, host and port, and when it gives no
// answer within its bound the fixed proxy applies, with its bypass list
// (";"-separated patterns with "*", "<local>" for names without a dot); no fixed proxy:
// direct. Only an entry for https or one for every protocol counts ("https=h:p",
// "h:p", a script's "PROXY h:p"); entries for other protocols are not used.
//
// Whatever the source, "localhost", names under ".localhost", 127.0.0.0/8 and ::1 go
// direct, unless the exceptions (no_proxy, or the system's bypass list) hold
// "<-loopback>", the token the system's own bypass lists use for this.
//
// A proxy is written "[http://][user[:password]@]host[:port]", the port 80 when none
// is written, an IPv6 address in brackets. User and password are split at the first
// ":" and then percent-decoded; a user that holds a ":" once decoded cannot be sent in
// Basic credentials (the proxy would split it there) and makes the value unusable.
// Any other scheme (https, socks5, ...), a value that gives no host and port, or a
// host with a ":" outside brackets is kUnusable: the exchange fails rather than go
// around a proxy the user set. So is a system list, or a script's answer, that names
// only SOCKS proxies; a script's answer is read as the system's resolver gives it, and
// one that drops SOCKS entries gives "direct" for a SOCKS-only answer.
ProxyChoice ChooseProxy(const std::string& host, uint16_t port);

// "host:port", an IPv6 address in brackets: the form of a CONNECT target.
std::string Authority(const std::string& host, uint16_t port);

// The steps of ChooseProxy, for tests. `host` as in a URL (brackets allowed).
bool NoProxyMatches(const std::string& noProxy, const std::string& host, uint16_t port);
bool SystemBypassMatches(const std::string& bypass, const std::string& host, uint16_t port);
// `source` names the setting in the problem text.
ProxyChoice ParseProxy(const std::string& value, const std::string& source);
// From a system proxy list and its bypass list.
ProxyChoice FromSystemList(const std::string& proxies, const std::string& bypass, const std::string& host,
                           uint16_t port);

}  // namespace ORQM
