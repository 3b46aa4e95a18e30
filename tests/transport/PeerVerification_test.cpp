// The peer of a TLS exchange, held to the service it names: its chain, its host name,
// the TLS versions it may speak.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/Fixtures.h"
#include "common/RawServer.h"
#include "transport/Network.h"

namespace {

using orqtest::RawConnection;
using orqtest::RawServer;
using orqtest::TlsServer;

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

// The TLS versions a ClientHello record offers: its supported_versions extension,
// else its one legacy version. Empty when the record is not a whole ClientHello.
std::vector<int> OfferedVersions(const std::string& record) {
    const auto byte = [&record](size_t at) { return static_cast<unsigned char>(record[at]); };
    const auto pair = [&byte](size_t at) { return (byte(at) << 8) | byte(at + 1); };
    if (record.size() < 43 || byte(0) != 0x16 || byte(5) != 0x01) return {};
    size_t at = 43;  // past the record and handshake heads, the legacy version and the random
    at += 1 + byte(at);                                 // session id
    if (at + 2 > record.size()) return {};
    at += 2 + static_cast<size_t>(pair(at));           // cipher suites
    if (at + 1 > record.size()) return {};
    at += 1 + byte(at);                                 // compression methods
    if (at + 2 > record.size()) return {};
    const size_t end = std::min(record.size(), at + 2 + static_cast<size_t>(pair(at)));
    for (at += 2; at + 4 <= end;) {
        const int type = pair(at);
        const size_t length = static_cast<size_t>(pair(at + 2));
        at += 4;
        if (type == 0x002b && length >= 1 && at + length <= end) {
            std::vector<int> versions;
            for (size_t v = at + 1; v + 2 <= at + 1 + byte(at) && v + 2 <= at + length; v += 2) {
                versions.push_back(pair(v));
            }
            return versions;
        }
        at += length;
    }
    return {pair(9)};
}

// The handshake offers TLS 1.2 and 1.3 only: 1.0 and 1.1 are deprecated (RFC 8996).
// Read off the module's own ClientHello, whatever the security level of the TLS
// library would have allowed.
TEST(TlsVersions, HelloOffersOnlyTls12And13) {
    std::mutex mutex;
    std::string hello;
    RawServer server([&](RawConnection& c) {
        std::string record;
        char buffer[4096];
        while (record.size() < 5 ||
               record.size() < 5 + ((static_cast<unsigned char>(record[3]) << 8) | static_cast<unsigned char>(record[4]))) {
            const int n = c.Read(buffer, sizeof buffer);
            if (n <= 0) break;
            record.append(buffer, static_cast<size_t>(n));
        }
        std::lock_guard<std::mutex> guard(mutex);
        hello = record;
    });
    CHttp http;
    ASSERT_NE(nullptr, http.Get(server.Url("https", "/x").c_str(), nullptr));
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<int> offered = OfferedVersions(hello);
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ((std::vector<int>{0x0303, 0x0304}), offered);
}

// A service that speaks only versions before 1.2 fails the exchange, with a cause
// line that says why.
TEST(TlsVersions, ServiceWithOnlyOlderVersionsFailsWithItsCause) {
    for (const int version : {TLS1_1_VERSION, TLS1_VERSION}) {
        std::atomic<bool> handshaken{false};
        RawServer server([&](RawConnection& c) {
            if (c.AcceptTlsUpTo(version)) handshaken = true;
        });
        orqtest::LogCapture log;
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url("https", "/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << version;
        EXPECT_EQ(0u, block->length) << version;
        EXPECT_EQ(1u, log.Count("[INFO] Exchange with localhost:" + std::to_string(server.Port()) +
                                " failed: TLS handshake failed (the service offers only TLS versions before "
                                "1.2, which are not accepted)"))
            << version;
        EXPECT_FALSE(handshaken.load()) << version;
    }
}

}  // namespace
