#include <gtest/gtest.h>

#include <cstring>

#include "common/Fixtures.h"
#include "transport/Network.h"

namespace {

using orqtest::TlsServer;

TEST(CrackUrl, SplitsLikeTheWindowsCracker) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        bool secure;
        const char* path;
    } cases[] = {
        {"https://h/a/b?x=1&y=2", true, "h", 443, true, "/a/b?x=1&y=2"},
        {"https://h:8443/a", true, "h", 8443, true, "/a"},
        {"http://h/a", true, "h", 80, false, "/a"},
        {"HTTPS://h/a", true, "h", 443, true, "/a"},                      // scheme in any case
        {"https://u:p@h/a", true, "h", 443, true, "/a"},                  // credentials split off
        {"https://h/a%26b?q=a%26b", true, "h", 443, true, "/a%26b?q=a%26b"},  // escapes kept
        {"https://h", true, "h", 443, true, ""},
        {"https://h/p#frag", true, "h", 443, true, "/p#frag"},
        {"not a url", false, "", 0, false, ""},
        {"https:///nohost", false, "", 0, false, ""},
        {"https://h:99999/", false, "", 0, false, ""},
        {"", false, "", 0, false, ""},
    };
    for (const Case& c : cases) {
        ORQM::UrlParts parts;
        orqtest::LogCapture log;
        EXPECT_EQ(c.ok, ORQM::CrackUrl(c.url, parts)) << c.url;
        if (c.ok) {
            EXPECT_EQ(c.host, parts.host) << c.url;
            EXPECT_EQ(c.port, parts.port) << c.url;
            EXPECT_EQ(c.secure, parts.secure) << c.url;
            EXPECT_EQ(c.path, parts.path) << c.url;
        } else {
            EXPECT_EQ(1u, log.Count(std::string("[EROR] CrackUrl failed [") + c.url + "]")) << c.url;
        }
    }
}

TEST(CrackUrl, ComponentLimitIs259Units) {
    ORQM::UrlParts parts;
    const std::string ok = "https://h/" + std::string(258, 'a');     // path of 259
    const std::string tooLong = "https://h/" + std::string(259, 'a'); // path of 260
    EXPECT_TRUE(ORQM::CrackUrl(ok.c_str(), parts));
    orqtest::LogCapture log;
    EXPECT_FALSE(ORQM::CrackUrl(tooLong.c_str(), parts));
    // Non-ASCII counts in UTF-16 units, not bytes: 259 two-byte characters still fit.
    std::string wide = "https://h/";
    for (int i = 0; i < 258; ++i) wide += "\xC3\xA9";
    EXPECT_TRUE(ORQM::CrackUrl(wide.c_str(), parts));
    EXPECT_FALSE(ORQM::CrackUrl(nullptr, parts));
    EXPECT_EQ(1u, log.Count("[EROR] CrackUrl failed [none]"));
}

TEST(CHttp, ExchangeResults) {
    TlsServer server;
    server.RouteReply("GET", "/error", {500, "{\"code\":500}"});
    server.RouteReply("GET", "/empty", {200, ""});
    server.RouteReply("POST", "/echo", {200, "{\"ok\":1}"});
    server.RouteReply("GET", "/nul", {200, std::string("a\0b", 3), "application/octet-stream"});
    const std::string base = "https://localhost:" + std::to_string(server.Port());

    struct Case {
        const char* name;
        std::string url;
        bool post;
        const char* body;
        std::string expected;
    } cases[] = {
        {"500 with a body gives the body", base + "/error", false, nullptr, "{\"code\":500}"},
        {"200 with no body gives length 0", base + "/empty", false, nullptr, ""},
        {"POST answer", base + "/echo", true, "{}", "{\"ok\":1}"},
        {"the length governs, NUL bytes kept", base + "/nul", false, nullptr, std::string("a\0b", 3)},
        {"nothing listening gives length 0", "https://localhost:1/x", false, nullptr, ""},
    };
    for (const Case& c : cases) {
        CHttp http;
        ResponseBlock* block = c.post ? http.Post(c.url.c_str(), c.body, 2, nullptr) : http.Get(c.url.c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(c.expected, std::string(block->body, block->length)) << c.name;
    }
}

TEST(CHttp, SendsTargetHeadersAndContentTypeUnchanged) {
    TlsServer server;
    server.RouteReply("POST", "/p", {200, "x"});
    server.RouteReply("GET", "/g", {200, "x"});
    const std::string base = "https://localhost:" + std::to_string(server.Port());
    HeaderMap headers{{"accessToken", "tok en"}};
    {
        CHttp http;
        ASSERT_NE(nullptr, http.Post((base + "/p").c_str(), nullptr, 0, &headers));
    }
    {
        CHttp http;
        ASSERT_NE(nullptr, http.Get((base + "/g?q=a%26b&r=%2F").c_str(), nullptr));
    }
    auto requests = server.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("application/json", requests[0].Header("Content-Type"));  // also without a body
    EXPECT_EQ("", requests[0].body);
    EXPECT_EQ("tok en", requests[0].Header("accessToken"));
    EXPECT_EQ("/g?q=a%26b&r=%2F", requests[1].target);  // escapes reach the server as sent
    EXPECT_FALSE(requests[1].HasHeader("accessToken"));
}

TEST(CHttp, VerificationFailuresFailTheExchange) {
    for (auto cert : {TlsServer::Cert::kSelfSigned, TlsServer::Cert::kWrongHost, TlsServer::Cert::kExpired}) {
        TlsServer server(cert);
        server.RouteReply("GET", "/x", {200, "secret"});
        CHttp http;
        const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/x";
        ResponseBlock* block = http.Get(url.c_str(), nullptr);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(0u, block->length) << static_cast<int>(cert);
    }
}

// The certificate must name the host the URL names: its subject alternative names,
// and its common name only when it has no DNS names; letter case does not count; a
// wildcard stands for one whole label of a name of three labels or more; an address
// matches only an address entry.
TEST(CHttp, HostNamesAreCheckedAsTlsClientsMust) {
    struct Case {
        const char* name;
        const char* urlHost;
        const char* commonName;
        const char* altNames;
        bool accepted;
    } cases[] = {
        {"names the host", "localhost", "localhost", "DNS:localhost,IP:127.0.0.1", true},
        {"host in the URL in upper case", "LOCALHOST", "localhost", "DNS:localhost,IP:127.0.0.1", true},
        {"name in the certificate in upper case", "localhost", "LOCALHOST", "DNS:LOCALHOST", true},
        {"common name alone, no alternative names", "localhost", "localhost", nullptr, true},
        {"only addresses as alternative names: the common name counts", "localhost", "localhost", "IP:127.0.0.1",
         true},
        {"alternative names list another host, common name the host", "localhost", "localhost",
         "DNS:other.invalid", false},
        {"only name is *", "localhost", "*", "DNS:*", false},
        {"common name * alone", "localhost", "*", nullptr, false},
        {"wildcard that would have to match no label", "localhost", "*.localhost", "DNS:*.localhost", false},
        {"partial wildcard", "localhost", "localhost*", "DNS:localhost*", false},
        {"address matches the address entry", "127.0.0.1", "localhost", "DNS:localhost,IP:127.0.0.1", true},
        {"address only in the common name", "127.0.0.1", "127.0.0.1", "DNS:localhost", false},
        {"address only as a DNS name", "127.0.0.1", "127.0.0.1", "DNS:127.0.0.1", false},
        {"wildcard common name over an address", "127.0.0.1", "*.0.0.1", nullptr, false},
    };
    int stem = 0;
    for (const Case& c : cases) {
        const orqtest::CertFiles files = orqtest::IssueFromCa(orqtest::TestPki(), "names" + std::to_string(stem++),
                                                              c.commonName, c.altNames);
        TlsServer server(files.cert, files.key);
        server.RouteReply("GET", "/x", {200, "ok"});
        CHttp http;
        const std::string url = std::string("https://") + c.urlHost + ":" + std::to_string(server.Port()) + "/x";
        ResponseBlock* block = http.Get(url.c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(c.accepted ? "ok" : "", std::string(block->body, block->length)) << c.name;
    }
}

TEST(CHttp, UnsplittableUrlMakesNoConnection) {
    orqtest::AssertCounter asserts;
    CHttp http;
    const std::string url = "https://h/" + std::string(300, 'a');
    EXPECT_EQ(nullptr, http.Get(url.c_str(), nullptr));
    EXPECT_EQ(1u, asserts.Failed());
}

}  // namespace

namespace {

// An answer up to the body limit arrives whole, NUL bytes and all; one byte more and
// it is refused (bodies of unannounced length: WireFaults).
TEST(CHttp, BodyUpToTheLimitArrivesWholeAndNoMore) {
    TlsServer server;
    std::string big(ORQM::kAnswerBodyLimit, '\0');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    server.RouteReply("GET", "/big", {200, big, "application/octet-stream"});
    server.RouteReply("GET", "/over", {200, big + "z", "application/octet-stream"});
    const std::string base = "https://localhost:" + std::to_string(server.Port());
    {
        CHttp http;
        ResponseBlock* block = http.Get((base + "/big").c_str(), nullptr);
        ASSERT_NE(nullptr, block);
        ASSERT_EQ(big.size(), block->length);
        EXPECT_EQ(0, std::memcmp(big.data(), block->body, big.size()));
        EXPECT_FALSE(http.BodyOverLimit());
    }
    {
        orqtest::LogCapture log;
        CHttp http;
        ResponseBlock* block = http.Get((base + "/over").c_str(), nullptr);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(0u, block->length);
        EXPECT_TRUE(http.BodyOverLimit());
        EXPECT_EQ(1u, log.Count("[EROR] Answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) +
                                " bytes"));
    }
}

}  // namespace
