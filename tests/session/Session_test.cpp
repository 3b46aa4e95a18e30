// The request cycle: envelopes, attempts, request bodies, the result tree, the service
// URL setting and the trace.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "common/Sessions.h"
#include "common/SmallStack.h"
#include "session/LoginEndpoints.h"
#include "session/QueryEndpoints.h"
#include "session/Redaction.h"
#include "session/RequestCycle.h"
#include "support/Text.h"
#include "transport/Network.h"

namespace {

using orqtest::LogCapture;
using orqtest::TlsServer;

// A session that GETs or POSTs one path of the fixture server.
class CProbe : public ORQM::CSession {
public:
    CProbe(int32_t flagsValue, std::string pathValue, std::string bodyValue = std::string())
        : CSession(flagsValue, ORQM::ManagerRef()), path(std::move(pathValue)), body(std::move(bodyValue)) {}
    bool Request(std::string& response) override {
        return body.empty() ? Send(BuildUrl(path.c_str()), response, nullptr)
                            : Send(BuildUrl(path.c_str()), response, &body);
    }
    std::string path, body;
};

// A session that never sends, for envelope and tree tests.
using CParsed = orqtest::UnsentSession;

TEST(Execute, ResultsOfTheRequestCycle) {
    orqtest::TestClock clock;
    TlsServer server;
    server.UseAsService();
    struct Case {
        const char* name;
        orqtest::Reply reply;
        int32_t expected;
        size_t requests;
    } cases[] = {
        {"code 200", {200, orqtest::Envelope(200, "1")}, 0, 1},
        {"code 0 counts as success", {200, orqtest::Envelope(0, "1")}, 0, 1},
        {"code 401 is not retried", {200, orqtest::Envelope(401, "")}, 401, 1},
        {"HTTP 500 with an envelope body", {500, orqtest::Envelope(500, "")}, 500, 1},
        {"HTML page", {200, "<html>error</html>", "text/html"}, -1, 1},
        {"array", {200, "[1,2]"}, -1, 1},
        {"empty object", {200, "{}"}, -1, 1},
        {"no code", {200, "{\"success\":true,\"message\":\"m\"}"}, -1, 1},
        {"empty body: five attempts", {200, ""}, -2, 5},
    };
    for (const Case& c : cases) {
        server.RouteReply("GET", "/x", c.reply);
        server.ClearRequests();
        LogCapture log;
        const uint64_t sleptBefore = clock.TotalSleptMs();
        CProbe probe(0, "x");
        EXPECT_EQ(c.expected, ORQM::HostResult(probe.Execute())) << c.name;
        EXPECT_EQ(c.requests, server.RequestCount()) << c.name;
        const size_t retries = c.expected == -2 ? 5 : 0;
        EXPECT_EQ(retries, log.Count("[WARN] Request failed, Try after 5 seconds")) << c.name;
        EXPECT_EQ(retries * 5000, clock.TotalSleptMs() - sleptBefore) << c.name;
    }
}

// The default log shows warnings only: a cycle that gives up leaves one warning line
// with the service's host and port and the last attempt's cause, besides the
// per-attempt lines, which stay as they are.
TEST(Execute, AFailedCycleNamesTheServiceAndTheCause) {
    orqtest::TestClock clock;
    TlsServer good;
    TlsServer selfSigned(TlsServer::Cert::kSelfSigned);
    TlsServer wrongHost(TlsServer::Cert::kWrongHost);
    good.RouteReply("GET", "/empty", {200, ""});
    good.RouteReply("GET", "/huge", {200, std::string(ORQM::kAnswerBodyLimit + 1, ' ')});
    auto line = [](int port, int attempts, const std::string& cause) {
        return "[WARN] Request to localhost:" + std::to_string(port) + " failed after " + std::to_string(attempts) +
               (attempts == 1 ? " attempt: " : " attempts: ") + cause;
    };
    struct Case {
        const char* name;
        std::string service;
        const char* path;
        size_t retryLines;
        std::string expected;
    } cases[] = {
        {"nothing listens", "https://localhost:1/", "x", 5, line(1, 5, "connection refused or unreachable")},
        {"CA not trusted", selfSigned.BaseUrl(), "x", 5,
         line(selfSigned.Port(), 5, "certificate not trusted (self-signed certificate)")},
        {"certificate for another host", wrongHost.BaseUrl(), "x", 5, line(wrongHost.Port(), 5, "host name mismatch")},
        {"empty answers", good.BaseUrl(), "empty", 5, line(good.Port(), 5, "an empty answer (HTTP status 200)")},
        {"answer over the body limit", good.BaseUrl(), "huge", 0,
         line(good.Port(), 1,
              "answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) + " bytes")},
    };
    for (const Case& c : cases) {
        orqtest::SetEnv("ORQ_SERVICE_URL", c.service.c_str());
        LogCapture log;
        CProbe probe(0, c.path);
        probe.Execute();
        EXPECT_EQ(c.retryLines, log.Count("[WARN] Request failed, Try after 5 seconds")) << c.name;
        EXPECT_EQ(1u, log.Count(c.expected)) << c.name;
        EXPECT_EQ(1u, log.CountContaining("[WARN] Request to ")) << c.name;
        for (const auto& record : log.Records()) {
            if (record.text == c.expected) {
                EXPECT_EQ(ZelLib::kLogWarn, record.level) << c.name;
            }
        }
    }
    // An answer, even one with an error code, is no failed cycle.
    good.RouteEnvelope("GET", "/x", 500, "");
    good.UseAsService();
    LogCapture log;
    CProbe probe(0, "x");
    probe.Execute();
    EXPECT_EQ(0u, log.CountContaining("[WARN] Request to ")) << log.Texts().size();
}

TEST(Execute, TokenRuleBeforeAnyLogin) {
    orqtest::TestClock clock;
    TlsServer server;
    server.RouteEnvelope("GET", "/t", 200, "1");
    server.UseAsService();
    LogCapture log;
    CProbe probe(ORQM::needToken, "t");
    EXPECT_EQ(0, ORQM::HostResult(probe.Execute()));
    EXPECT_FALSE(server.LastRequest().HasHeader("accessToken"));
    EXPECT_EQ(1u, log.Count("[EROR] Invalid access token, Need login"));
}

// `text` as a gzip stream of stored (not compressed) deflate blocks: a valid
// gzip body that an inflating client would turn back into `text`.
std::string Gzipped(const std::string& text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    auto le = [](std::string& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    size_t at = 0;
    do {
        const size_t n = std::min<size_t>(65535, text.size() - at);
        out += static_cast<char>(at + n == text.size() ? 1 : 0);
        le(out, static_cast<uint32_t>(n), 2);
        le(out, static_cast<uint32_t>(~n & 0xFFFF), 2);
        out.append(text, at, n);
        at += n;
    } while (at < text.size());
    le(out, crc, 4);
    le(out, static_cast<uint32_t>(text.size()), 4);
    return out;
}

// `count` small numbers as a JSON array.
std::string NumberList(size_t count) {
    std::string list = "[";
    for (size_t i = 0; i < count; ++i) {
        if (i) list += ',';
        list += static_cast<char>('0' + i % 10);
    }
    return list + "]";
}

// An envelope of exactly `bytes` bytes (spaces before the closing brace).
std::string EnvelopeOfSize(size_t bytes) {
    std::string text = orqtest::Envelope(200, "1");
    text.insert(text.size() - 1, std::string(bytes - text.size(), ' '));
    return text;
}

// An envelope of about `bytes` bytes whose result is runs of lists nested as deep as
// the reader allows: two bytes a value.
std::string NestedListsOfSize(size_t bytes) {
    const size_t depth = ORQM::kJsonDepthLimit - 3;
    const std::string run = std::string(depth, '[') + std::string(depth, ']');
    std::string lists = "[" + run;
    while (lists.size() + run.size() + 64 < bytes) lists += "," + run;
    return orqtest::Envelope(200, lists + "]");
}

// What one answer may cost is bounded: past a limit the answer is unreadable (-1),
// not retried, and one error line names the limit. A compressed answer is not
// inflated, since the module never asks for one.
TEST(Execute, AnswersPastALimitAreUnreadable) {
    orqtest::TestClock clock;
    TlsServer server;
    server.UseAsService();
    const std::string bodyLine =
        "[EROR] Answer body over the limit of " + std::to_string(ORQM::kAnswerBodyLimit) + " bytes";
    const std::string nodeLine =
        "[EROR] Result over the limit of " + std::to_string(ORQM::kResultNodeLimit) + " nodes";
    const std::string valueLine =
        "[EROR] Answer over the limit of " + std::to_string(ORQM::kAnswerValueLimit) + " values";
    const std::string envelope = orqtest::Envelope(200, "1");
    struct Case {
        const char* name;
        orqtest::Reply reply;
        int32_t expected;
        std::string errorLine;  // the one error line expected, or empty for none
    } cases[] = {
        {"gzip body not inflated", {200, Gzipped(envelope), "application/json", {{"Content-Encoding", "gzip"}}}, -1,
         ""},
        {"body at the limit", {200, EnvelopeOfSize(ORQM::kAnswerBodyLimit)}, 0, ""},
        {"body one byte over the limit", {200, EnvelopeOfSize(ORQM::kAnswerBodyLimit + 1)}, -1, bodyLine},
        {"result at the node limit", {200, orqtest::Envelope(200, NumberList(ORQM::kResultNodeLimit - 1))}, 0, ""},
        {"result one node over the limit", {200, orqtest::Envelope(200, NumberList(ORQM::kResultNodeLimit))}, -1,
         nodeLine},
        {"nested lists at the body limit, read whole (over 80 bytes a body byte)",
         {200, NestedListsOfSize(ORQM::kAnswerBodyLimit - 100)}, -1, valueLine},
    };
    for (const Case& c : cases) {
        server.RouteReply("GET", "/x", c.reply);
        server.ClearRequests();
        LogCapture log;
        CProbe probe(0, "x");
        EXPECT_EQ(c.expected, ORQM::HostResult(probe.Execute())) << c.name;
        EXPECT_EQ(1u, server.RequestCount()) << c.name;
        EXPECT_EQ(0u, log.Count("[WARN] Request failed, Try after 5 seconds")) << c.name;
        if (!c.errorLine.empty()) {
            EXPECT_EQ(1u, log.Count(c.errorLine)) << c.name;
            size_t errors = 0;
            for (const auto& record : log.Records()) errors += record.level == ZelLib::kLogError;
            EXPECT_EQ(1u, errors) << c.name;
        }
        if (c.expected == -1) {
            EXPECT_EQ(nullptr, probe.resultRoot) << c.name;
        }
    }
}

// A failure that cannot change from one attempt to the next ends the cycle at its
// first attempt, with its own error line once, no pause and nothing sent.
class FailsTheSameEachTime : public orqtest::LiveManagerTest {};

// A CProbe of the live manager: its URL and its login.
class LiveProbe : public ORQM::CSession {
public:
    LiveProbe(int32_t flagsValue, std::string pathValue)
        : CSession(flagsValue, orqtest::LiveState()), path(std::move(pathValue)) {}
    bool Request(std::string& response) override { return Send(BuildUrl(path.c_str()), response, nullptr); }
    std::string path;
};

TEST_F(FailsTheSameEachTime, EndsTheCycleAtOnce) {
    struct Case {
        const char* name;
        int32_t flags;
        std::string path;
        std::string token;  // installed as the login's when not empty
        std::string line;   // the one line that says why
    } cases[] = {
        {"a URL component past 259 units", 0, std::string(260, 'k'), "", "[EROR] CrackUrl failed ["},
        {"a token that would break its header line", ORQM::needToken, "x", "t\r\nX-Injected: yes",
         "failed: a header would break its line"},
    };
    for (const Case& c : cases) {
        if (!c.token.empty()) InstallLogin(c.token);
        server.ClearRequests();
        log.Clear();
        const size_t sleepsBefore = clock.Sleeps();
        LiveProbe probe(c.flags, c.path);
        EXPECT_EQ(-2, ORQM::HostResult(probe.Execute())) << c.name;
        EXPECT_EQ(0u, server.RequestCount()) << c.name;
        EXPECT_EQ(1u, log.CountContaining(c.line)) << c.name;
        EXPECT_EQ(0u, log.Count("[WARN] Request failed, Try after 5 seconds")) << c.name;
        EXPECT_EQ(1u, log.CountContaining("failed after 1 attempt: ")) << c.name;
        EXPECT_EQ(sleepsBefore, clock.Sleeps()) << c.name;
    }
}

int32_t Parse(CParsed& s, const std::string& body) { return ORQM::HostResult(s.ParseResponse(body)); }

TEST(Envelope, Rules) {
    struct Case {
        const char* name;
        std::string body;
        int32_t expected;
        int32_t resultCode;
        const char* warning;  // a line that must appear, or null
        bool asserts;
    } cases[] = {
        {"status with error and path", R"({"status":500,"error":"x","path":"/p"})", 500, 500, "[WARN] Response error 500", false},
        {"Code capitalised", R"({"Code":200,"success":true})", 0, 200, nullptr, false},
        {"success missing at 200", R"({"code":200})", 0, 200, nullptr, true},
        {"unknown member", R"({"code":200,"success":true,"zzz":1})", 0, 200, "[WARN] Unknown key zzz", true},
        {"repeated in other case: the later in byte order wins", R"({"code":200,"CODE":201,"success":true})", 0, 200, nullptr, true},
        {"200.0 counts as 200", R"({"code":200.0,"success":true})", 0, 200, nullptr, false},
        {"code as text cannot convert", R"({"code":"200","message":"m"})", -1, 0, "[WARN] Invalid response 0x0002", true},
        {"code beyond 32 bits", R"({"code":99999999999,"success":true})", -1, 0, "[WARN] Invalid response 0x0001", true},
        {"success as object cannot convert", R"({"code":200,"success":{}})", 0, 200, nullptr, true},
        {"empty object", "{}", -1, 0, "[WARN] Invalid response 0x0000", true},
        {"not JSON", "nope", -1, 0, "[EROR] parse failed[nope]", true},
    };
    for (const Case& c : cases) {
        CParsed s;
        LogCapture log;
        orqtest::AssertCounter asserts;
        EXPECT_EQ(c.expected, Parse(s, c.body)) << c.name;
        EXPECT_EQ(c.resultCode, s.resultCode) << c.name;
        if (c.warning) {
            EXPECT_EQ(1u, log.Count(c.warning)) << c.name;
        }
        EXPECT_EQ(c.asserts, asserts.Failed() > 0) << c.name;
        EXPECT_EQ(0u, log.CountContaining("Unknown key error") + log.CountContaining("Unknown key path")) << c.name;
    }
}

// Texts of the service and of the host reach a log line escaped (line ends and other
// control characters visible, valid UTF-8 kept) and cut to a bounded length.
TEST(Envelope, OutsideTextsEnterTheLogEscapedAndBounded) {
    const std::string page(64 * 1024, 'x');
    struct Case {
        const char* fault;
        std::string body;
        const char* path;  // looked up after the answer, or null
        std::string line;  // exactly one line with this text
    } cases[] = {
        {"a key's line feed splits the line", R"({"code":200,"success":true,"a\u000ab":1})", nullptr,
         "[WARN] Unknown key a\\nb"},
        {"a key's control characters and invalid UTF-8 pass raw",
         "{\"code\":200,\"success\":true,\"\\u0001\xC3\xA9\\u007f\":1}", nullptr, "[WARN] Unknown key \\x01\xC3\xA9\\x7F"},
        {"a page's line ends split the line", "<html>\r\n<p>down</p>\n</html>", nullptr,
         "[EROR] parse failed[<html>\\r\\n<p>down</p>\\n</html>]"},
        {"a body that is not UTF-8 passes raw", "\xFF\xFE<\t>", nullptr, "[EROR] parse failed[\\xFF\\xFE<\\t>]"},
        {"a long page fills the line", page, nullptr,
         "[EROR] parse failed[" + std::string(512, 'x') + "...(65536 bytes)]"},
        {"the host's path splits the line", orqtest::Envelope(200, "{}"), "result/a\nb",
         "[WARN] Path [result/a\\nb] not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        CParsed s;
        LogCapture log;
        Parse(s, c.body);
        if (c.path) s.FindText(c.path);
        EXPECT_EQ(1u, log.Count(c.line));
        for (const ZelLib::LogRecord& r : log.Records()) {
            for (unsigned char ch : r.text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << r.text;
            EXPECT_LE(r.text.size(), 600u);
        }
    }
}

// An answer full of unknown members costs a few lines, not two per member: the first
// ones are named, one line counts the rest, and the answer is still read.
TEST(Envelope, UnknownMembersOfOneAnswerCostABoundedNumberOfLines) {
    struct Case {
        int unknown;
        size_t named;
        const char* rest;  // the counting line, or null when every one is named
    } cases[] = {
        {3, 3, nullptr},
        {ORQM::kMemberLinesMax, ORQM::kMemberLinesMax, nullptr},
        {ORQM::kMemberLinesMax + 1, ORQM::kMemberLinesMax, "[WARN] 1 more unknown or unreadable members"},
        {20000, ORQM::kMemberLinesMax, "[WARN] 19990 more unknown or unreadable members"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unknown);
        std::string body = R"({"code":200,"success":true,"result":"r")";
        for (int i = 0; i < c.unknown; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
        body += "}";
        CParsed s;
        LogCapture log;
        EXPECT_EQ(0, Parse(s, body));
        EXPECT_EQ("r", s.FindText("result"));
        EXPECT_EQ(c.named, log.CountContaining("[WARN] Unknown key k"));
        EXPECT_EQ(c.rest ? 1u : 0u, log.CountContaining("more unknown or unreadable members"));
        if (c.rest) {
            EXPECT_EQ(1u, log.Count(c.rest));
        }
        EXPECT_LE(log.Records().size(), 2 * c.named + 2);
    }
}

// The values of an answer are counted before it is read, as the tree counts them:
// names, and brackets, quotes and commas inside texts, do not count.
TEST(Envelope, ValuesAreCountedBeforeTheAnswerIsRead) {
    struct Case {
        const char* fault;
        std::string json;
        size_t values;
    } cases[] = {
        {"an empty object is not one value", "{}", 1},
        {"member names count as values", R"({"code":200,"success":true})", 3},
        {"scalars of each kind are lost", R"([1,-2.5e3,true,false,null,"t"])", 7},
        {"brackets and commas in a text count", R"(["[{,:}]"])", 2},
        {"an escaped quote ends the text", R"(["a\"[[[", "b\\"])", 3},
        {"blanks split a number", "[ 1 ,\t2\r\n]", 3},
        {"nesting is not counted", "[[[[]]],[]]", 5},
        {"a name with a colon inside counts", R"({"a:b":{"c":[]}})", 3},
        {"a quote in a block comment hides values", R"([/*"*/1,2,3,4,5/*"*/])", 6},
        {"a quote in a line comment hides values", "[1,// \"\n2,3,4 // \"\r]", 5},
        {"a bracket in a comment is counted", "[/*[*/1 // {\n]", 2},
        {"an unclosed comment ends what is read", "[1,2/*\"3,4", 3},
        {"a text after a colon is a value, a name is not", R"({"a":"b","c":{"d":/**/"e"}})", 4},
        {"a name after a comment is still a name", R"({"a":1/**/"b":2})", 3},
        {"the token after a member's comment is dropped", R"({"a":1/**/]"b":[1,2,3]})", 6},
        {"a NUL after a member's comment is dropped", std::string("{\"a\":1//\n\0\"b\":[1,2]}", 20), 5},
        {"a repeated name builds both values", R"({"a":[1],"a":[2]})", 5},
        {"what follows the first value is not read", R"({"a":1} [1,2,3])", 2},
        {"a byte order mark is not a value", "\xEF\xBB\xBF[1]", 2},
        {"a NUL ends what is read", std::string("[1,2\0,3,4]", 10), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(c.values, ORQM::CountJsonValues(c.json, 1000)) << c.json;
        EXPECT_GT(ORQM::CountJsonValues(c.json, c.values - 1), c.values - 1) << c.json;
    }
    // At the limit the answer is read; one value more and it is unreadable, with one
    // line, before the reader costs anything.
    const std::string answer = orqtest::Envelope(200, "[1,2,3]");
    const uint32_t values = static_cast<uint32_t>(ORQM::CountJsonValues(answer, 1000));
    EXPECT_EQ(5u + 4u, values) << "the envelope, its code, message, success and timestamp, the result and its three: " << answer;
    struct Limit {
        uint32_t limit;
        int32_t expected;
    } limits[] = {{values, 0}, {values - 1, -1}};
    for (const Limit& l : limits) {
        CParsed s;
        s.answerValueLimit = l.limit;
        LogCapture log;
        EXPECT_EQ(l.expected, Parse(s, answer)) << l.limit;
        EXPECT_EQ(l.expected == 0 ? 0u : 1u,
                  log.Count("[EROR] Answer over the limit of " + std::to_string(l.limit) + " values"));
    }
    // Values between two comments holding a quote each are counted as the reader
    // builds them.
    CParsed s;
    s.answerValueLimit = values + 10;
    LogCapture log;
    std::string hidden = "[/*\"*/0";
    for (int i = 0; i < 20; ++i) hidden += ",1";
    EXPECT_EQ(-1, Parse(s, orqtest::Envelope(200, hidden + "/*\"*/]")));
    EXPECT_EQ(1u, log.Count("[EROR] Answer over the limit of " + std::to_string(values + 10) + " values"));
}

// A code other than 200 comes with the service's own words in one warning line,
// made safe for a log: bounded, control bytes escaped, secrets redacted.
TEST(Envelope, AnErrorCodeIsLoggedWithTheServicesMessage) {
    auto envelope = [](int code, const std::string& message) {
        Json::Value v;
        v["code"] = code;
        v["success"] = code == 200;
        v["message"] = message;
        return ZelLib::WriteCompactJson(v);
    };
    const std::string lead = "[WARN] The service answered code ";
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // the line, or empty for none
    } cases[] = {
        {"plain words", envelope(400, "sms code wrong"), lead + "400: sms code wrong"},
        {"not found", envelope(404, "no such sku"), lead + "404: no such sku"},
        {"line breaks cannot forge a line", envelope(400, "bad\n[EROR] forged"), lead + "400: bad\\n[EROR] forged"},
        {"a long message is cut", envelope(500, std::string(600, 'm')), lead + "500: " + std::string(512, 'm') + "...(600 bytes)"},
        {"a secret in the message is redacted", envelope(400, R"({"accessToken":"tok-123"})"),
         lead + "400: {\"accessToken\":\"" + ORQM::kRedactionMarker + "\"}"},
        {"no message", R"({"code":403,"success":false})", lead + "403: (no message)"},
        {"code 200", envelope(200, "ok"), ""},
        {"code 0, which calls read as done", envelope(0, "ok"), ""},
    };
    for (const Case& c : cases) {
        CParsed s;
        LogCapture log;
        Parse(s, c.body);
        if (c.expected.empty()) {
            EXPECT_EQ(0u, log.CountContaining(lead)) << c.name;
        } else {
            EXPECT_EQ(1u, log.Count(c.expected)) << c.name;
            EXPECT_EQ(1u, log.CountContaining(lead)) << c.name;
        }
        EXPECT_EQ(0u, log.CountContaining("tok-123")) << c.name;
    }
}

TEST(Envelope, ErrorWithResultReplacesTheTreeAndFailuresKeepTheCode) {
    CParsed s;
    EXPECT_EQ(0, Parse(s, orqtest::Envelope(200, "\"first\"")));
    EXPECT_EQ(500, Parse(s, orqtest::Envelope(500, "\"second\"")));
    EXPECT_EQ("second", s.FindText("result"));
    EXPECT_EQ(-1, Parse(s, "{\"result\":\"third\"}"));  // no code: tree replaced, code kept
    EXPECT_EQ(500, s.resultCode);
    EXPECT_EQ("third", s.FindText("result"));
    EXPECT_EQ(-1, Parse(s, "[]"));
    EXPECT_EQ("third", s.FindText("result"));
}

TEST(ResultTree, NodeKinds) {
    struct Case {
        const char* result;
        uint8_t kind;
    } cases[] = {
        {"5.0", ORQM::kindInt},          {"2147483648", ORQM::kindInt64}, {"-2147483648", ORQM::kindInt},
        {"1.5", ORQM::kindReal},         {"null", ORQM::kindNull},        {"[]", ORQM::kindBranch},
        {"18446744073709551615", ORQM::kindReal},  // unsigned beyond int64
        {"true", ORQM::kindBool},        {"\"t\"", ORQM::kindText},       {"{}", ORQM::kindBranch},
    };
    for (const Case& c : cases) {
        CParsed s;
        ASSERT_EQ(0, Parse(s, orqtest::Envelope(200, c.result))) << c.result;
        ORQM::ResultNode* node = s.FindNode("result");
        ASSERT_NE(nullptr, node) << c.result;
        EXPECT_EQ(c.kind, node->kind) << c.result;
        EXPECT_STREQ("result", node->name);
    }
    CParsed s;
    Parse(s, orqtest::Envelope(200, "{\"i\":5.0,\"b\":2147483648,\"r\":1.5,\"t\":\"a\\u0000b\"}"));
    EXPECT_EQ(5, s.FindNode("result/i")->intValue);
    EXPECT_EQ(2147483648LL, s.FindNode("result/b")->int64Value);
    EXPECT_DOUBLE_EQ(1.5, s.FindNode("result/r")->realValue);
    EXPECT_EQ(std::string("a\0b", 3), s.FindText("result/t"));  // the length governs
}

TEST(ResultTree, DeepNestingDoesNotCrash) {
    for (int depth : {2000, 100000}) {
        std::string body = "{\"code\":200,\"success\":true,\"result\":" + std::string(depth, '[') +
                           std::string(depth, ']') + "}";
        CParsed s;
        LogCapture log;
        // Deeper than the reader's nesting limit: an answer that cannot be read.
        EXPECT_EQ(-1, Parse(s, body)) << depth;
        EXPECT_EQ(nullptr, s.resultRoot);
    }
}

// The stated depth is the reader's: the envelope's own level counts, so a result
// may hold one level fewer.
TEST(ResultTree, NestingUpToTheStatedDepthIsRead) {
    struct Case {
        size_t levels;  // of the whole text
        int32_t expected;
    } cases[] = {{ORQM::kJsonDepthLimit, 0}, {ORQM::kJsonDepthLimit + 1, -1}};
    for (const Case& c : cases) {
        const size_t arrays = c.levels - 1;
        CParsed s;
        LogCapture log;
        EXPECT_EQ(c.expected, Parse(s, orqtest::Envelope(200, std::string(arrays, '[') + std::string(arrays, ']'))))
            << c.levels;
    }
}

// Answers at and past the depth bound, read on a thread of 128 KiB as a host's pool
// may give it: at the bound the reader needs its stack, past it the answer is refused
// before the reader enters it.
TEST(ResultTree, DeepAnswersAreReadOnASmallStack) {
    const size_t bound = ORQM::kJsonDepthLimit;
    const auto lists = [](size_t levels) {  // of the whole text
        return orqtest::Envelope(200, std::string(levels - 1, '[') + std::string(levels - 1, ']'));
    };
    const auto objects = [](size_t levels) {
        std::string s;
        for (size_t i = 1; i < levels - 1; ++i) s += "{\"a\":";
        return orqtest::Envelope(200, s + "1" + std::string(levels - 2, '}'));
    };
    struct Case {
        const char* name;
        std::string body;
        int32_t expected;
    } cases[] = {
        {"lists at the bound", lists(bound), 0},
        {"objects at the bound", objects(bound), 0},
        {"lists one past the bound", lists(bound + 1), -1},
        {"objects one past the bound", objects(bound + 1), -1},
        {"lists far past the bound", lists(100000), -1},
    };
    for (const Case& c : cases) {
        int32_t result = 1;
        size_t used = 0;
        ASSERT_TRUE(orqtest::RunOnSmallStack(128 * 1024, [&] {
            CParsed s;
            LogCapture log;
            result = Parse(s, c.body);
        }, &used)) << c.name;
        EXPECT_EQ(c.expected, result) << c.name;
        std::printf("%s: %zu bytes of stack\n", c.name, used);
    }
}

TEST(ResultTree, Paths) {
    CParsed s;
    LogCapture log;
    EXPECT_EQ(nullptr, s.FindNode("result"));  // no tree: none, and no log
    EXPECT_EQ(0u, log.Records().size());
    Parse(s, orqtest::Envelope(200, R"([{"name":"a"},{"name":"b","Deep":{"x":1}}])"));
    EXPECT_EQ("b", s.FindText("result/[1]/name"));
    EXPECT_EQ("b", s.FindText("RESULT/[1]/NAME"));
    EXPECT_EQ(s.FindNode("result"), s.FindNode("result/"));
    EXPECT_EQ(1, s.FindNode("result/[1]/deep/X")->intValue);
    EXPECT_EQ(2u, s.FindNode("result")->childCount);
    log.Clear();
    EXPECT_EQ(nullptr, s.FindNode("result/[2]"));
    EXPECT_EQ(nullptr, s.FindNode("result/[01]"));  // not a name any element has
    EXPECT_EQ(nullptr, s.FindNode("result/[0]/name/more"));
    EXPECT_EQ(1u, log.Count("[WARN] Path [result/[2]] not found"));
    EXPECT_EQ(3u, log.CountContaining("not found"));
    CParsed empty;
    Parse(empty, orqtest::Envelope(200, "[]"));
    EXPECT_EQ(0u, empty.FindNode("result")->childCount);
    EXPECT_EQ(nullptr, empty.FindNode("result/[0]"));
}

// A member name holding a NUL is one no path can name: it must not be found under the
// part before the NUL, where it would pass for another member (an access token).
TEST(ResultTree, NamesHoldingANulAreNoOtherName) {
    CParsed s;
    Parse(s, orqtest::Envelope(200, R"({"accessToken\u0000x":"forged","name":"kept"})"));
    EXPECT_EQ(nullptr, s.FindNode("result/accessToken"));
    EXPECT_EQ("kept", s.FindText("result/name"));
    EXPECT_EQ(1u, s.FindNode("result")->childCount);
    CParsed top;
    Parse(top, R"({"code":200,"result\u0000x":{"accessToken":"forged"},"success":true})");
    EXPECT_EQ(nullptr, top.FindNode("result"));
}

TEST(Helpers, PercentEncode) {
    EXPECT_EQ("aZ09-._~", ZelLib::PercentEncode("aZ09-._~"));
    EXPECT_EQ("a%26b%2F%20%3F%3D%40%25", ZelLib::PercentEncode("a&b/ ?=@%"));
    EXPECT_EQ("%C3%A9", ZelLib::PercentEncode("\xC3\xA9"));
}

TEST(Helpers, RedactSecrets) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"accessToken":"T","x":"y"})", R"({"accessToken":"<redacted>","x":"y"})"},
        {R"({"a":{"AccessToken":"T"},"b":[{"refreshtoken":"R"}]})",
         R"({"a":{"AccessToken":"<redacted>"},"b":[{"refreshtoken":"<redacted>"}]})"},
        {R"({"verifyCode" : 1234, "m":"accessToken"})", R"({"verifyCode" : "<redacted>", "m":"accessToken"})"},
        {R"({"\u0061ccessToken":"T"})", R"({"\u0061ccessToken":"<redacted>"})"},
        {R"({"accessToken":{"nested":"T"}})", R"({"accessToken":"<redacted>"})"},
        {"not json at all", "not json at all"},
        // The reader ends a line comment at a lone CR: what follows is a member.
        {"{ //\r\"accessToken\":\"T\"}", "{ //\r\"accessToken\":\"<redacted>\"}"},
        {"{ //\r\n\"refreshToken\":\"R\"}", "{ //\r\n\"refreshToken\":\"<redacted>\"}"},
        // After a comment that follows a member's value, the reader takes any one token
        // as the separator: here "/" with the quote after it, which opens no string.
        {R"({"a":1 /**/ /" "accessToken":"T"})", R"({"a":1 /**/ /" "accessToken":"<redacted>"})"},
        // ... a bracket, which closes nothing: the secret object goes on past it ...
        {R"({"accessToken":{"x":1 /**/ ] "y":"T"}})", R"({"accessToken":"<redacted>"})"},
        {R"({"accessToken":{"x":1 /**/ [ "y":"T"},"b":2})", R"({"accessToken":"<redacted>","b":2})"},
        // ... and a string it never decodes, so "\u" with no digits ends at its quote.
        {R"({"a":1 /**/ "\u" "accessToken":"T"})", R"({"a":1 /**/ "\u" "accessToken":"<redacted>"})"},
        // Names are decoded as the reader decodes them: "\n" is a line feed, no letter.
        {R"({"accessToke\n":"kept","x":1})", R"({"accessToke\n":"kept","x":1})"},
        // Every value of a repeated name, of any kind, is the secret's.
        {R"({"accessToken":"T","accessToken":"U","verifyCode":-,"refreshToken":+5})",
         R"({"accessToken":"<redacted>","accessToken":"<redacted>","verifyCode":"<redacted>","refreshToken":"<redacted>"})"},
        // Text the reader does not take (a log line's first bytes) keeps what could be read.
        {R"({"a":1 /**/ /" "accessToken":"T","b":")", R"({"a":1 /**/ /" "accessToken":"<redacted>","b":")"},
        {R"({"accessToken":{"x":"T)", R"({"accessToken":"<redacted>")"},
        {R"("accessToken":"T")", R"("accessToken":"<redacted>")"},
        // The result tree keeps a name up to its first NUL byte, so this is a token.
        {R"({"accessToken\u0000x":"T","verifyCode\u0000":1})",
         R"({"accessToken\u0000x":"<redacted>","verifyCode\u0000":"<redacted>"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, ORQM::RedactSecrets(c.in)) << c.in;
}

// What a record's text becomes in the file: Windows writes each line feed of a
// text-mode file as CR LF.
std::string AsWritten(const std::string& text) {
#if defined(_WIN32)
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = ZelLib::platform::TraceFilePath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::remove(path.c_str());
        server.RouteEnvelope("GET", "/g", 200, "{\"accessToken\":\"SECRET\"}");
        server.RouteEnvelope("POST", "/p", 200, "1");
        server.UseAsService();
    }
    void TearDown() override { std::remove(path.c_str()); }
    std::string Read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    orqtest::TestClock clock;
    TlsServer server;
    std::string path;
};

TEST_F(TraceTest, AbsentFileIsNeverCreated) {
    CProbe probe(0, "g");
    EXPECT_EQ(0, ORQM::HostResult(probe.Execute()));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TraceTest, RecordsAndTheTokenField) {
    { std::ofstream create(path); }
    CProbe get(0, "g");
    EXPECT_EQ(0, ORQM::HostResult(get.Execute()));
    CProbe post(ORQM::needToken | ORQM::usePost, "p", "{\"verifyCode\":\"1234\",\"mobile\":\"1\"}\n");
    EXPECT_EQ(0, ORQM::HostResult(post.Execute()));
    const std::string trace = Read();
    const std::string url = server.BaseUrl() + "g";
    EXPECT_NE(std::string::npos, trace.find(AsWritten("url:" + url + "\naccessToken:unnecessary\npost:False\ndata:\r\n---- end ----\r\n")))
        << trace;
    EXPECT_NE(std::string::npos, trace.find(AsWritten("accessToken:none\npost:True\ndata:{\"verifyCode\":\"<redacted>\",\"mobile\":\"1\"}\n\r\n")))
        << trace;
    EXPECT_EQ(std::string::npos, trace.find("SECRET"));     // the answer's token is redacted
    EXPECT_EQ(std::string::npos, trace.find("1234"));
    EXPECT_EQ(0u, trace.find("---- 2"));                    // a dated header starts each record
    // Each answer's record follows the record of the request that brought it.
    const size_t positions[] = {trace.find(AsWritten("url:" + url + "\n")),
                                trace.find("\"result\":{\"accessToken\":\"<redacted>\"}"),
                                trace.find(AsWritten("accessToken:none\n")), trace.find("\"result\":1,")};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_NE(std::string::npos, positions[i]) << i << ": " << trace;
        if (i > 0) {
            EXPECT_LT(positions[i - 1], positions[i]) << i << ": " << trace;
        }
    }
}

// Login answers in forms the reader takes: the module reads each token, and the
// trace holds none of them.
TEST_F(TraceTest, SecretsAreRedactedWhereverTheModuleFindsThem) {
    struct Case {
        const char* name;
        std::string result;
        const char* path;  // where the module reads the secret
    } cases[] = {
        {"a separator after a comment that opens no string",
         R"({"a":1 /**/ /" "accessToken":"SECRET"})", "result/accessToken"},
        {"a separator after a comment that closes nothing",
         R"({"refreshToken":{"x":1 /**/ ] "y":"SECRET"}})", "result/refreshToken/y"},
        // Read by no path (the tree leaves such a name out), and still redacted.
        {"a name that goes on past a NUL", R"({"accessToken\u0000x":"SECRET"})", nullptr},
    };
    for (const Case& c : cases) {
        std::remove(path.c_str());
        { std::ofstream create(path); }
        server.RouteEnvelope("GET", "/h", 200, c.result);
        CProbe probe(0, "h");
        EXPECT_EQ(0, ORQM::HostResult(probe.Execute())) << c.name;
        if (c.path) {
            EXPECT_EQ("SECRET", probe.FindText(c.path)) << c.name;
        }
        const std::string trace = Read();
        EXPECT_EQ(std::string::npos, trace.find("SECRET")) << c.name << ": " << trace;
        EXPECT_NE(std::string::npos, trace.find(ORQM::kRedactionMarker)) << c.name;
    }
}

// The SMS verification challenge is the code the member's next request sends as
// verifyCode: it is kept out of the answer's record as it is out of the request's,
// while the module still reads it.
TEST_F(TraceTest, TheVerificationChallengeIsRedactedInBothRecords) {
    { std::ofstream create(path); }
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/verifyCode/*", 200, "\"CH6042\"");
    server.RouteEnvelope("POST", "/api/buyer/ease/passport/member/sms/send", 200, "true");
    ORQM::CSmsVerify verify{ORQM::ManagerRef()};
    EXPECT_EQ(0, ORQM::HostResult(verify.Execute()));
    const std::string challenge = verify.FindText("result");
    EXPECT_EQ("CH6042", challenge);
    ORQM::CSmsSender sender(ORQM::ManagerRef(), "13800138000", challenge);
    EXPECT_EQ(0, ORQM::HostResult(sender.Execute()));
    ASSERT_EQ(2u, server.RequestCount());
    EXPECT_NE(std::string::npos, server.LastRequest().body.find("CH6042"));  // the service gets it
    const std::string trace = Read();
    EXPECT_EQ(std::string::npos, trace.find("CH6042")) << trace;
    EXPECT_NE(std::string::npos, trace.find("\"result\":\"<redacted>\"")) << trace;
    EXPECT_NE(std::string::npos, trace.find("\"verifyCode\":\"<redacted>\"")) << trace;
    // Other answers keep their result in the record.
    CProbe other(0, "p");
    other.flags = ORQM::usePost;
    EXPECT_EQ(0, ORQM::HostResult(other.Execute()));
    EXPECT_NE(std::string::npos, Read().find("\"result\":1,")) << Read();
}

// ---- The service URL ---------------------------------------------------------------

// A plain HTTP listener on loopback that records whatever reaches it.
class PlainListener {
public:
    PlainListener() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                seen_.push_back(req.target + " accessToken=" + req.get_header_value("accessToken"));
            }
            res.set_content(orqtest::Envelope(200, "{}"), "application/json");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bound and listening already: a connection made before the loop starts waits
        // in the backlog, so only stop() needs the loop running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(server_.is_running());
    }
    ~PlainListener() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::vector<std::string> Seen() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

using ServiceUrlTest = orqtest::LiveManagerTest;

// The URL is checked once, when the manager starts; a later change of the setting
// must not send the member's token anywhere else, least of all in clear.
TEST_F(ServiceUrlTest, ManagerKeepsTheUrlItStartedWith) {
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, "{}");
    server.RouteEnvelope("POST", "/api/common/point/save", 200, "1");
    InstallLogin("member-token");
    ORQM::CCustomInfo madeBefore(orqtest::LiveState());  // a session made before the setting changes
    PlainListener plain;
    TlsServer other;
    other.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, "{}");
    other.RouteEnvelope("POST", "/api/common/point/save", 200, "1");
    struct Case {
        const char* name;
        std::string url;
        std::function<size_t()> reached;
    } cases[] = {
        {"http URL of a plain listener", plain.Url(), [&] { return plain.Seen().size(); }},
        {"https URL of another service", other.BaseUrl(), [&] { return other.RequestCount(); }},
    };
    for (const Case& c : cases) {
        orqtest::SetEnv("ORQ_SERVICE_URL", c.url.c_str());
        server.ClearRequests();
        // A member call made after the change, one made before, and the worker's send.
        orqtest::Owned<ORQM::IDataAgent> info(manager->QueryMemberInfo(0));
        EXPECT_NE(nullptr, info) << c.name;
        EXPECT_EQ(0, ORQM::HostResult(madeBefore.Execute())) << c.name;
        orqtest::Owned<ORQM::IEvtCommit> commit(manager->CreateEvtCommit());
        for (int i = 0; i < 10; ++i) {
            commit->SetValue("n", std::to_string(i).c_str());
            commit->Commit(0);
        }
        EXPECT_TRUE(server.WaitForRequests(3, std::chrono::seconds(10))) << c.name;
        EXPECT_EQ(0u, c.reached()) << c.name << ": " << ::testing::PrintToString(plain.Seen());
        size_t withToken = 0;
        for (const auto& r : server.Requests()) withToken += r.Header("accessToken") == "member-token";
        EXPECT_EQ(2u, withToken) << c.name;
    }
    server.UseAsService();
}

// Without a manager there is no URL kept from a start: the setting is checked at
// each use, and one that is not https sends nothing.
TEST(ServiceUrl, WithoutManagerAnUnusableSettingSendsNothing) {
    orqtest::TestClock clock;
    PlainListener plain;
    orqtest::SetEnv("ORQ_SERVICE_URL", plain.Url().c_str());
    LogCapture log;
    CProbe probe(0, "x");
    EXPECT_EQ(-2, ORQM::HostResult(probe.Execute()));
    EXPECT_TRUE(plain.Seen().empty());
    EXPECT_EQ(5u, log.Count("[EROR] Invalid service URL setting: ORQ_SERVICE_URL must start with https://"));
}

// ---- Request bodies ---------------------------------------------------------------

// UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t point = 0, least = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, point = c & 0x1Fu, least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, point = c & 0x0Fu, least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, point = c & 0x07u, least = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            point = (point << 6) | (d & 0x3Fu);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Strict JSON: UTF-8 text, the reader's strict mode, and every string it holds
// (names too) decodes to UTF-8 again (no lone surrogate escapes).
bool StringsAreUtf8(const Json::Value& value) {
    if (value.isString()) return IsUtf8(value.asString());
    if (value.isObject()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!IsUtf8(it.name()) || !StringsAreUtf8(*it)) return false;
        }
    } else if (value.isArray()) {
        for (const Json::Value& item : value) {
            if (!StringsAreUtf8(item)) return false;
        }
    }
    return true;
}

bool ReadStrictJson(const std::string& text, Json::Value& root) {
    if (!IsUtf8(text)) return false;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors) && StringsAreUtf8(root);
}

using RequestBodyTest = orqtest::LiveManagerTest;

// Texts from the host are bytes in whatever code page it used; what goes out is JSON
// all the same, and valid UTF-8 comes back out of it unchanged.
TEST_F(RequestBodyTest, HostTextsGoOutAsValidJson) {
    server.RouteEnvelope("POST", "/api/buyer/*", 200, "\"ok\"");
    struct Case {
        const char* name;
        std::string text;
        bool validUtf8;
    } cases[] = {
        {"GBK bytes", "\xC4\xE3\xBA\xC3 138", false},
        {"a lone continuation byte", "a\x80z", false},
        {"a sequence cut short at the end", "a\xE4\xB8", false},
        {"bytes no UTF-8 uses", "\xFF\xFE\xC0\x80", false},
        {"a lead byte before a quote", "\xE4\"x", false},
        {"valid UTF-8 Chinese", "\xE4\xBD\xA0\xE5\xA5\xBD", true},
        {"beyond the basic plane", "\xF0\x9F\x98\x80", true},
        {"control characters", std::string("a\x01\x1F\t\r\nb\x7F", 8) + std::string(1, '\0') + "z", true},
        {"quote and backslash", "\"\\/", true},
    };
    for (const Case& c : cases) {
        struct Body {
            const char* endpoint;
            std::unique_ptr<ORQM::CSession> session;
            std::function<Json::Value(const Json::Value&)> pick;
        } bodies[] = {
            {"SMS send: mobile", std::make_unique<ORQM::CSmsSender>(orqtest::LiveState(), c.text, "v"),
             [](const Json::Value& v) { return v["mobile"]; }},
            {"coupons: id", std::make_unique<ORQM::CCoupons>(orqtest::LiveState(), c.text),
             [](const Json::Value& v) { return v["couponIds"][0]; }},
            {"hash store: key A", std::make_unique<ORQM::CHashStore>(orqtest::LiveState(), ORQM::FieldMap{{c.text, "b"}}),
             [](const Json::Value& v) { return v[0]["hashKeyA"]; }},
        };
        for (Body& b : bodies) {
            const std::string name = std::string(c.name) + ", " + b.endpoint;
            const std::string body = Run(*b.session).body;
            Json::Value root;
            if (!ReadStrictJson(body, root)) {
                ADD_FAILURE() << name << ": not strict JSON: " << ::testing::PrintToString(body);
                continue;
            }
            EXPECT_EQ('\n', body.back()) << name;
            const Json::Value value = b.pick(root);
            EXPECT_TRUE(value.isString()) << name;
            if (c.validUtf8) {
                EXPECT_EQ(c.text, value.asString()) << name;
            }
        }
    }
}

}  // namespace
