// The answer envelope: its members, the lines an answer leaves, and the count of its
// values before it is read.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "common/Fixtures.h"
#include "common/Sessions.h"
#include "session/Envelope.h"
#include "session/Redaction.h"
#include "support/Text.h"

namespace {

using orqtest::CParsed;
using orqtest::LogCapture;
using orqtest::Parse;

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

}  // namespace
