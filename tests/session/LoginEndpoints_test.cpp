// The login sessions against the loopback server.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ORQPort.h"
#include "common/LiveManager.h"
#include "device/DeviceIdentity.h"
#include "session/AnsweringService.h"
#include "session/LoginEndpoints.h"

namespace {

using orqtest::RecordedRequest;
using orqtest::TlsServer;

// A live manager for `appName` against a loopback service that answers every other
// request with success. A login is installed first, so an endpoint that wrongly
// carried the access token would show it.
class LoginEndpointsTest : public orqtest::AnsweringServiceTest {
protected:
    LoginEndpointsTest() : AnsweringServiceTest("/api/buyer/*", "\"ok\"", "\"ok\"") {}
    void SetUp() override {}  // each test starts the manager for its own name
    void Start(const char* appName) {
        AnswerEverything();
        LiveManagerTest::Start(appName);
        InstallLogin("member-token");
        key = ORQM::CurrentDeviceKey();
    }

    std::string key;
};

TEST_F(LoginEndpointsTest, RequestsOnTheWire) {
    Start("app");
    // The table is filled after Start because the expected strings contain key, which is empty
    // until then. The sessions come from factories, so one is built, sent and dropped per row.
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ORQM::CSession>()> make;
        const char* method;
        std::string target;
        std::string body;
    } cases[] = {
        {"QR code", [] { return std::make_unique<ORQM::CWeChatLogin>(orqtest::LiveState()); }, "GET",
         "/api/buyer/passport/member/wxScanQrcode?sceneStr=app@" + key, ""},
        {"long poll: POST with an empty body", [] { return std::make_unique<ORQM::CWeChatResult>(orqtest::LiveState()); }, "POST",
         "/api/buyer/ease/passport/member/userWxScanLoginLong/app@" + key, ""},
        {"plain poll: GET", [] { return std::make_unique<ORQM::CWeChatQuery>(orqtest::LiveState()); }, "GET",
         "/api/buyer/ease/passport/member/userWxScanLogin/app@" + key, ""},
        {"verification challenge", [] { return std::make_unique<ORQM::CSmsVerify>(orqtest::LiveState()); }, "GET",
         "/api/buyer/ease/passport/member/verifyCode/" + key, ""},
        {"SMS send: members in byte order",
         [] { return std::make_unique<ORQM::CSmsSender>(orqtest::LiveState(), "13800 & /x", "v\xC3\xA9"); }, "POST",
         "/api/buyer/ease/passport/member/sms/send",
         "{\"mobile\":\"13800 & /x\",\"uniqueKey\":\"" + key + "\",\"verifyCode\":\"v\\u00e9\"}\n"},
        {"SMS login: members in byte order", [] { return std::make_unique<ORQM::CSmsQuery>(orqtest::LiveState(), "138", "4321"); },
         "POST", "/api/buyer/ease/passport/member/sms/login",
         "{\"deviceNo\":\"" + key + "\",\"goodsId\":\"app\",\"mobile\":\"138\",\"verifyCode\":\"4321\"}\n"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ORQM::CSession> session = c.make();
        const RecordedRequest req = Run(*session);
        EXPECT_EQ(c.method, req.method) << c.name;
        EXPECT_EQ(c.target, req.target) << c.name;
        EXPECT_EQ(c.body, req.body) << c.name;
        EXPECT_FALSE(req.HasHeader("accessToken")) << c.name;
        if (req.method == "POST") {
            EXPECT_EQ("application/json", req.Header("Content-Type")) << c.name;
        }
    }
}

TEST_F(LoginEndpointsTest, AppNameIsPercentEncodedInTheUrlAndPlainInTheBody) {
    Start("a&b/c d\xC3\xA9");
    // Worked through, & becomes %26, / becomes %2F, the space %20 and the bytes C3 A9 become
    // %C3%A9. The @ between name and key stays as it is, so it still separates the two.
    const std::string scene = "a%26b%2Fc%20d%C3%A9@" + key;
    ORQM::CWeChatLogin qr(orqtest::LiveState());
    EXPECT_EQ("/api/buyer/passport/member/wxScanQrcode?sceneStr=" + scene, Run(qr).target);
    ORQM::CWeChatResult longPoll(orqtest::LiveState());
    EXPECT_EQ("/api/buyer/ease/passport/member/userWxScanLoginLong/" + scene, Run(longPoll).target);
    ORQM::CWeChatQuery plainPoll(orqtest::LiveState());
    EXPECT_EQ("/api/buyer/ease/passport/member/userWxScanLogin/" + scene, Run(plainPoll).target);
    ORQM::CSmsQuery sms(orqtest::LiveState(), "1", "2");
    // In the body the name is JSON text: the compact writer escapes what is not ASCII.
    EXPECT_NE(std::string::npos, Run(sms).body.find("\"goodsId\":\"a&b/c d\\u00e9\""));
}

TEST(CAutoLoginQuery, ReadsLikeALoginAnswerAndIsNeverSent) {
    ORQM::CAutoLoginQuery session("acc", "ref");
    session.SetTokens(session.accessToken, session.refreshToken);
    EXPECT_EQ("acc", session.FindText("result/accessToken"));
    // The node is stored as refreshToken, as checked below, so finding it in upper case shows that
    // path names match without regard to case.
    EXPECT_EQ("ref", session.FindText("result/REFRESHTOKEN"));
    // The root holds a single "result" branch with the two token nodes under it. The ASSERT lines
    // stop the test before a missing child could be dereferenced.
    ASSERT_NE(nullptr, session.resultRoot);
    ASSERT_EQ(1u, session.resultRoot->childCount);
    const ORQM::ResultNode* result = session.resultRoot->children[0];
    ASSERT_EQ(2u, result->childCount);
    EXPECT_STREQ("accessToken", result->children[0]->name);
    EXPECT_STREQ("refreshToken", result->children[1]->name);
    EXPECT_EQ(0, session.resultCode);

    // Counting starts here, so the one failed assert belongs to Request, which refuses with false.
    orqtest::AssertCounter asserts;
    std::string response;
    EXPECT_FALSE(session.Request(response));
    EXPECT_EQ(1u, asserts.Failed());
}

TEST(SmsSessions, EmptyInputsAreReported) {
    orqtest::AssertCounter asserts;
    ORQM::CSmsSender sender(orqtest::LiveState(), "", "");
    ORQM::CSmsQuery query(orqtest::LiveState(), "138", "");
    // Two reports come from the sender, whose number and code are both empty, and one from the
    // query, where only the code is.
    EXPECT_EQ(3u, asserts.Failed());
}

}  // namespace
