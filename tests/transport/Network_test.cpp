// One HTTPS exchange against the loopback server: answers, deadlines, broken connections.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "common/Fixtures.h"
#include "common/RawServer.h"
#include "transport/ExchangeDeadline.h"
#include "transport/Network.h"

namespace {

using orqtest::RawConnection;
using orqtest::RawServer;
using orqtest::TlsServer;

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

TEST(CHttp, UnsplittableUrlMakesNoConnection) {
    orqtest::AssertCounter asserts;
    CHttp http;
    const std::string url = "https://h/" + std::string(300, 'a');
    EXPECT_EQ(nullptr, http.Get(url.c_str(), nullptr));
    EXPECT_EQ(1u, asserts.Failed());
    EXPECT_EQ(ORQM::ExchangeFailure::kRequestUnsendable, http.Failure().kind);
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

#if !defined(_WIN32)
namespace {

std::atomic<int> g_pipeSignals{0};
void CountPipeSignal(int) { ++g_pipeSignals; }

// In a child process of its own: sets the host's SIGPIPE disposition, POSTs a body
// far larger than the socket buffers to a peer that reads a little and drops the
// connection, and exits 0 when the exchange failed with the host's disposition, the
// calling thread's mask and the host's handler all as they were.
[[noreturn]] void PostToDroppingPeer(bool tls, bool onOtherThread, void (*disposition)(int)) {
    struct sigaction host {};
    host.sa_handler = disposition;
    sigemptyset(&host.sa_mask);
    sigaction(SIGPIPE, &host, nullptr);
    sigset_t maskBefore;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);

    RawServer server([tls](RawConnection& c) {
        char some[4096];
        if ((!tls || c.AcceptTls()) && c.Read(some, sizeof(some)) > 0) c.Close();
    });
    const std::string url = server.Url(tls ? "https" : "http", "/api/common/point/save");
    const std::string body(32u << 20, 'x');
    auto post = [&] {
        CHttp http;
        const ResponseBlock* block = http.Post(url.c_str(), body.data(), static_cast<uint32_t>(body.size()), nullptr);
        return block ? static_cast<int64_t>(block->length) : -1;
    };
    const int64_t length = onOtherThread ? std::async(std::launch::async, post).get() : post();

    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    sigset_t maskAfter;
    pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
    int rc = 0;
    if (length != 0) rc |= 1;
    if (after.sa_handler != disposition) rc |= 2;
    if (sigismember(&maskAfter, SIGPIPE) != sigismember(&maskBefore, SIGPIPE)) rc |= 4;
    if (g_pipeSignals.load() != 0) rc |= 8;
    if (server.Connections() != 1) rc |= 16;
    std::fprintf(stderr, "length %lld, rc %d\n", static_cast<long long>(length), rc);
    std::_Exit(rc);
}

// A peer that drops the connection while the body is still going out is a failed
// exchange on whichever thread writes, never a signal that ends the host; the host's
// own SIGPIPE setting stays the host's.
TEST(BrokenConnection, DroppedPeerDuringTheBodyFailsTheExchangeWithoutASignal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool tls;
        bool onOtherThread;
        void (*disposition)(int);
    } cases[] = {
        {"TLS, default disposition, calling thread", true, false, SIG_DFL},
        {"TLS, default disposition, another thread", true, true, SIG_DFL},
        {"plain, default disposition, calling thread", false, false, SIG_DFL},
        {"TLS, the host's own handler is neither replaced nor called", true, false, CountPipeSignal},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(PostToDroppingPeer(c.tls, c.onOtherThread, c.disposition), ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

}  // namespace
#endif

namespace {

// One attempt ends by its deadline whatever the peer does to hold it. The deadline
// is shortened here so that the cases are quick; what is asserted is that the module
// hangs up on a peer that would otherwise hold the attempt for minutes.
class AttemptDeadline : public ::testing::Test {
protected:
    void SetUp() override { ORQM::SetAttemptDeadlineMs(1500); }
    void TearDown() override { ORQM::SetAttemptDeadlineMs(0); }
};

TEST_F(AttemptDeadline, EndsTheAttemptWhateverThePeerDoes) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        RawServer::Script script;
    } cases[] = {
        {"accepts and never answers the handshake", [](RawConnection& c) { c.WaitForHangUp(); }},
        {"finishes the handshake and reads the request, then says nothing",
         [](RawConnection& c) {
             if (c.AcceptTls() && c.ReadUntil("\r\n\r\n")) c.WaitForHangUp();
         }},
        {"trickles header lines without end",
         [](RawConnection& c) {
             if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") && c.Write("HTTP/1.1 200 OK\r\n")) {
                 c.Trickle("X-Slow: a\r\n", milliseconds(100));
             }
         }},
        {"trickles a long body",
         [](RawConnection& c) {
             if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") &&
                 c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{")) {
                 c.Trickle("a", milliseconds(100));
             }
         }},
    };
    for (const Case& c : cases) {
        auto server = std::make_unique<RawServer>(c.script);
        const std::string url = server->Url("https", "/api/x");
        auto attempt = std::async(std::launch::async, [url] {
            CHttp http;
            const ResponseBlock* block = http.Get(url.c_str(), nullptr);
            return block ? std::string(block->body, block->length) : std::string("<no block>");
        });
        // Many times the deadline: the wait is for the hang-up, not a timing.
        EXPECT_TRUE(server->WaitForHangUps(1, std::chrono::seconds(60))) << c.name;
        server.reset();  // ends the attempt if the module did not
        EXPECT_EQ("", attempt.get()) << c.name;
    }
}

}  // namespace

namespace {

// Answers every request head with a one-byte body.
void AnswerX(RawConnection& c) {
    if (c.AcceptTls() && c.ReadUntil("\r\n\r\n")) {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
    }
}

// A header name or value holding CR or LF would end its line and start another
// header; a NUL would cut it short. Such an exchange fails before it connects.
TEST(CHttp, HeaderThatWouldBreakItsLineSendsNothing) {
    RawServer server(AnswerX);
    const std::string url = server.Url("https", "/x");
    struct Case {
        const char* name;
        std::string headerName;
        std::string value;
    } cases[] = {
        {"CR LF in the value injects a header", "accessToken", "t\r\nX-Injected: yes"},
        {"LF alone in the value", "accessToken", "t\nX-Injected: yes"},
        {"CR alone in the value", "accessToken", "t\rX"},
        {"NUL in the value cuts it short", "accessToken", std::string("t\0rest", 6)},
        {"CR LF in the name", "X-A\r\nX-Injected", "yes"},
        {"NUL in the name", std::string("X-A\0B", 5), "yes"},
    };
    for (const Case& c : cases) {
        for (const bool post : {false, true}) {
            const HeaderMap headers{{c.headerName, c.value}};
            CHttp http;
            ResponseBlock* block = post ? http.Post(url.c_str(), "{}", 2, &headers) : http.Get(url.c_str(), &headers);
            ASSERT_NE(nullptr, block) << c.name;
            EXPECT_EQ(0u, block->length) << c.name << (post ? " (POST)" : " (GET)");
            EXPECT_EQ(ORQM::ExchangeFailure::kRequestUnsendable, http.Failure().kind) << c.name;
        }
    }
    // The one clean exchange is the first connection the server sees.
    const HeaderMap clean{{"accessToken", "t\tok"}};
    CHttp http;
    ResponseBlock* block = http.Get(url.c_str(), &clean);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("x", std::string(block->body, block->length));
    EXPECT_EQ(1u, server.Connections());
}

}  // namespace

namespace {

// Characters that are legal in a target but that an encoder would escape reach the
// server as the caller wrote them.
TEST(CHttp, TargetGoesOutAsBuilt) {
    TlsServer server;
    server.RouteReply("GET", "/a+b,c;d'e", {200, "x"});
    const std::string target = "/a+b,c;d'e?q=x+y,z;w'v&e=%2B";
    CHttp http;
    ASSERT_NE(nullptr, http.Get(("https://localhost:" + std::to_string(server.Port()) + target).c_str(), nullptr));
    ASSERT_EQ(1u, server.RequestCount());
    EXPECT_EQ(target, server.LastRequest().target);
}

}  // namespace

namespace {

// A failed exchange leaves one information line that names the host, the port and
// the cause as the HTTP and TLS libraries report it, and never the URL's path or
// query. The deadline is shortened so that the silent peer is quick.
class ExchangeCause : public AttemptDeadline {};

TEST_F(ExchangeCause, OneLineNamesHostPortAndCause) {
    TlsServer selfSigned(TlsServer::Cert::kSelfSigned);
    TlsServer wrongHost(TlsServer::Cert::kWrongHost);
    TlsServer expired(TlsServer::Cert::kExpired);
    RawServer silent([](RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n")) c.WaitForHangUp();
    });
    RawServer plain([](RawConnection& c) {
        char hello[512];
        if (c.Read(hello, sizeof(hello)) > 0) c.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    });
    RawServer hangsUp([](RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n")) c.Close();
    });
    const std::string hidden = "/secret-path/x?secret-query=1";
    auto at = [&](int port) { return "https://localhost:" + std::to_string(port) + hidden; };
    auto line = [](int port, const std::string& cause) {
        return "[INFO] Exchange with localhost:" + std::to_string(port) + " failed: " + cause;
    };
    struct Case {
        const char* name;
        std::string url;
        std::string expected;
    } cases[] = {
        {"nothing listens", at(1), line(1, "connection refused or unreachable")},
        {"self-signed certificate", at(selfSigned.Port()),
         line(selfSigned.Port(), "certificate not trusted (self-signed certificate)")},
        {"certificate for another host", at(wrongHost.Port()), line(wrongHost.Port(), "host name mismatch")},
        {"expired certificate", at(expired.Port()),
         line(expired.Port(), "certificate not valid now (certificate has expired)")},
        {"peer silent after the request", at(silent.Port()), line(silent.Port(), "deadline of 1500 ms passed")},
        {"peer hangs up after the request", at(hangsUp.Port()),
         line(hangsUp.Port(), "no complete answer (read error or time-out)")},
        {"plain HTTP where TLS was expected", at(plain.Port()), line(plain.Port(), "TLS handshake failed (wrong version number)")},
        // A label of 64 letters: the resolver refuses it without asking any server.
        {"name that cannot resolve", "https://" + std::string(64, 'n') + ".invalid" + hidden,
         "[INFO] Exchange with " + std::string(64, 'n') + ".invalid:443 failed: name lookup failed"},
    };
    for (const Case& c : cases) {
        orqtest::LogCapture log;
        CHttp http;
        ResponseBlock* block = http.Get(c.url.c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(0u, block->length) << c.name;
        std::vector<std::string> causes;
        for (const std::string& text : log.Texts()) {
            if (text.find("Exchange with") != std::string::npos) causes.push_back(text);
            EXPECT_EQ(std::string::npos, text.find("secret")) << c.name << ": " << text;
        }
        ASSERT_EQ(1u, causes.size()) << c.name;
        EXPECT_EQ(c.expected, causes[0]) << c.name;
        for (const auto& record : log.Records()) {
            if (record.text == causes[0]) {
                EXPECT_EQ(ZelLib::kLogInfo, record.level) << c.name;
            }
        }
        // What the caller is given to name when it gives up is what the line said.
        EXPECT_EQ(c.expected, "[INFO] Exchange with " + http.Failure().place + " failed: " + http.Failure().cause)
            << c.name;
    }
}

// An IPv6 host is named in brackets, so that its port stands apart.
TEST(CHttp, CauseLineWritesAnIPv6HostInBrackets) {
    orqtest::LogCapture log;
    CHttp http;
    ResponseBlock* block = http.Get("https://[::1]:1/x", nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, block->length);
    EXPECT_EQ(1u, log.CountContaining("[INFO] Exchange with [::1]:1 failed: "));
}

// A success and an answer of any status log no cause; an answer over the body limit
// keeps its error line and adds the cause.
TEST(CHttp, AnswersLogNoCauseAndTheBodyLimitDoes) {
    TlsServer server;
    server.RouteReply("GET", "/ok", {200, "x"});
    server.RouteReply("GET", "/500", {500, "{}"});
    server.RouteReply("GET", "/over", {200, std::string(ORQM::kAnswerBodyLimit + 1, 'a'), "text/plain"});
    const std::string base = "https://localhost:" + std::to_string(server.Port());
    for (const char* path : {"/ok", "/500"}) {
        orqtest::LogCapture log;
        CHttp http;
        ASSERT_NE(nullptr, http.Get((base + path).c_str(), nullptr));
        EXPECT_FALSE(log.Contains("Exchange with")) << path;
    }
    orqtest::LogCapture log;
    CHttp http;
    ASSERT_NE(nullptr, http.Get((base + "/over").c_str(), nullptr));
    EXPECT_EQ(1u, log.CountContaining("[EROR] Answer body over the limit"));
    EXPECT_EQ(1u, log.Count("[INFO] Exchange with localhost:" + std::to_string(server.Port()) +
                            " failed: answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) +
                            " bytes"));
}

}  // namespace

// ---- Answers that go wrong on the wire ------------------------------------------
// From a raw TLS server that can do what a well-behaved HTTP server never does. The
// rule under test: a failed exchange gives length 0 (so the session sees "no body").

namespace {

using Fault = orqtest::WireFault;

// One exchange straight through CHttp: no session, so no retries.
TEST(WireFaults, BrokenExchangesGiveLengthZero) {
    struct Case {
        const char* name;
        Fault fault;
        bool requestArrives;
    } cases[] = {
        {"dropped inside a chunk: the half body must not pass as an answer", Fault::kCloseInChunk, true},
        {"Content-Length beyond what came: a short body is a failed exchange", Fault::kShortContentLength, true},
        {"no answer: ends at the read timeout instead of hanging", Fault::kNeverAnswer, true},
        {"reset in the handshake", Fault::kResetInHandshake, false},
        {"endless chunked body", Fault::kEndlessChunked, true},
        {"Content-Length of 1 TiB", Fault::kHugeContentLength, true},
        {"a status line of 100000 bytes must not overflow the stack", Fault::kLongStatusLine, true},
        {"endless status line", Fault::kEndlessStatusLine, true},
        {"endless header line", Fault::kEndlessHeaderLine, true},
        {"endless short header lines", Fault::kEndlessShortHeaders, true},
        {"endless header lines ending in LF", Fault::kEndlessLfHeaders, true},
        {"endless chunk-size line", Fault::kEndlessChunkLine, true},
    };
    for (const Case& c : cases) {
        orqtest::RawServer server(orqtest::FaultScript(c.fault));
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(0u, block->length) << c.name << ": got " << std::string(block->body, block->length);
        EXPECT_EQ(c.requestArrives, server.Requests() > 0) << c.name;
    }
}

// A body past the limit is refused while it arrives: the client stops reading and
// closes, so it never holds more than the limit, and one error line names the limit
// (beside the information line with the cause of the failed exchange).
TEST(WireFaults, BodiesPastTheLimitAreRefusedAsTheyArrive) {
    const std::string line = "[EROR] Answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) + " bytes";
    for (Fault fault : {Fault::kEndlessChunked, Fault::kHugeContentLength}) {
        orqtest::RawServer server(orqtest::FaultScript(fault));
        orqtest::LogCapture log;
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(0u, block->length);
        EXPECT_TRUE(http.BodyOverLimit());
        EXPECT_EQ(1u, log.Count(line)) << static_cast<int>(fault);
        EXPECT_EQ(1u, log.CountContaining("failed: answer body over the limit of")) << static_cast<int>(fault);
        EXPECT_EQ(2u, log.Records().size()) << static_cast<int>(fault);
        if (fault == Fault::kEndlessChunked) {
            EXPECT_TRUE(server.WaitForHangUps(1));
        }
    }
}

// The read timeout bounds each wait for data, not the whole answer: a slow server
// that keeps sending is read to the end.
TEST(WireFaults, TrickledBodyPastOneReadTimeoutArrivesWhole) {
    orqtest::RawServer server(orqtest::FaultScript(Fault::kTrickle));
    CHttp http;
    const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("{\"a\":1}", std::string(block->body, block->length));
}

}  // namespace
