#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <filesystem>

#include "common/Fixtures.h"
#include "session/orq.h"
#include "transport/Network.h"

namespace {

using orqtest::LogCapture;
using orqtest::TlsServer;

// A session that GETs or POSTs one path of the fixture server.
class CProbe : public ORQM::CSession {
public:
    CProbe(int32_t flagsValue, std::string pathValue, std::string bodyValue = std::string())
        : CSession(flagsValue), path(std::move(pathValue)), body(std::move(bodyValue)) {}
    bool Request(std::string& response) override {
        return body.empty() ? Send(BuildUrl(path.c_str()), response, nullptr)
                            : Send(BuildUrl(path.c_str()), response, &body);
    }
    std::string path, body;
};

// A session that never sends, for envelope and tree tests.
class CParsed : public ORQM::CSession {
public:
    CParsed() : CSession(0) {}
    bool Request(std::string&) override { return false; }
};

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
        EXPECT_EQ(c.expected, probe.Execute()) << c.name;
        EXPECT_EQ(c.requests, server.RequestCount()) << c.name;
        const size_t retries = c.expected == -2 ? 5 : 0;
        EXPECT_EQ(retries, log.Count("[WARN] Request failed, Try after 5 seconds")) << c.name;
        EXPECT_EQ(retries * 5000, clock.TotalSleptMs() - sleptBefore) << c.name;
    }
}

TEST(Execute, TokenRuleBeforeAnyLogin) {
    orqtest::TestClock clock;
    TlsServer server;
    server.RouteEnvelope("GET", "/t", 200, "1");
    server.UseAsService();
    LogCapture log;
    CProbe probe(ORQM::needToken, "t");
    EXPECT_EQ(0, probe.Execute());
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
    };
    for (const Case& c : cases) {
        server.RouteReply("GET", "/x", c.reply);
        server.ClearRequests();
        LogCapture log;
        CProbe probe(0, "x");
        EXPECT_EQ(c.expected, probe.Execute()) << c.name;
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

int32_t Parse(CParsed& s, const std::string& body) { return s.ParseResponse(body); }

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

TEST(Helpers, PercentEncode) {
    EXPECT_EQ("aZ09-._~", ORQM::PercentEncode("aZ09-._~"));
    EXPECT_EQ("a%26b%2F%20%3F%3D%40%25", ORQM::PercentEncode("a&b/ ?=@%"));
    EXPECT_EQ("%C3%A9", ORQM::PercentEncode("\xC3\xA9"));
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
    EXPECT_EQ(0, probe.Execute());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TraceTest, RecordsAndTheTokenField) {
    { std::ofstream create(path); }
    CProbe get(0, "g");
    EXPECT_EQ(0, get.Execute());
    CProbe post(ORQM::needToken | ORQM::usePost, "p", "{\"verifyCode\":\"1234\",\"mobile\":\"1\"}\n");
    EXPECT_EQ(0, post.Execute());
    const std::string trace = Read();
    const std::string url = server.BaseUrl() + "g";
    EXPECT_NE(std::string::npos, trace.find(AsWritten("url:" + url + "\naccessToken:unnecessary\npost:False\ndata:\r\n---- end ----\r\n")))
        << trace;
    EXPECT_NE(std::string::npos, trace.find(AsWritten("accessToken:none\npost:True\ndata:{\"verifyCode\":\"<redacted>\",\"mobile\":\"1\"}\n\r\n")))
        << trace;
    EXPECT_EQ(std::string::npos, trace.find("SECRET"));     // the answer's token is redacted
    EXPECT_EQ(std::string::npos, trace.find("1234"));
    EXPECT_EQ(0u, trace.find("---- 2"));                    // a dated header starts each record
}

}  // namespace
