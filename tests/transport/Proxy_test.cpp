// The proxy rules, the user's proxy settings and exchanges through the CONNECT proxy.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/ConnectProxy.h"
#include "common/Fixtures.h"
#include "common/RawServer.h"
#include "transport/ExchangeDeadline.h"
#include "transport/Network.h"
#include "transport/Proxy.h"

namespace {

using orqtest::ConnectProxy;
using orqtest::RawConnection;
using orqtest::RawServer;
using orqtest::TlsServer;

const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",   "no_proxy",    "NO_PROXY"};

// Each case starts with no proxy in the environment and leaves the environment as it
// found it.
class ProxyEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kProxyVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::make_unique<std::string>(value) : nullptr);
        }
        ClearProxyVariables();
    }
    void TearDown() override {
        ClearProxyVariables();
        for (const auto& entry : saved_) {
            if (entry.second) orqtest::SetEnv(entry.first, entry.second->c_str());
        }
        ORQM::SetAttemptDeadlineMs(0);
    }
    static void ClearProxyVariables() {
        for (const char* name : kProxyVariables) orqtest::SetEnv(name, nullptr);
    }

private:
    std::vector<std::pair<const char*, std::unique_ptr<std::string>>> saved_;
};

// A service named service.test: no resolver knows the name, so only a tunnel reaches it.
const orqtest::CertFiles& ServiceTestCert() {
    static const orqtest::CertFiles files =
        orqtest::IssueFromCa(orqtest::TestPki(), "service-test", "service.test", "DNS:service.test");
    return files;
}

std::string ServiceTest(int port) { return "service.test:" + std::to_string(port); }

std::vector<std::string> CauseLines(const orqtest::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& text : log.Texts()) {
        if (text.find("Exchange with") != std::string::npos) lines.push_back(text);
    }
    return lines;
}

class ThroughProxy : public ProxyEnvironment {};

// The exchange runs inside a CONNECT tunnel with TLS end to end: the proxy learns the
// service's name and port and, when the proxy URL carries them, the credentials, and
// nothing of the request; the service gets the request and never the proxy's
// credentials.
TEST_F(ThroughProxy, ExchangeRunsInsideTheTunnel) {
    TlsServer server(ServiceTestCert().cert, ServiceTestCert().key);
    server.RouteReply("GET", "/api/x", {200, "through"});
    const std::string opened = "HTTP/1.1 200 Connection established\r\n\r\n";
    struct Case {
        const char* name;
        std::string userInfo;
        std::string authorization;
        std::string tunnelAnswer;
    } cases[] = {
        {"no credentials", "", "", opened},
        {"credentials, percent-decoded before they are encoded", "us%65r:p%40ss%3Aword",
         "Basic dXNlcjpwQHNzOndvcmQ=", opened},
        {"an empty user with a password still sends them", ":pw", "Basic OnB3", opened},
        {"interim answers before the 200 are skipped", "", "",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Step: 2\r\n\r\n" + opened},
        {"a head whose lines end in LF alone", "", "", "HTTP/1.1 200 Connection established\nX-A: b\n\n"},
    };
    for (const Case& c : cases) {
        ConnectProxy::Options options;
        options.tunnelAnswer = c.tunnelAnswer;
        ConnectProxy proxy(options);
        ASSERT_TRUE(proxy.Listening());
        orqtest::SetEnv("HTTPS_PROXY", proxy.Url(c.userInfo).c_str());
        server.ClearRequests();
        orqtest::LogCapture log;
        const HeaderMap headers{{"accessToken", "tok-inner-only"}};
        CHttp http;
        ResponseBlock* block =
            http.Get(("https://" + ServiceTest(server.Port()) + "/api/x?q=inner").c_str(), &headers);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ("through", std::string(block->body, block->length)) << c.name;

        const auto requests = proxy.Requests();
        ASSERT_EQ(1u, requests.size()) << c.name;
        EXPECT_EQ("CONNECT", requests[0].method) << c.name;
        EXPECT_EQ(ServiceTest(server.Port()), requests[0].target) << c.name;
        EXPECT_EQ(c.authorization, requests[0].proxyAuthorization) << c.name;
        EXPECT_NE(std::string::npos, requests[0].head.find("\r\nHost: " + ServiceTest(server.Port()) + "\r\n"))
            << requests[0].head;
        for (const char* inner : {"accessToken", "tok-inner-only", "/api", "inner"}) {
            EXPECT_EQ(std::string::npos, requests[0].head.find(inner)) << c.name << ": " << requests[0].head;
        }
        ASSERT_EQ(1u, server.RequestCount()) << c.name;
        const orqtest::RecordedRequest inner = server.LastRequest();
        EXPECT_EQ("tok-inner-only", inner.Header("accessToken")) << c.name;
        EXPECT_FALSE(inner.HasHeader("Proxy-Authorization")) << c.name;
        EXPECT_EQ(ServiceTest(server.Port()), inner.Header("Host")) << c.name;
        EXPECT_TRUE(log.Texts().empty()) << c.name;
    }
}

// Every socket an exchange makes sends without Nagle's algorithm: with it, the request
// waits behind the handshake's last message (or the head behind the body) until the
// peer acknowledges it, a round trip in every exchange. Read on the module's own socket
// before it connects: direct, plain, and the socket to the proxy that carries the tunnel.
std::atomic<int> g_socketsSeen{0};
std::atomic<int> g_socketsWithoutNoDelay{0};
void NoteNoDelay(uintptr_t socket) {
    ++g_socketsSeen;
    if (!orqtest::NoDelayIsOn(socket)) ++g_socketsWithoutNoDelay;
}

TEST_F(ProxyEnvironment, EverySocketSendsWithoutDelay) {
    TlsServer direct;
    direct.RouteReply("GET", "/x", {200, "x"});
    TlsServer server(ServiceTestCert().cert, ServiceTestCert().key);
    server.RouteReply("GET", "/x", {200, "x"});
    RawServer plain([](RawConnection& c) {
        if (c.ReadUntil("\r\n\r\n")) c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
    });
    ConnectProxy proxy;
    ASSERT_TRUE(proxy.Listening());
    struct Case {
        const char* name;
        std::string url;
        std::string proxy;  // HTTPS_PROXY, empty for none
    } cases[] = {
        {"direct TLS", "https://localhost:" + std::to_string(direct.Port()) + "/x", ""},
        {"plain", "http://127.0.0.1:" + std::to_string(plain.Port()) + "/x", ""},
        {"tunnel through a proxy", "https://" + ServiceTest(server.Port()) + "/x", proxy.Url()},
    };
    ORQM::SetSocketObserver(&NoteNoDelay);
    for (const Case& c : cases) {
        orqtest::SetEnv("HTTPS_PROXY", c.proxy.empty() ? nullptr : c.proxy.c_str());
        g_socketsSeen = 0;
        g_socketsWithoutNoDelay = 0;
        CHttp http;
        const ResponseBlock* block = http.Get(c.url.c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ("x", std::string(block->body, block->length)) << c.name;
        EXPECT_LE(1, g_socketsSeen.load()) << c.name;
        EXPECT_EQ(0, g_socketsWithoutNoDelay.load()) << c.name;
    }
    ORQM::SetSocketObserver(nullptr);
}

// A proxy that refuses the tunnel, wants credentials, hangs up or is not there fails
// the exchange before anything reaches the service; the cause line names the proxy by
// host and port and never shows its credentials.
TEST_F(ThroughProxy, ProxyThatGivesNoTunnelFailsTheExchange) {
    TlsServer server(ServiceTestCert().cert, ServiceTestCert().key);
    server.RouteReply("GET", "/x", {200, "never"});
    using Mode = ConnectProxy::Mode;
    const std::string wanted = "Basic am91cm5leTpwcjB4eS1zZWNyZXQ=";  // journey:pr0xy-secret
    struct Case {
        const char* name;
        Mode mode;
        std::string required;
        std::string userInfo;
        bool listening;
        std::string cause;
    } cases[] = {
        {"refuses the tunnel", Mode::kRefuse, "", "", true, "proxy refused the tunnel (HTTP 403)"},
        {"wants credentials, none given", Mode::kTunnel, wanted, "", true, "proxy asks for credentials (HTTP 407)"},
        {"wants other credentials", Mode::kTunnel, wanted, "journey:wrong-secret", true,
         "proxy refused the credentials (HTTP 407)"},
        {"hangs up without an answer", Mode::kHangUp, "", "", true,
         "proxy closed the connection without answering the tunnel request"},
        {"nothing listens at the proxy's address", Mode::kTunnel, "", "journey:pr0xy-secret", false,
         "connection to the proxy refused or unreachable"},
    };
    for (const Case& c : cases) {
        ConnectProxy::Options options;
        options.mode = c.mode;
        options.requiredAuthorization = c.required;
        ConnectProxy proxy(options);
        const std::string url = c.listening ? proxy.Url(c.userInfo)
                                            : "http://" + c.userInfo + "@127.0.0.1:1";
        const std::string proxyAt = c.listening ? "127.0.0.1:" + std::to_string(proxy.Port()) : "127.0.0.1:1";
        orqtest::SetEnv("HTTPS_PROXY", url.c_str());
        orqtest::LogCapture log;
        CHttp http;
        ResponseBlock* block = http.Get(("https://" + ServiceTest(server.Port()) + "/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(0u, block->length) << c.name;
        EXPECT_EQ(0u, server.RequestCount()) << c.name;
        const auto lines = CauseLines(log);
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ("[INFO] Exchange with " + ServiceTest(server.Port()) + " through proxy " + proxyAt +
                      " failed: " + c.cause,
                  lines[0])
            << c.name;
        for (const std::string& text : log.Texts()) {
            EXPECT_EQ(std::string::npos, text.find("secret")) << c.name << ": " << text;
            EXPECT_EQ(std::string::npos, text.find("journey")) << c.name << ": " << text;
        }
    }
}

// A proxy that answers for the service itself, with a certificate of its own, is
// caught by the same checks as without a proxy: the chain and the service's name.
// The client asks it for the service's name, and it never sees the request.
TEST_F(ThroughProxy, InterceptingProxyFailsVerification) {
    static int made = 0;
    const std::string folder = orqtest::TempDir() + "/untrusted-ca-" + std::to_string(++made);
    std::filesystem::create_directories(folder);
    const orqtest::Pki untrusted = orqtest::MakePki(folder);
    const orqtest::CertFiles forged =
        orqtest::IssueFromCa(untrusted, "forged-service-test", "service.test", "DNS:service.test");
    struct Case {
        const char* name;
        std::string cert, key;
        std::string cause;
    } cases[] = {
        {"certificate from the trusted CA for another name", orqtest::TestPki().wrongHostCert,
         orqtest::TestPki().wrongHostKey, "host name mismatch"},
        {"certificate for the service's name from a CA nobody trusts", forged.cert, forged.key,
         "certificate not trusted (unable to get local issuer certificate)"},
    };
    for (const Case& c : cases) {
        ConnectProxy::Options options;
        options.mode = ConnectProxy::Mode::kIntercept;
        options.certFile = c.cert;
        options.keyFile = c.key;
        ConnectProxy proxy(options);
        ASSERT_TRUE(proxy.Listening()) << c.name;
        orqtest::SetEnv("HTTPS_PROXY", proxy.Url().c_str());
        orqtest::LogCapture log;
        const HeaderMap headers{{"accessToken", "tok-for-the-service"}};
        CHttp http;
        ResponseBlock* block = http.Get("https://service.test:8443/x", &headers);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(0u, block->length) << c.name;
        EXPECT_EQ("service.test", proxy.InterceptedServerName()) << c.name;
        EXPECT_FALSE(proxy.InterceptedHandshake()) << c.name;
        EXPECT_EQ("", proxy.InterceptedBytes()) << c.name;
        const auto lines = CauseLines(log);
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ("[INFO] Exchange with service.test:8443 through proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                      " failed: " + c.cause,
                  lines[0])
            << c.name;
    }
}

// Loopback names and addresses go direct although a proxy is set, unless the
// exceptions list "<-loopback>".
TEST_F(ThroughProxy, LoopbackGoesDirectUnlessListed) {
    TlsServer server;
    server.RouteReply("GET", "/x", {200, "ok"});
    struct Case {
        const char* name;
        const char* noProxy;
        const char* host;
        bool viaProxy;
    } cases[] = {
        {"localhost", nullptr, "localhost", false},
        {"127.0.0.1", nullptr, "127.0.0.1", false},
        {"localhost with <-loopback>", "<-loopback>", "localhost", true},
        {"127.0.0.1 with <-loopback>", "<-loopback>", "127.0.0.1", true},
        {"<-loopback> and localhost listed", "<-loopback>,localhost", "localhost", false},
    };
    for (const Case& c : cases) {
        ConnectProxy proxy;
        orqtest::SetEnv("HTTPS_PROXY", proxy.Url().c_str());
        orqtest::SetEnv("NO_PROXY", c.noProxy);
        CHttp http;
        const std::string authority = std::string(c.host) + ":" + std::to_string(server.Port());
        ResponseBlock* block = http.Get(("https://" + authority + "/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ("ok", std::string(block->body, block->length)) << c.name;
        const auto requests = proxy.Requests();
        ASSERT_EQ(c.viaProxy ? 1u : 0u, requests.size()) << c.name;
        if (c.viaProxy) {
            EXPECT_EQ(authority, requests[0].target) << c.name;
        }
    }
}

// A proxy setting the module cannot use fails the exchange: going around a proxy the
// user set would be the surprise, and nothing is sent anywhere. The variable's name
// is given; its value, which may hold credentials, is not.
TEST_F(ThroughProxy, UnusableSettingFailsWithoutConnecting) {
    ConnectProxy proxy;
    const std::string port = std::to_string(proxy.Port());
    struct Case {
        std::string value;
        std::string cause;
    } cases[] = {
        {"socks5://user:secret@127.0.0.1:" + port, "proxy in https_proxy not usable (scheme socks5 is not supported)"},
        {"https://127.0.0.1:" + port, "proxy in https_proxy not usable (scheme https is not supported)"},
        {"http://user:secret@", "proxy in https_proxy not usable (no host and port)"},
        {"http://127.0.0.1:99999", "proxy in https_proxy not usable (no host and port)"},
    };
    for (const Case& c : cases) {
        orqtest::SetEnv("https_proxy", c.value.c_str());
        orqtest::LogCapture log;
        CHttp http;
        ResponseBlock* block = http.Get("https://service.test:8443/x", nullptr);
        ASSERT_NE(nullptr, block) << c.value;
        EXPECT_EQ(0u, block->length) << c.value;
        EXPECT_EQ(1u, log.Count("[INFO] Exchange with service.test:8443 failed: " + c.cause)) << c.value;
        for (const std::string& text : log.Texts()) {
            EXPECT_EQ(std::string::npos, text.find("secret")) << text;
        }
    }
    EXPECT_EQ(0u, proxy.Connections());
}

// The attempt's deadline and the body limit hold through a tunnel as they do
// without one: the deadline cuts the connection to the proxy, which carries the TLS.
TEST_F(ThroughProxy, AttemptBoundsHoldInsideTheTunnel) {
    ORQM::SetAttemptDeadlineMs(1500);
    RawServer trickler([](RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") &&
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{")) {
            c.Trickle("a", std::chrono::milliseconds(100));
        }
    });
    TlsServer big;
    big.RouteReply("GET", "/big", {200, std::string(ORQM::kAnswerBodyLimit + 1, 'b'), "text/plain"});
    ConnectProxy proxy;
    orqtest::SetEnv("HTTPS_PROXY", proxy.Url().c_str());
    orqtest::SetEnv("NO_PROXY", "<-loopback>");
    const std::string via = " through proxy 127.0.0.1:" + std::to_string(proxy.Port()) + " failed: ";
    {
        orqtest::LogCapture log;
        const std::string url = trickler.Url("https", "/x");
        auto attempt = std::async(std::launch::async, [url] {
            CHttp http;
            const ResponseBlock* block = http.Get(url.c_str(), nullptr);
            return block ? std::string(block->body, block->length) : std::string("<no block>");
        });
        EXPECT_TRUE(trickler.WaitForHangUps(1, std::chrono::seconds(60)));
        EXPECT_EQ("", attempt.get());
        EXPECT_EQ(1u, log.Count("[INFO] Exchange with localhost:" + std::to_string(trickler.Port()) + via +
                                "deadline of 1500 ms passed"));
    }
    {
        orqtest::LogCapture log;
        CHttp http;
        const ResponseBlock* block =
            http.Get(("https://localhost:" + std::to_string(big.Port()) + "/big").c_str(), nullptr);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(0u, block->length);
        EXPECT_TRUE(http.BodyOverLimit());
        EXPECT_EQ(1u, log.Count("[INFO] Exchange with localhost:" + std::to_string(big.Port()) + via +
                                "answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) +
                                " bytes"));
    }
    EXPECT_EQ(2u, proxy.Requests().size());
}

// The exceptions of no_proxy / NO_PROXY, as the widely used command-line tools take
// them, and loopback, which goes direct unless "<-loopback>" is listed.
TEST(ProxyRules, NoProxyEntries) {
    struct Case {
        const char* noProxy;
        const char* host;
        uint16_t port;
        bool direct;
    } cases[] = {
        {"", "service.test", 443, false},
        {"service.test", "service.test", 443, true},
        {"SERVICE.Test", "service.test", 443, true},            // letter case does not count
        {"service.test", "SERVICE.TEST", 443, true},
        {"service.test", "api.service.test", 443, true},        // names under it
        {"service.test", "myservice.test", 443, false},         // a suffix only at a dot
        {".service.test", "service.test", 443, true},           // a leading dot changes nothing
        {".service.test", "a.b.service.test", 443, true},
        {"*.service.test", "api.service.test", 443, true},
        {"service.test.", "service.test", 443, true},           // trailing dots do not count
        {"service.test", "service.test.", 443, true},
        {"other.test, service.test", "service.test", 443, true},  // spaces around entries
        {"other.test,,service.test", "service.test", 443, true},  // an empty entry is skipped
        {"other.test", "service.test", 443, false},
        {"*", "service.test", 443, true},
        {"other.test,*", "anything.example", 443, true},
        {"service.test:8443", "service.test", 8443, true},     // a port: only that port
        {"service.test:8443", "service.test", 443, false},
        {"10.1.2.3", "10.1.2.3", 443, true},
        {"10.1.2.3", "10.1.2.4", 443, false},
        {"10.0.0.0/8", "10.200.3.4", 443, true},
        {"10.0.0.0/8", "11.0.0.1", 443, false},
        {"192.168.0.0/23", "192.168.1.9", 443, true},
        {"192.168.0.0/23", "192.168.2.9", 443, false},
        {"10.0.0.0/8", "ten.example", 443, false},             // a network takes addresses only
        {"2001:db8::/32", "[2001:db8::5]", 443, true},
        {"2001:db8::5", "[2001:db8::5]", 443, true},
        {"[2001:db8::5]:8443", "[2001:db8::5]", 8443, true},
        {"[2001:db8::5]:8443", "[2001:db8::5]", 443, false},
        {"10.1.2.3", "service.test", 443, false},
        // Loopback goes direct unless the list says "<-loopback>".
        {"", "localhost", 443, true},
        {"", "LOCALHOST", 443, true},
        {"", "app.localhost", 443, true},
        {"", "localhost.test", 443, false},
        {"", "127.0.0.1", 443, true},
        {"", "127.20.30.40", 443, true},
        {"", "[::1]", 443, true},
        {"", "[::ffff:127.0.0.1]", 443, true},
        {"", "128.0.0.1", 443, false},
        {"<-loopback>", "localhost", 443, false},
        {"<-LOOPBACK>", "127.0.0.1", 443, false},
        {"<-loopback>", "[::1]", 443, false},
        {"<-loopback>,localhost", "localhost", 443, true},     // listed by name after all
        {"<-loopback>,127.0.0.0/8", "127.0.0.1", 443, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.direct, ORQM::NoProxyMatches(c.noProxy, c.host, c.port))
            << "no_proxy \"" << c.noProxy << "\", host " << c.host << ":" << c.port;
    }
}

// The bypass list of the system's settings: ";"-separated patterns with "*", "<local>"
// for names without a dot, loopback as above.
TEST(ProxyRules, SystemBypassList) {
    struct Case {
        const char* bypass;
        const char* host;
        uint16_t port;
        bool direct;
    } cases[] = {
        {"", "service.test", 443, false},
        {"<local>", "intranet", 443, true},
        {"<local>", "service.test", 443, false},
        {"<local>", "10.1.2.3", 443, false},                     // an address is no local name
        {"*.corp.test", "api.corp.test", 443, true},
        {"*.corp.test", "corp.test", 443, false},               // the pattern wants a label before
        {"corp.test", "corp.test", 443, true},
        {"corp.test", "api.corp.test", 443, false},             // without "*" the name itself only
        {"10.*", "10.1.2.3", 443, true},
        {"*corp*", "mycorporate.example", 443, true},
        {"Service.Test", "service.test", 443, true},
        {"a.test; service.test ;b.test", "service.test", 443, true},
        {"a.test service.test", "service.test", 443, true},     // spaces separate too
        {"service.test:8443", "service.test", 8443, true},
        {"service.test:8443", "service.test", 443, false},
        {"https://service.test", "service.test", 443, true},
        {"http://service.test", "service.test", 443, false},     // an entry for plain http only
        {"", "localhost", 443, true},
        {"", "127.0.0.1", 443, true},
        {"<-loopback>", "127.0.0.1", 443, false},
        {"<local>;<-loopback>", "localhost", 443, true},        // no dot: <local> takes it
        {"<local>;<-loopback>", "127.0.0.1", 443, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.direct, ORQM::SystemBypassMatches(c.bypass, c.host, c.port))
            << "bypass \"" << c.bypass << "\", host " << c.host << ":" << c.port;
    }
}

// Proxy URLs and the system's proxy lists: what is used for an https service, and
// what makes the setting unusable.
TEST(ProxyRules, ProxyValues) {
    using Way = ORQM::ProxyChoice::Way;
    struct Case {
        const char* value;
        Way way;
        const char* host;
        uint16_t port;
        const char* user;
        const char* password;
    } urls[] = {
        {"http://proxy.test:3128", Way::kProxy, "proxy.test", 3128, "", ""},
        {"HTTP://Proxy.Test:3128/", Way::kProxy, "proxy.test", 3128, "", ""},
        {"proxy.test:3128", Way::kProxy, "proxy.test", 3128, "", ""},  // no scheme: http
        {"http://proxy.test", Way::kProxy, "proxy.test", 80, "", ""},
        {" http://proxy.test:3128 ", Way::kProxy, "proxy.test", 3128, "", ""},
        {"http://[fd00::1]:3128", Way::kProxy, "fd00::1", 3128, "", ""},
        {"http://u%40corp:p%3Ass%25@proxy.test:3128", Way::kProxy, "proxy.test", 3128, "u@corp", "p:ss%"},
        {"http://user@proxy.test:3128", Way::kProxy, "proxy.test", 3128, "user", ""},
        {"http://us:er:pa@ss@proxy.test:1", Way::kProxy, "proxy.test", 1, "us", "er:pa@ss"},
        {"https://proxy.test:3128", Way::kUnusable, "", 0, "", ""},
        {"socks5h://proxy.test:1080", Way::kUnusable, "", 0, "", ""},
        {"http://", Way::kUnusable, "", 0, "", ""},
        {"http://proxy.test:", Way::kUnusable, "", 0, "", ""},
        {"http://proxy.test:0", Way::kUnusable, "", 0, "", ""},
        {"http://proxy.test:65536", Way::kUnusable, "", 0, "", ""},
        {"http://pro xy.test:1", Way::kUnusable, "", 0, "", ""},
        {"http://:pw@proxy.test:1", Way::kProxy, "proxy.test", 1, "", "pw"},
        // Basic credentials end the user at its first colon: the proxy would read
        // another user and password.
        {"http://u%3Ax:pw@proxy.test:1", Way::kUnusable, "", 0, "", ""},
        // An IPv6 address goes in brackets; without them its port cannot be told apart.
        {"http://::1:8080", Way::kUnusable, "", 0, "", ""},
        {"http://fd00::1", Way::kUnusable, "", 0, "", ""},
        {"http:h:1", Way::kUnusable, "", 0, "", ""},
    };
    for (const Case& c : urls) {
        const ORQM::ProxyChoice choice = ORQM::ParseProxy(c.value, "TEST_PROXY");
        ASSERT_EQ(c.way, choice.way) << c.value;
        if (c.way == Way::kProxy) {
            EXPECT_EQ(c.host, choice.server.host) << c.value;
            EXPECT_EQ(c.port, choice.server.port) << c.value;
            EXPECT_EQ(c.user, choice.server.user) << c.value;
            EXPECT_EQ(c.password, choice.server.password) << c.value;
        } else {
            EXPECT_EQ(0u, choice.problem.find("proxy in TEST_PROXY not usable (")) << choice.problem;
        }
    }
    struct ListCase {
        const char* proxies;
        Way way;
        const char* host;
        uint16_t port;
    } lists[] = {
        {"proxy.test:8080", Way::kProxy, "proxy.test", 8080},
        {"http=plain.test:80;https=secure.test:8443", Way::kProxy, "secure.test", 8443},
        {"HTTPS=secure.test:8443 ftp=f.test:21", Way::kProxy, "secure.test", 8443},
        {"http=plain.test:80", Way::kDirect, "", 0},             // a proxy for plain http only
        // A SOCKS proxy cannot be used, and going around it would go around the
        // user's proxy: only another entry can be taken.
        {"socks=socks.test:1080", Way::kUnusable, "", 0},
        {"SOCKS socks.test:1080", Way::kUnusable, "", 0},      // a script's answer
        {"SOCKS5 socks.test:1080; DIRECT", Way::kUnusable, "", 0},
        {"PROXY p.test:3128; SOCKS s.test:1080", Way::kProxy, "p.test", 3128},
        {"socks=socks.test:1080;all.test:3128", Way::kProxy, "all.test", 3128},
        {"first.test:1; second.test:2", Way::kProxy, "first.test", 1},
        {"http://proxy.test:8080", Way::kProxy, "proxy.test", 8080},
        {"https=https://proxy.test:8443", Way::kUnusable, "", 0},  // a TLS proxy is not supported
        {"", Way::kDirect, "", 0},
    };
    for (const ListCase& c : lists) {
        const ORQM::ProxyChoice choice = ORQM::FromSystemList(c.proxies, "", "service.test", 443);
        ASSERT_EQ(c.way, choice.way) << c.proxies;
        if (c.way == Way::kProxy) {
            EXPECT_EQ(c.host, choice.server.host) << c.proxies;
            EXPECT_EQ(c.port, choice.server.port) << c.proxies;
        } else if (c.way == Way::kUnusable) {
            EXPECT_EQ(0u, choice.problem.find("proxy in the system settings not usable (")) << choice.problem;
        }
    }
    EXPECT_EQ(Way::kDirect, ORQM::FromSystemList("proxy.test:8080", "*.test", "service.test", 443).way);
}

// Which variable gives the proxy, and which the exceptions. (Windows keeps one
// variable for both spellings, so the spelling cases are for POSIX only.)
TEST_F(ProxyEnvironment, VariablesInTheirOrder) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> set;
        const char* proxyHost;  // null: direct
    } cases[] = {
        {{}, nullptr},
        {{{"HTTPS_PROXY", "http://upper.test:1"}}, "upper.test"},
        {{{"https_proxy", "http://lower.test:1"}}, "lower.test"},
        {{{"ALL_PROXY", "http://all.test:1"}}, "all.test"},
        {{{"all_proxy", "http://all.test:1"}, {"HTTPS_PROXY", "http://https.test:1"}}, "https.test"},
        {{{"HTTPS_PROXY", "http://https.test:1"}, {"NO_PROXY", "service.test"}}, nullptr},
        {{{"HTTPS_PROXY", "http://https.test:1"}, {"no_proxy", "service.test"}}, nullptr},
#if !defined(_WIN32)
        {{{"https_proxy", "http://lower.test:1"}, {"HTTPS_PROXY", "http://upper.test:1"}}, "lower.test"},
        {{{"all_proxy", "http://lower.test:1"}, {"ALL_PROXY", "http://upper.test:1"}}, "lower.test"},
        {{{"HTTPS_PROXY", "http://https.test:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "service.test"}},
         "https.test"},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper.test:1"}}, "upper.test"},  // empty is unset
#endif
    };
    for (const Case& c : cases) {
        ClearProxyVariables();
        std::string described;
        for (const auto& variable : c.set) {
            orqtest::SetEnv(variable.first, variable.second);
            described += std::string(variable.first) + "=" + variable.second + " ";
        }
        const ORQM::ProxyChoice choice = ORQM::ChooseProxy("service.test", 443);
        if (c.proxyHost) {
            ASSERT_EQ(ORQM::ProxyChoice::Way::kProxy, choice.way) << described;
            EXPECT_EQ(c.proxyHost, choice.server.host) << described;
        } else {
            EXPECT_EQ(ORQM::ProxyChoice::Way::kDirect, choice.way) << described;
        }
    }
}


// The service's host (from its URL setting) and a proxy's (from the environment) reach
// the cause lines escaped and bounded as every outside text: a backslash doubled, so a
// host cannot forge an escape and a level tag, and no more than 512 bytes of it. Every
// name has a label too long for the resolver, which refuses it without asking.
TEST_F(ProxyEnvironment, ForgedHostNamesReachTheLogEscaped) {
    const std::string unresolvable = "." + std::string(64, 'n') + ".invalid";
    std::string wide;  // one label of 540 bytes, 180 UTF-16 units
    for (int i = 0; i < 180; ++i) wide += "\xE4\xB8\xAD";
    const std::string wideShown = wide.substr(0, 170 * 3) + "...(540 bytes)";
    struct Case {
        const char* name;
        std::string host;
        std::string proxy;  // https_proxy, empty for none
        std::string place;  // as the line names it
    } cases[] = {
        {"service host forging an escape and a level tag", "x\\n[WARN]forged" + unresolvable, "",
         "x\\\\n[WARN]forged" + unresolvable + ":1"},
        {"service host of 540 bytes", wide, "", wideShown + ":1"},
        {"proxy host forging an escape", "service.test", "http://p\\nWARN-forged" + unresolvable + ":2",
         "service.test:1 through proxy p\\\\nwarn-forged" + unresolvable + ":2"},
        {"proxy host of 540 bytes", "service.test", "http://" + wide + ":2",
         "service.test:1 through proxy " + wideShown + ":2"},
    };
    for (const Case& c : cases) {
        orqtest::SetEnv("https_proxy", c.proxy.empty() ? nullptr : c.proxy.c_str());
        orqtest::LogCapture log;
        CHttp http;
        const ResponseBlock* block = http.Get(("https://" + c.host + ":1/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(0u, block->length) << c.name;
        EXPECT_EQ(c.place, http.Failure().place) << c.name;
        EXPECT_EQ(1u, log.CountContaining("[INFO] Exchange with " + c.place + " failed: ")) << c.name;
    }
}

}  // namespace

#if defined(_WIN32)
namespace {

// The current user's proxy settings, written where the system keeps them: the
// binary DefaultConnectionSettings under Internet Settings\Connections, which is
// what WinHTTP reads (Wine's as well), and the ProxyEnable, ProxyServer and
// ProxyOverride values the system keeps beside it. Removed again after each test,
// which gives the prefix back its defaults.
class UserProxySettings : public ProxyEnvironment {
protected:
    static constexpr DWORD kFixedProxy = 2, kScript = 4;

    void TearDown() override {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kConnections, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueW(key, L"DefaultConnectionSettings");
            RegCloseKey(key);
        }
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"}) {
                RegDeleteValueW(key, name);
            }
            RegCloseKey(key);
        }
        ProxyEnvironment::TearDown();
    }

    void Set(DWORD flags, const std::string& proxy, const std::string& bypass, const std::string& script) {
        std::string blob;
        auto add = [&blob](DWORD value) { blob.append(reinterpret_cast<const char*>(&value), sizeof(value)); };
        add(0x46);  // the layout's version
        add(++counter_);
        add(flags | (flags ? 0 : 1));
        for (const std::string* text : {&proxy, &bypass, &script}) {
            add(static_cast<DWORD>(text->size()));
            blob += *text;
        }
        blob.append(32, '\0');
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_SET_VALUE,
                                                 nullptr, &key, nullptr));
        RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY,
                       reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
        RegCloseKey(key);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0,
                                                 KEY_SET_VALUE, nullptr, &key, nullptr));
        const DWORD enable = (flags & kFixedProxy) ? 1 : 0;
        RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof(enable));
        auto text = [key](const wchar_t* name, const std::string& value) {
            const std::wstring wide(value.begin(), value.end());
            RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
        };
        text(L"ProxyServer", proxy);
        text(L"ProxyOverride", bypass);
        if (!script.empty()) text(L"AutoConfigURL", script);
        RegCloseKey(key);
    }

private:
    static constexpr const wchar_t* kInternetSettings =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr const wchar_t* kConnections =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    DWORD counter_ = 0;
};

std::string Fetch(const std::string& url) {
    CHttp http;
    const ResponseBlock* block = http.Get(url.c_str(), nullptr);
    return block ? std::string(block->body, block->length) : std::string("<no block>");
}

// The fixed proxy takes what its bypass list does not name; "<local>" takes names
// without a dot, "<-loopback>" sends loopback addresses to the proxy as well; the
// environment, when it names a proxy, wins over the user's settings.
TEST_F(UserProxySettings, FixedProxyAndItsBypassList) {
    TlsServer service(ServiceTestCert().cert, ServiceTestCert().key);
    service.RouteReply("GET", "/x", {200, "named"});
    TlsServer local;
    local.RouteReply("GET", "/x", {200, "local"});
    ConnectProxy proxy;
    Set(kFixedProxy, "127.0.0.1:" + std::to_string(proxy.Port()), "<local>;<-loopback>;*.bypassed.test", "");

    EXPECT_EQ("named", Fetch("https://" + ServiceTest(service.Port()) + "/x"));
    EXPECT_EQ("local", Fetch("https://localhost:" + std::to_string(local.Port()) + "/x"));
    EXPECT_EQ("local", Fetch("https://127.0.0.1:" + std::to_string(local.Port()) + "/x"));
    const auto requests = proxy.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(ServiceTest(service.Port()), requests[0].target);
    EXPECT_EQ("127.0.0.1:" + std::to_string(local.Port()), requests[1].target);
    EXPECT_EQ(ORQM::ProxyChoice::Way::kDirect, ORQM::ChooseProxy("api.bypassed.test", 443).way);
    EXPECT_EQ(ORQM::ProxyChoice::Way::kProxy, ORQM::ChooseProxy("api.other.test", 443).way);

    ConnectProxy fromEnvironment;
    orqtest::SetEnv("HTTPS_PROXY", fromEnvironment.Url().c_str());
    EXPECT_EQ("named", Fetch("https://" + ServiceTest(service.Port()) + "/x"));
    EXPECT_EQ(1u, fromEnvironment.Requests().size());
    EXPECT_EQ(2u, proxy.Requests().size());
}

// An automatic configuration script is run for the service's URL; when it cannot be
// had, the fixed proxy applies, and without one the exchange goes direct.
TEST_F(UserProxySettings, AutomaticConfigurationScript) {
    TlsServer service(ServiceTestCert().cert, ServiceTestCert().key);
    service.RouteReply("GET", "/x", {200, "scripted"});
    ConnectProxy scripted, fixed;
    httplib::Server scripts;
    scripts.Get("/proxy.pac", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("function FindProxyForURL(url, host) {\n"
                             "  if (shExpMatch(host, \"*.test\")) return \"PROXY 127.0.0.1:" +
                                 std::to_string(scripted.Port()) +
                                 "\";\n"
                                 "  return \"DIRECT\";\n}\n",
                             "application/x-ns-proxy-autoconfig");
    });
    scripts.set_keep_alive_max_count(1);  // so that stopping it does not wait for an idle connection
    const int scriptPort = scripts.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { scripts.listen_after_bind(); });
    while (!scripts.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string script = "http://127.0.0.1:" + std::to_string(scriptPort) + "/proxy.pac";
    const std::string url = "https://" + ServiceTest(service.Port()) + "/x";

    Set(kScript, "", "", script);
    EXPECT_EQ("scripted", Fetch(url));
    ASSERT_EQ(1u, scripted.Requests().size());
    EXPECT_EQ(ServiceTest(service.Port()), scripted.Requests()[0].target);

    // No script at that address: the fixed proxy, else direct (a name no resolver
    // takes shows the direct way without leaving the machine).
    const std::string gone = "http://127.0.0.1:1/proxy.pac";
    Set(kScript | kFixedProxy, "127.0.0.1:" + std::to_string(fixed.Port()), "", gone);
    EXPECT_EQ("scripted", Fetch(url));
    EXPECT_EQ(1u, fixed.Requests().size());
    Set(kScript, "", "", gone);
    orqtest::LogCapture log;
    const std::string unresolvable = std::string(64, 'n') + ".test";
    EXPECT_EQ("", Fetch("https://" + unresolvable + ":443/x"));
    EXPECT_EQ(1u, log.Count("[INFO] Exchange with " + unresolvable + ":443 failed: name lookup failed"));
    EXPECT_EQ(1u, scripted.Requests().size());
    EXPECT_EQ(1u, fixed.Requests().size());

    scripts.stop();
    serving.join();
}

// A fixed setting that names only a SOCKS proxy, which cannot be used, fails the
// exchange with its cause instead of going around the proxy. (A script's answer is
// passed on by the system's resolver, which may already have turned a SOCKS-only answer
// into "direct"; the rules for a SOCKS entry it passes on are ProxyRules.ProxyValues'.)
TEST_F(UserProxySettings, OnlyASocksProxyFailsClosed) {
    TlsServer service(ServiceTestCert().cert, ServiceTestCert().key);
    service.RouteReply("GET", "/x", {200, "around the proxy"});
    for (const char* proxy : {"socks=127.0.0.1:1080", "socks=127.0.0.1:1080 http=127.0.0.1:3128"}) {
        Set(kFixedProxy, proxy, "", "");
        orqtest::LogCapture log;
        EXPECT_EQ("", Fetch("https://" + ServiceTest(service.Port()) + "/x")) << proxy;
        EXPECT_EQ(0u, service.RequestCount()) << proxy;
        EXPECT_EQ(1u, log.CountContaining("failed: proxy in the system settings not usable (only a SOCKS proxy is "
                                          "named, which is not supported)"))
            << proxy << ": " << ::testing::PrintToString(log.Texts());
    }
}

}  // namespace
#endif
