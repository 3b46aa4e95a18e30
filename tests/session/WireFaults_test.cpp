// Answers that go wrong on the wire, from a raw TLS server that can do what a
// well-behaved HTTP server never does, and bodies that are hostile as text. The rule
// under test: a failed exchange gives length 0 (so the session sees "no body"), and a
// body that cannot be read gives -1; nothing crashes and nothing half-read counts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/AnswerHeads.h"
#include "common/Fixtures.h"
#include "common/Loopback.h"
#include "common/RawServer.h"
#include "common/ServerContext.h"
#include "common/Sessions.h"
#include "session/Redaction.h"
#include "session/RequestCycle.h"
#include "transport/Network.h"

namespace {

enum class Fault {
    kCloseInChunk,       // chunked body, connection dropped inside a chunk (no close_notify)
    kShortContentLength, // Content-Length larger than the bytes sent, then a clean TLS close
    kNeverAnswer,        // reads the request and keeps the connection open in silence
    kResetInHandshake,   // reads the ClientHello, then resets the TCP connection
    kTrickle,            // a 7-byte body, one byte a second: longer than one read timeout in all
    kEndlessChunked,     // chunked body that goes on (up to kEndlessCap) while the client reads
    kHugeContentLength,  // Content-Length of 1 TiB, then silence
    kLongStatusLine,     // a whole status line of 100000 bytes, then a valid rest
    kEndlessStatusLine,  // a status line that goes on (up to kEndlessCap)
    kEndlessHeaderLine,  // one header line that goes on
    kEndlessShortHeaders,  // "a:b" lines that go on
    kEndlessLfHeaders,   // lines ending in a bare LF, which the HTTP library skips, that go on
    kEndlessChunkLine,   // a chunk-size line that goes on
    kHeadAtItsBounds,    // the longest status line, the most header lines and chunk lines of
                         // the longest length still read
};

// Where the endless body ends after all: far past the body limit, so a client that
// holds everything it is sent shows up as a whole answer.
constexpr size_t kEndlessCap = 64u << 20;

// A POST of `body` to `url` through the request cycle.
class BodySession : public ORQM::CSession {
public:
    BodySession(std::string urlValue, std::string bodyValue)
        : CSession(ORQM::usePost, ORQM::ManagerRef()), url(std::move(urlValue)), body(std::move(bodyValue)) {}
    bool Request(std::string& response) override { return Send(url, response, &body); }
    std::string url, body;
};

// One connection, one fault. The listening socket is bound before the constructor
// returns, so the client can connect at once.
class FaultyTlsServer {
public:
    explicit FaultyTlsServer(Fault fault) : fault_(fault), listener_(orqtest::ListenLoopback(port_)) {
        if (listener_ == orqtest::kNoSocket) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        context_ = orqtest::NewServerContext(orqtest::TestPki().serverCert, orqtest::TestPki().serverKey);
        if (!context_) {
            ADD_FAILURE() << "cannot load the test server certificate";
            return;
        }
        thread_ = std::thread([this] { Serve(); });
    }

    ~FaultyTlsServer() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
        orqtest::CloseSocket(listener_);
        if (context_) SSL_CTX_free(context_);
    }

    std::string Url() const { return "https://localhost:" + std::to_string(port_) + "/api/x"; }
    bool SawRequest() const { return sawRequest_.load(); }
    // The client closed the connection before the whole body was written.
    bool CutOff() const { return cutOff_.load(); }
    // Waits for the serving thread to finish its one connection.
    void Finish() {
        if (thread_.joinable()) thread_.join();
    }

private:
    void Serve() {
        // The faults write to clients that hang up (one over the body limit does so
        // at once): that must not signal the test.
        orqtest::BlockPipeSignalOnThisThread();
        const orqtest::SocketHandle connection = AcceptOne();
        if (connection == orqtest::kNoSocket) return;
        if (fault_ == Fault::kResetInHandshake) {
            char hello[64];
            (void)orqtest::Receive(connection, hello, sizeof(hello));
            orqtest::CloseWithReset(connection);
            return;
        }
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, static_cast<int>(connection));
        if (SSL_accept(ssl) == 1 && ReadRequestHead(ssl)) {
            sawRequest_ = true;
            Misbehave(ssl);
        }
        SSL_free(ssl);
        orqtest::CloseSocket(connection);
    }

    // The one connection, waited for up to 30 s unless the server is destroyed first.
    orqtest::SocketHandle AcceptOne() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (stop_) break;
            }
            const orqtest::SocketHandle connection = orqtest::AcceptWithin(listener_, 50);
            if (connection != orqtest::kNoSocket) return connection;
        }
        return orqtest::kNoSocket;
    }

    static bool ReadRequestHead(SSL* ssl) {
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof(buffer));
            if (n <= 0) return false;
            head.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    static bool Write(SSL* ssl, const std::string& text) {
        return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }

    void Misbehave(SSL* ssl) {
        switch (fault_) {
            case Fault::kCloseInChunk:
                Write(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "40\r\n{\"code\":200,\"success\":true,\"result\":");
                break;  // the socket closes without close_notify
            case Fault::kShortContentLength:
                Write(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n"
                           "{\"code\":200,\"success\":true}");
                SSL_shutdown(ssl);
                break;
            case Fault::kNeverAnswer: {
                std::unique_lock<std::mutex> lock(mutex_);
                stopped_.wait(lock, [this] { return stop_; });
                break;
            }
            case Fault::kTrickle: {
                Write(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n");
                for (char c : std::string("{\"a\":1}")) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) break;
                    lock.unlock();
                    Write(ssl, std::string(1, c));
                }
                SSL_shutdown(ssl);
                break;
            }
            case Fault::kEndlessChunked: {
                Write(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
                const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
                bool open = Write(ssl, "10\r\n{\"code\":200     \r\n");
                for (size_t sent = 0; open && sent < kEndlessCap; sent += 0x10000) {
                    open = Write(ssl, chunk);
                }
                cutOff_ = !open || !Write(ssl, "1\r\n}\r\n0\r\n\r\n");
                SSL_shutdown(ssl);
                break;
            }
            case Fault::kHugeContentLength: {
                Write(ssl, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1099511627776\r\n\r\n{");
                std::unique_lock<std::mutex> lock(mutex_);
                stopped_.wait(lock, [this] { return stop_; });
                break;
            }
            case Fault::kLongStatusLine:
                cutOff_ = !Write(ssl, "HTTP/1.1 200 " + std::string(100000, 'x') +
                                          "\r\nContent-Length: 2\r\n\r\n{}");
                SSL_shutdown(ssl);
                break;
            case Fault::kEndlessStatusLine:
                WriteEndless(ssl, "HTTP/1.1 200 ", std::string(0x10000, 'x'));
                break;
            case Fault::kEndlessHeaderLine:
                WriteEndless(ssl, "HTTP/1.1 200 OK\r\nX-Long: ", std::string(0x10000, 'x'));
                break;
            case Fault::kEndlessShortHeaders: {
                std::string lines;
                while (lines.size() < 0x10000) lines += "a:b\r\n";
                WriteEndless(ssl, "HTTP/1.1 200 OK\r\n", lines);
                break;
            }
            case Fault::kEndlessLfHeaders: {
                std::string lines;
                while (lines.size() < 0x10000) lines += "a:b\n";
                WriteEndless(ssl, "HTTP/1.1 200 OK\n", lines);
                break;
            }
            case Fault::kEndlessChunkLine:
                WriteEndless(ssl, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
                             std::string(0x10000, '0'));
                break;
            case Fault::kHeadAtItsBounds:
                Write(ssl, orqtest::HeadAtItsBounds());
                SSL_shutdown(ssl);
                break;
            case Fault::kResetInHandshake:
                break;
        }
    }

    // Writes `start`, then `piece` over and over until the client hangs up (noted as a
    // cut-off) or kEndlessCap bytes went out.
    void WriteEndless(SSL* ssl, const std::string& start, const std::string& piece) {
        bool open = Write(ssl, start);
        for (size_t sent = 0; open && sent < kEndlessCap; sent += piece.size()) {
            open = Write(ssl, piece);
        }
        cutOff_ = !open;
        SSL_shutdown(ssl);
    }

    Fault fault_;
    int port_ = 0;  // before listener_, which sets it
    orqtest::SocketHandle listener_;
    SSL_CTX* context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> sawRequest_{false};
    std::atomic<bool> cutOff_{false};
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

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
        FaultyTlsServer server(c.fault);
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url().c_str(), nullptr);
        ASSERT_NE(nullptr, block) << c.name;
        EXPECT_EQ(0u, block->length) << c.name << ": got " << std::string(block->body, block->length);
        EXPECT_EQ(c.requestArrives, server.SawRequest()) << c.name;
    }
}

// A body past the limit is refused while it arrives: the client stops reading and
// closes, so it never holds more than the limit, and one error line names the limit
// (beside the information line with the cause of the failed exchange).
TEST(WireFaults, BodiesPastTheLimitAreRefusedAsTheyArrive) {
    const std::string line = "[EROR] Answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) + " bytes";
    for (Fault fault : {Fault::kEndlessChunked, Fault::kHugeContentLength}) {
        FaultyTlsServer server(fault);
        orqtest::LogCapture log;
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url().c_str(), nullptr);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(0u, block->length);
        EXPECT_TRUE(http.BodyOverLimit());
        EXPECT_EQ(1u, log.Count(line)) << static_cast<int>(fault);
        EXPECT_EQ(1u, log.CountContaining("failed: answer body over the limit of")) << static_cast<int>(fault);
        EXPECT_EQ(2u, log.Records().size()) << static_cast<int>(fault);
        if (fault == Fault::kEndlessChunked) {
            server.Finish();
            EXPECT_TRUE(server.CutOff());
        }
    }
}

// A head past one of its bounds is refused while it arrives, before the HTTP library
// parses a line of it: the client hangs up before an endless head is sent, no attempt
// comes again, and one error line names the bound.
TEST(WireFaults, HeadsPastABoundAreRefusedAsTheyArrive) {
    const auto bytes = [](uint32_t limit) { return " over the limit of " + std::to_string(limit) + " bytes"; };
    struct Case {
        Fault fault;
        std::string error;
    } cases[] = {
        {Fault::kLongStatusLine, "[EROR] Answer status line" + bytes(ORQM::kAnswerStatusLineLimit)},
        {Fault::kEndlessStatusLine, "[EROR] Answer status line" + bytes(ORQM::kAnswerStatusLineLimit)},
        {Fault::kEndlessHeaderLine, "[EROR] Answer header line" + bytes(ORQM::kAnswerHeaderLineLimit)},
        {Fault::kEndlessShortHeaders, "[EROR] Answer head over the limit of " +
                                          std::to_string(ORQM::kAnswerHeaderLinesLimit) + " header lines"},
        {Fault::kEndlessLfHeaders, "[EROR] Answer head over the limit of " +
                                       std::to_string(ORQM::kAnswerHeaderLinesLimit) + " header lines"},
        {Fault::kEndlessChunkLine, "[EROR] Answer chunk line" + bytes(ORQM::kAnswerChunkLineLimit)},
    };
    for (const Case& c : cases) {
        const int name = static_cast<int>(c.fault);
        FaultyTlsServer server(c.fault);
        orqtest::LogCapture log;
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url().c_str(), nullptr);
        ASSERT_NE(nullptr, block) << name;
        EXPECT_EQ(0u, block->length) << name;
        EXPECT_EQ(ORQM::ExchangeFailure::kAnswerPastABound, http.Failure()) << name;
        EXPECT_EQ(1u, log.Count(c.error)) << name;
        const std::string cause = "failed: answer" + c.error.substr(std::string("[EROR] Answer").size());
        EXPECT_EQ(1u, log.CountContaining(cause)) << name;
        EXPECT_EQ(2u, log.Records().size()) << name;
        if (c.fault != Fault::kLongStatusLine) {  // that one fits in the sockets' buffers
            server.Finish();
            EXPECT_TRUE(server.CutOff()) << name;
        }
    }
}

// The total of the head has its own bound: lines each within theirs, and not too many,
// but together too long.
TEST(WireFaults, HeadPastItsTotalIsRefused) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    while (head.size() <= ORQM::kAnswerHeadLimit) head += "X-Pad: " + std::string(4000, 'v') + "\r\n";
    orqtest::RawServer server([&head](orqtest::RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n")) c.Write(head + "Content-Length: 2\r\n\r\n{}");
    });
    orqtest::LogCapture log;
    CHttp http;
    const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, block->length);
    EXPECT_EQ(ORQM::ExchangeFailure::kAnswerPastABound, http.Failure());
    EXPECT_EQ(1u, log.Count("[EROR] Answer head over the limit of " + std::to_string(ORQM::kAnswerHeadLimit) +
                            " bytes"));
}

// Through the request cycle: the answer past a bound is unreadable (a login's -1) and
// is not asked for again.
TEST(WireFaults, AnswerPastAHeadBoundIsNotAskedForAgain) {
    orqtest::TestClock clock;
    orqtest::RawServer server([](orqtest::RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n")) c.Write("HTTP/1.1 200 " + std::string(100000, 'x') + "\r\n");
    });
    BodySession session(server.Url("https", "/api/common/point/save"), "{}");
    EXPECT_EQ(-1, ORQM::HostResult(session.Execute()));
    EXPECT_EQ(1u, server.Connections());
    EXPECT_EQ(0u, clock.Sleeps());
}

// Right at every bound the answer is read as any other, and so is a head with interim
// "100 Continue" answers before it.
TEST(WireFaults, HeadsWithinTheirBoundsAreRead) {
    FaultyTlsServer server(Fault::kHeadAtItsBounds);
    CHttp http;
    const ResponseBlock* block = http.Get(server.Url().c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("{}", std::string(block->body, block->length));
    EXPECT_EQ(ORQM::ExchangeFailure::kNone, http.Failure());

    orqtest::RawServer interim([](orqtest::RawConnection& c) {
        if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") &&
            c.Write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"))
            c.WaitForHangUp();
    });
    CHttp again;
    block = again.Get(interim.Url("https", "/api/x").c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("{}", std::string(block->body, block->length));
}

// Within the bounds, the framing the module follows must be the one the HTTP library
// reads: each answer gives the module the body the bare library gets from it, or fails
// in both, whatever its line ends, chunk-size notation or interim answers.
TEST(WireFaults, FramingsWithinTheBoundsReadAsTheLibraryReadsThem) {
    const char* const answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.0 200 OK\nContent-Length: 2\r\n\r\n{}",  // a status line ending in LF alone
        "HTTP/1.1 200 OK\r\nX-Skipped: lf\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"
        "Content-Length: 2\r\n\r\n{}",  // the first coding counts
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\n{}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n  A;ext=\"v\"\r\n{\"a\":1234}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n",  // chunk lines in LF alone
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX1\r\n}\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 100\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 100 Continue\r\nX-Step: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 204 No Content\r\n\r\n",
        "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}",
        "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\n{}",
    };
    for (const char* answer : answers) {
        orqtest::RawServer server([answer](orqtest::RawConnection& c) {
            if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") && c.Write(answer)) c.WaitForHangUp();
        });
        httplib::SSLClient bare("localhost", server.Port());
        bare.set_ca_cert_path(orqtest::TestPki().caCert.c_str());
        const httplib::Result expected = bare.Get("/api/x");
        CHttp http;
        const ResponseBlock* block = http.Get(server.Url("https", "/api/x").c_str(), nullptr);
        ASSERT_NE(nullptr, block) << answer;
        EXPECT_EQ(expected ? expected->body : std::string(), std::string(block->body, block->length)) << answer;
        EXPECT_NE(ORQM::ExchangeFailure::kAnswerPastABound, http.Failure()) << answer;
    }
}

// The read timeout bounds each wait for data, not the whole answer: a slow server
// that keeps sending is read to the end.
TEST(WireFaults, TrickledBodyPastOneReadTimeoutArrivesWhole) {
    FaultyTlsServer server(Fault::kTrickle);
    CHttp http;
    const ResponseBlock* block = http.Get(server.Url().c_str(), nullptr);
    ASSERT_NE(nullptr, block);
    EXPECT_EQ("{\"a\":1}", std::string(block->body, block->length));
}



using ParsedSession = orqtest::UnsentSession;

TEST(WireFaults, HostileTextsAreKeptByLength) {
    // Invalid UTF-8 (a lone continuation byte, a truncated sequence, an overlong NUL)
    // and escaped NUL bytes: the tree keeps every byte, FindText gives them back whole.
    const std::string invalidUtf8 = "a\x80z\xE4\xB8 \xC0\x80";
    const std::string body = "{\"code\":200,\"success\":true,\"result\":{\"bad\":\"" + invalidUtf8 +
                             "\",\"nul\":\"x\\u0000y\\u0000\",\"\\u0000key\":\"k\"}}";
    ParsedSession session;
    orqtest::LogCapture log;
    ASSERT_EQ(0, ORQM::HostResult(session.ParseResponse(body)));
    EXPECT_EQ(invalidUtf8, session.FindText("result/bad"));
    EXPECT_EQ(std::string("x\0y\0", 4), session.FindText("result/nul"));
}

TEST(WireFaults, DeepNestingIsAnUnreadableAnswer) {
    constexpr size_t kDepth = 100000;
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"arrays", "{\"code\":200,\"result\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}"},
        {"objects", "{\"code\":200,\"result\":" + [] {
             std::string s;
             for (size_t i = 0; i < kDepth; ++i) s += "{\"a\":";
             return s + "1" + std::string(kDepth, '}');
         }() + "}"},
        {"unclosed", "{\"code\":200,\"result\":" + std::string(kDepth, '[')},
    };
    for (const Case& c : cases) {
        ParsedSession session;
        orqtest::LogCapture log;
        EXPECT_EQ(-1, ORQM::HostResult(session.ParseResponse(c.body))) << c.name;
        EXPECT_EQ(nullptr, session.resultRoot) << c.name;
        // Refused before it is read, whatever it holds past the limit.
        EXPECT_EQ(1u, log.Count("[EROR] Answer nested past the limit of " + std::to_string(ORQM::kJsonDepthLimit) +
                                " levels"))
            << c.name;
    }
}

// The reader takes comments, so an answer with one is traced: a quote or bracket in
// a comment must not move where the redaction starts or ends.
TEST(WireFaults, CommentsDoNotHideSecretsFromTheTrace) {
    // Each text holds the secret "SECRET"; the cases are where a comment sits.
    const char* const cases[] = {
        "{/* \" */ \"accessToken\":\"SECRET\"}",              // quote in a block comment
        "{\"a\":1, // \"\n\"accessToken\":\"SECRET\"}",          // quote in a line comment
        "{\"accessToken\": /* x */ \"SECRET\"}",               // comment before the value
        "{\"accessToken\":[/* ] */ \"SECRET\"]}",              // bracket in a comment in the value
        "{\"accessToken\":\"SECRET\"/* tail */}",              // comment after the value
        "{\"url\":\"http://h/x\",\"accessToken\":\"SECRET\"}",  // "//" inside a string is text
    };
    for (const char* text : cases) {
        const std::string out = ORQM::RedactSecrets(text);
        EXPECT_EQ(std::string::npos, out.find("SECRET")) << out;
        // Still text the module reads (no code member, so -1, but no parse failure).
        ParsedSession session;
        orqtest::LogCapture log;
        EXPECT_EQ(-1, ORQM::HostResult(session.ParseResponse(out))) << out;
        EXPECT_FALSE(log.Contains("parse failed")) << out;
        EXPECT_NE(std::string::npos, out.find(ORQM::kRedactionMarker)) << out;
    }
}

}  // namespace

// ---- A peer that drops the connection while the request body goes out ----------------

namespace {


// Each attempt is a failed exchange and the request cycle runs all five; 0 when it
// went so.
int PostToDroppingPeerInFull() {
    orqtest::TestClock clock;
    orqtest::RawServer server([](orqtest::RawConnection& c) {
        char some[4096];
        if (c.AcceptTls() && c.Read(some, sizeof(some)) > 0) c.Close();
    });
    BodySession session(server.Url("https", "/api/common/point/save"), std::string(32u << 20, 'x'));
    const int32_t result = ORQM::HostResult(session.Execute());
    return (result == -2 ? 0 : 1) | (server.Connections() == 5 ? 0 : 2);
}

TEST(WireFaults, DroppedPeerDuringTheBodyIsRetriedWithoutASignal) {
#if defined(_WIN32)
    EXPECT_EQ(0, PostToDroppingPeerInFull());
#else
    // In a process of its own whose SIGPIPE has the default disposition, which ends
    // the process; the fixture's HTTP server sets this one's to "ignore".
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            std::_Exit(PostToDroppingPeerInFull());
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
