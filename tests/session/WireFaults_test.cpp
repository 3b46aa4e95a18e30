// Answers that go wrong on the wire or as text, through the request cycle: an answer
// past a bound is not asked for again, a peer that drops the connection is retried,
// and a body that cannot be read gives -1; nothing crashes and nothing half-read
// counts. The exchange's own wire cases are in tests/transport.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "common/Fixtures.h"
#include "common/RawServer.h"
#include "common/Sessions.h"
#include "session/Redaction.h"
#include "session/RequestCycle.h"

namespace {

// A POST of `body` to `url` through the request cycle.
class BodySession : public ORQM::CSession {
public:
    BodySession(std::string urlValue, std::string bodyValue)
        : CSession(ORQM::usePost, ORQM::ManagerRef()), url(std::move(urlValue)), body(std::move(bodyValue)) {}
    bool Request(std::string& response) override { return Send(url, response, &body); }
    std::string url, body;
};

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
