// The trace file: a record for each request and each answer, secrets redacted.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/Fixtures.h"
#include "common/Sessions.h"
#include "session/LoginEndpoints.h"
#include "session/Redaction.h"
#include "support/platform/Platform.h"

namespace {

using orqtest::CProbe;
using orqtest::TlsServer;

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

}  // namespace
