// The request cycle: results of its attempts, its failure lines, the bounds on one
// answer, the failures it does not try again, and the bodies it sends.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "common/Sessions.h"
#include "session/LoginEndpoints.h"
#include "session/QueryEndpoints.h"
#include "session/RequestCycle.h"
#include "transport/Network.h"

namespace {

using orqtest::LogCapture;
using orqtest::TlsServer;
using orqtest::CProbe;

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

// ---- Request bodies ---------------------------------------------------------------
// The cycle sends the bodies its endpoints write; three endpoints stand for them all.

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
