// The sign-in objects against the loopback service: WeChat scan, SMS code, kept tokens.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>

#include "ORQPort.h"
#include "business/Business.h"
#include "common/LiveManager.h"
#include "session/LoginEndpoints.h"
#include "session/Redaction.h"
#include "support/Text.h"
#include "support/TextCodecs.h"

namespace {

using orqtest::Envelope;
using orqtest::Reply;
using orqtest::TlsServer;

const char kQrPath[] = "/api/buyer/passport/member/wxScanQrcode";
// The trailing * matches whatever path tail the client adds. The two poll variants differ in verb
// as well as in path: this one is routed as GET and the long one as POST, so a test can tell from
// the method which of them ran.
const char kPlainPoll[] = "/api/buyer/ease/passport/member/userWxScanLogin/*";
const char kLongPoll[] = "/api/buyer/ease/passport/member/userWxScanLoginLong/*";
const char kSmsLogin[] = "/api/buyer/ease/passport/member/sms/login";
const char kSmsSend[] = "/api/buyer/ease/passport/member/sms/send";

// Joins the texts without any JSON escaping, so it only suits tokens free of quotes, backslashes
// and control characters. Bytes beyond ASCII go in raw, which the test for tokens beyond ASCII
// relies on.
std::string Tokens(const std::string& access, const std::string& refresh) {
    return "{\"accessToken\":\"" + access + "\",\"refreshToken\":\"" + refresh + "\"}";
}

// Encodes by explicit length. The encoder breaks long output with CR LF, so a long text comes back
// as several lines.
std::string Base64(const std::string& text) {
    return ZelLib::Base64Encode(text.data(), static_cast<int32_t>(text.size()));
}

using orqtest::InstalledToken;
using orqtest::Owned;

using LoginTest = orqtest::LiveManagerTest;

// Runs every answer through both the WeChat and the SMS login, since the two must map it to the
// same result: 0 signed in, 1 not yet, -1 unreadable, -2 no body at all, otherwise the service's
// own code.
TEST_F(LoginTest, LoginResults) {
    struct Case {
        const char* name;
        Reply reply;
        int expected;
    } cases[] = {
        {"both tokens: signed in", {200, Envelope(200, Tokens("acc", "ref"))}, 0},
        {"code 200 without result: signed in with empty tokens", {200, Envelope(200, "")}, 0},
        {"null result: not yet", {200, Envelope(200, "null")}, 1},
        {"not JSON", {200, "<html>busy</html>"}, -1},
        {"no body on every attempt", {200, ""}, -2},
        {"the service's code", {200, Envelope(401, "{}")}, 401},
    };
    for (const Case& c : cases) {
        for (const bool sms : {false, true}) {
            const std::string name = std::string(c.name) + (sms ? " (SMS)" : " (WeChat)");
            orqtest::LiveLoginSlot().Install(nullptr, nullptr);
            server.RouteReply(sms ? "POST" : "GET", sms ? kSmsLogin : kPlainPoll, c.reply);
            Owned<ORQM::ILoginBusiness> login;
            if (sms) {
                // The code can only be set through the SMS interface, so the object starts in its
                // own owner. release() then gives it up, so that just one owner releases it in the
                // end.
                Owned<ORQM::ISmsLogin> s(ORQM::NewSmsLogin(orqtest::LiveState(), "138"));
                s->SetSmsCode("1234");
                login.reset(s.release());
            } else {
                login.reset(ORQM::NewWeChatLogin(orqtest::LiveState()));
            }
            EXPECT_EQ(c.expected, login->Login(false)) << name;
            if (c.expected == 0) {
                EXPECT_EQ(c.reply.body.find("acc") != std::string::npos ? "acc" : "", InstalledToken()) << name;
                // Holds for empty tokens too, because the token text encodes a whole JSON object
                // and not just the token values.
                EXPECT_NE("", std::string(login->GetLoginToken())) << name;
            } else {
                // On failure the getters must give empty strings and not null pointers;
                // EXPECT_STREQ tells the two apart.
                EXPECT_EQ("<none>", InstalledToken()) << name;
                EXPECT_STREQ("", login->GetAccessToken()) << name;
                EXPECT_STREQ("", login->GetLoginToken()) << name;
            }
        }
    }
}

TEST_F(LoginTest, TokenTextRoundTripSignsInWithoutRequest) {
    server.RouteEnvelope("GET", kPlainPoll, 200, Tokens("wx-acc", "wx-ref"));
    server.RouteEnvelope("POST", kSmsLogin, 200, Tokens("sms-acc", "sms-ref"));
    Owned<ORQM::IWeChatLogin> wechat(ORQM::NewWeChatLogin(orqtest::LiveState()));
    Owned<ORQM::ISmsLogin> sms(ORQM::NewSmsLogin(orqtest::LiveState(), "138"));
    sms->SetSmsCode("1234");
    ASSERT_EQ(0, wechat->Login(false));
    ASSERT_EQ(0, sms->Login(false));
    // Pins the exact format: accessToken before refreshToken, no spaces, and a line feed after the
    // closing brace, all inside the base64. A host may keep this text between runs, so a change of
    // format shows up here.
    EXPECT_EQ(Base64("{\"accessToken\":\"wx-acc\",\"refreshToken\":\"wx-ref\"}\n"), wechat->GetLoginToken());

    // The casts give both pointers the common base type; a braced list of two different pointer
    // types would not compile.
    for (ORQM::ILoginBusiness* source : {static_cast<ORQM::ILoginBusiness*>(wechat.get()),
                                          static_cast<ORQM::ILoginBusiness*>(sms.get())}) {
        // With slot and request list emptied, an installed token can only come from the new
        // object, and a count of 0 shows that it was read out of the text without asking the
        // service.
        orqtest::LiveLoginSlot().Install(nullptr, nullptr);
        server.ClearRequests();
        Owned<ORQM::ILoginBusiness> again(ORQM::NewAutoLogin(orqtest::LiveState(), source->GetLoginToken()));
        EXPECT_EQ(0, again->Login(false));
        EXPECT_STREQ(source->GetAccessToken(), again->GetAccessToken());
        EXPECT_STREQ(source->GetRefreshToken(), again->GetRefreshToken());
        EXPECT_STREQ(source->GetLoginToken(), again->GetLoginToken());
        EXPECT_EQ(source->GetAccessToken(), InstalledToken());
        EXPECT_EQ(0u, server.RequestCount());
    }
    // The token text is the member's secret: it reaches no log line.
    for (const std::string& line : log.Texts()) {
        EXPECT_EQ(std::string::npos, line.find(wechat->GetLoginToken())) << line;
    }
}

TEST_F(LoginTest, TokenTexts) {
    // 120 letters make the JSON 158 bytes long with its line feed, which is 212 base64 characters
    // and so well past one line of 76. The assertion below makes sure that the case really
    // contains a line break.
    const std::string longAccess(120, 'a');
    const std::string wrapped = Base64(Tokens(longAccess, "r") + "\n");
    ASSERT_NE(std::string::npos, wrapped.find("\r\n"));
    struct Case {
        const char* name;
        std::string text;
        int expected;
        // Must appear exactly once per login. The number in the failure lines tells which tokens
        // were readable as text: 0x01 for accessToken, 0x02 for refreshToken. Thus
        // {"accessToken":5,"refreshToken":"R"} gives 0x02, and an empty object gives 0x00.
        std::string logLine;
        std::string access;
    } cases[] = {
        {"CR LF every 76 characters", wrapped, 0, "autoLogin success", longAccess},
        {"names in other letter case", Base64("{\"ACCESSTOKEN\":\"A\",\"refreshtoken\":\"R\"}"), 0, "autoLogin success",
         "A"},
        {"only accessToken", Base64("{\"accessToken\":\"A\"}"), 1, "autoLogin failed 0x01", ""},
        {"refreshToken only, accessToken not text", Base64("{\"accessToken\":5,\"refreshToken\":\"R\"}"), 1,
         "autoLogin failed 0x02", ""},
        {"empty object", Base64("{}"), 1, "autoLogin failed 0x00", ""},
        {"not base64", "%%% not base64 %%%", -1, "[EROR] Invalid base64", ""},
        {"empty text", "", -1, "[EROR] Invalid base64", ""},
        {"base64 of no JSON: only the marker is logged", Base64("secret-A not json"), -1,
         std::string("[EROR] parse failed[") + ORQM::kRedactionMarker + "]", ""},
        {"JSON but no object", Base64("[\"accessToken\"]"), -1, "[EROR] Response not object", ""},
    };
    for (const Case& c : cases) {
        // A failed login leaves the earlier one installed.
        auto previous = std::make_unique<ORQM::CAutoLoginQuery>("previous", "p");
        previous->SetTokens(previous->accessToken, previous->refreshToken);
        // Taken before the move, because previous is null afterwards. Writing
        // previous->resultRoot.get() as the second argument next to std::move would depend on the
        // order in which arguments are evaluated.
        const ORQM::ResultNode* previousTree = previous->resultRoot.get();
        orqtest::LiveLoginSlot().Install(std::move(previous), previousTree);
        log.Clear();
        Owned<ORQM::ILoginBusiness> login(ORQM::NewAutoLogin(orqtest::LiveState(), c.text.c_str()));
        // Passes true where the round trip test passes false. A token text is decided locally
        // either way, as the request count after the loop confirms.
        EXPECT_EQ(c.expected, login->Login(true)) << c.name;
        EXPECT_EQ(1u, log.Count(c.logLine)) << c.name;
        EXPECT_EQ(c.access, login->GetAccessToken()) << c.name;
        EXPECT_EQ(c.expected == 0 ? c.access : "previous", InstalledToken()) << c.name;
        // The text is handed back just as it was given, even when it could not be read and even
        // with its line breaks.
        EXPECT_EQ(c.text, login->GetLoginToken()) << c.name;
        // Matters for the case that decodes but is no JSON: the parse error must show the marker
        // in place of the decoded content.
        EXPECT_FALSE(log.Contains("secret-A")) << c.name;
    }
    // Covers all cases together, since nothing in the loop clears the request list.
    EXPECT_EQ(0u, server.RequestCount());
}

// A null result means that the scan has not happened yet. The object then keeps its poll, and the
// flag given to Login only chooses a variant when a new poll is started.
TEST_F(LoginTest, PendingPollIsKeptAndReused) {
    server.RouteEnvelope("GET", kPlainPoll, 200, "null");
    server.RouteEnvelope("POST", kLongPoll, 200, Tokens("long", "r"));
    Owned<ORQM::IWeChatLogin> login(ORQM::NewWeChatLogin(orqtest::LiveState()));
    EXPECT_EQ(1, login->Login(false));
    EXPECT_EQ("<none>", InstalledToken());

    // The pending plain poll is run again although the long one is asked for.
    server.RouteEnvelope("GET", kPlainPoll, 200, Tokens("plain", "r"));
    // Both routes would now answer with tokens, so the method and the token "plain" prove which
    // poll ran. If the flag won over the pending poll, this would be a POST and the token "long".
    server.ClearRequests();
    EXPECT_EQ(0, login->Login(true));
    ASSERT_EQ(1u, server.RequestCount());
    EXPECT_EQ("GET", server.LastRequest().method);
    EXPECT_EQ("plain", InstalledToken());
    EXPECT_STREQ("plain", login->GetAccessToken());

    // Once installed, the next login starts a new poll of the variant asked for.
    server.ClearRequests();
    EXPECT_EQ(0, login->Login(true));
    EXPECT_EQ("POST", server.LastRequest().method);
    EXPECT_EQ("long", InstalledToken());
}

// Three calls but two requests: the 500 answer is not kept, so the second call asks again, and the
// third is served from the code kept by the second.
TEST_F(LoginTest, QrCodeIsCachedOnlyAfterSuccess) {
    server.RouteEnvelope("GET", kQrPath, 500, "\"no\"");
    Owned<ORQM::IWeChatLogin> login(ORQM::NewWeChatLogin(orqtest::LiveState()));
    EXPECT_STREQ("", login->GetQrCode());
    server.RouteEnvelope("GET", kQrPath, 200, "\"qr-content\"");
    EXPECT_STREQ("qr-content", login->GetQrCode());
    EXPECT_STREQ("qr-content", login->GetQrCode());
    EXPECT_EQ(2u, server.RequestCount());
}

TEST_F(LoginTest, SmsSteps) {
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/verifyCode/*", 200, "\"challenge\"");
    Owned<ORQM::ISmsLogin> login(ORQM::NewSmsLogin(orqtest::LiveState(), "138"));
    EXPECT_STREQ("challenge", login->GetVerifyCode());

    // Only code 200 means that the message was sent. Code 0 is a failure here, whereas fetching
    // the payment QR code accepts it.
    struct Case {
        int code;
        bool expected;
    } cases[] = {{200, true}, {0, false}, {500, false}};
    for (const Case& c : cases) {
        server.RouteEnvelope("POST", kSmsSend, c.code, "{}");
        EXPECT_EQ(c.expected, login->SendSms("v1")) << c.code;
    }

    // A failed login does not block the next one, which sends the current code.
    server.RouteEnvelope("POST", kSmsLogin, 401, "{}");
    login->SetSmsCode("old");
    EXPECT_EQ(401, login->Login(false));
    server.RouteEnvelope("POST", kSmsLogin, 200, Tokens("sms", "r"));
    login->SetSmsCode("new");
    // Leaves out the failed attempt, so the count and the body below belong to the second login
    // alone. The body must carry "new", which shows that the code is read when Login runs.
    server.ClearRequests();
    EXPECT_EQ(0, login->Login(false));
    ASSERT_EQ(1u, server.RequestCount());
    EXPECT_NE(std::string::npos, server.LastRequest().body.find("\"verifyCode\":\"new\""));
    EXPECT_EQ("sms", InstalledToken());
}

TEST_F(LoginTest, LatestLoginsTokenGoesOutOnEveryTokenCall) {
    server.RouteEnvelope("GET", kPlainPoll, 200, Tokens("wx", "r"));
    server.RouteEnvelope("POST", kSmsLogin, 200, Tokens("sms", "r"));
    server.RouteEnvelope("POST", "/api/buyer/trade/carts/create/trade", 200, "{\"sn\":\"S1\",\"orderSn\":\"O1\"}");
    server.RouteEnvelope("GET", "/api/buyer/payment/*", 200, "\"qr\"");
    server.RouteEnvelope("GET", "/api/buyer/order/order/*", 200, "{\"order\":{\"payStatus\":\"PAID\"}}");
    Owned<ORQM::IOrder> order(ORQM::NewOrder(orqtest::LiveState(), "sku"));
    // The order of the calls matters. PlaceOrder stores sn and orderSn from the answer;
    // GetPayQrCode needs the sn and sends nothing without it, and QueryPaid(nullptr) uses the
    // orderSn. Each round thus gives three requests.
    auto runOrderCalls = [&] {
        server.ClearRequests();
        order->PlaceOrder("", "");
        order->GetPayQrCode(true);
        order->QueryPaid(nullptr);
        return server.Requests();
    };

    // Nobody is signed in yet. The requests still go out, but without the header, and each call
    // logs one error, hence the count of 3.
    for (const auto& req : runOrderCalls()) {
        EXPECT_FALSE(req.HasHeader("accessToken")) << req.target;
    }
    EXPECT_EQ(3u, log.Count("[EROR] Invalid access token, Need login"));

    Owned<ORQM::IWeChatLogin> wechat(ORQM::NewWeChatLogin(orqtest::LiveState()));
    Owned<ORQM::ISmsLogin> sms(ORQM::NewSmsLogin(orqtest::LiveState(), "138"));
    sms->SetSmsCode("1");
    Owned<ORQM::ILoginBusiness> automatic(ORQM::NewAutoLogin(orqtest::LiveState(), Base64(Tokens("auto", "r")).c_str()));
    // The WeChat object comes first and last. Its second turn shows that an object whose login was
    // replaced can sign in again, and that the token follows the latest login and not the latest
    // created object.
    struct Step {
        ORQM::ILoginBusiness* login;
        const char* token;
    } steps[] = {{wechat.get(), "wx"}, {sms.get(), "sms"}, {automatic.get(), "auto"}, {wechat.get(), "wx"}};
    for (const Step& s : steps) {
        ASSERT_EQ(0, s.login->Login(false)) << s.token;
        const auto requests = runOrderCalls();
        // Without this count the loop below would also pass if some calls had sent nothing.
        ASSERT_EQ(3u, requests.size());
        for (const auto& req : requests) {
            EXPECT_EQ(s.token, req.Header("accessToken")) << req.target;
        }
    }
}

// A token holding a control character would break the header line of every request
// that carries it (CR, LF) or be cut short there (NUL). Such a login is not a
// successful login: it gives -1, as an unreadable answer or token text does, and the
// earlier login, this object's tokens and its token text all stay.
TEST_F(LoginTest, TokensWithControlCharactersAreRefused) {
    const char kOrderPath[] = "/api/buyer/trade/carts/create/trade";
    server.RouteEnvelope("POST", kOrderPath, 200, "{\"sn\":\"S1\",\"orderSn\":\"O1\"}");
    struct Case {
        const char* name;
        std::string access;
        std::string refresh;
    } cases[] = {
        {"CR LF in the access token injects a header", "acc\r\nX-Injected: yes", "ref"},
        {"LF alone", "acc\nX-Injected: yes", "ref"},
        {"NUL cuts the access token short", std::string("acc\0tail", 8), "ref"},
        {"another control character", "acc\x01", "ref"},
        {"DEL", "acc\x7f", "ref"},
        {"CR LF in the refresh token", "acc", "ref\r\nX-Injected: yes"},
    };
    enum class Kind { kWeChat, kSms, kTokenText };
    for (const Case& c : cases) {
        // Built through the JSON writer because Tokens() does not escape. The control characters
        // must travel as valid JSON escapes and come back on parsing; otherwise the login could
        // fail as unreadable JSON before the token check is reached.
        Json::Value tokens(Json::objectValue);
        tokens["accessToken"] = c.access;
        tokens["refreshToken"] = c.refresh;
        const std::string tokensJson = ZelLib::WriteCompactJson(tokens);
        for (const Kind kind : {Kind::kWeChat, Kind::kSms, Kind::kTokenText}) {
            const std::string name = std::string(c.name) +
                                     (kind == Kind::kWeChat ? " (WeChat)" : kind == Kind::kSms ? " (SMS)" : " (token text)");
            Owned<ORQM::ILoginBusiness> login;
            // The token that must still be installed after the refused login: the one put in
            // directly for a token text, or "good-acc" from the object's own first login.
            std::string earlier = "earlier";
            if (kind == Kind::kTokenText) {
                InstallLogin(earlier);
                login.reset(ORQM::NewAutoLogin(orqtest::LiveState(), Base64(tokensJson).c_str()));
            } else {
                // The object's own earlier login, whose tokens and text must stay.
                const char* path = kind == Kind::kSms ? kSmsLogin : kPlainPoll;
                const char* method = kind == Kind::kSms ? "POST" : "GET";
                if (kind == Kind::kSms) {
                    Owned<ORQM::ISmsLogin> sms(ORQM::NewSmsLogin(orqtest::LiveState(), "138"));
                    sms->SetSmsCode("1234");
                    login.reset(sms.release());
                } else {
                    login.reset(ORQM::NewWeChatLogin(orqtest::LiveState()));
                }
                // The same route answers twice: first with good tokens, so that the object has
                // something to lose, then with the broken ones for the login under test.
                server.RouteEnvelope(method, path, 200, Tokens("good-acc", "good-ref"));
                ASSERT_EQ(0, login->Login(false)) << name;
                earlier = "good-acc";
                server.RouteEnvelope(method, path, 200, tokensJson);
            }
            // Copied into strings, so that the comparison after the next Login does not depend on
            // how long the returned pointers stay valid.
            const std::string accessBefore = login->GetAccessToken();
            const std::string refreshBefore = login->GetRefreshToken();
            const std::string textBefore = login->GetLoginToken();
            log.Clear();
            EXPECT_EQ(-1, login->Login(false)) << name;
            EXPECT_EQ(1u, log.Count("[EROR] Token holds a control character")) << name;
            EXPECT_EQ(accessBefore, login->GetAccessToken()) << name;
            EXPECT_EQ(refreshBefore, login->GetRefreshToken()) << name;
            EXPECT_EQ(textBefore, login->GetLoginToken()) << name;
            EXPECT_EQ(earlier, InstalledToken()) << name;

            // What goes out on the wire: the earlier token and nothing else.
            server.ClearRequests();
            // A new order object takes its token from the installed login, so this checks the
            // header really sent and not just the slot.
            Owned<ORQM::IOrder> order(ORQM::NewOrder(orqtest::LiveState(), "sku"));
            order->PlaceOrder("", "");
            ASSERT_EQ(1u, server.RequestCount()) << name;
            EXPECT_EQ(earlier, server.LastRequest().Header("accessToken")) << name;
            EXPECT_FALSE(server.LastRequest().HasHeader("X-Injected")) << name;
        }
    }
}

// The token text is JSON as the compact writer writes it: a token that is not ASCII
// goes in as \u escapes. Texts kept from earlier runs, which held such a token as raw
// bytes, are still read, to the same tokens, and are handed back as they came.
TEST_F(LoginTest, TokenTextsWithTokensBeyondAscii) {
    const std::string access = "acc-\xC3\xA9", refresh = "ref-\xE4\xBD\xA0";
    server.RouteEnvelope("POST", kSmsLogin, 200, Tokens(access, refresh));
    Owned<ORQM::ISmsLogin> sms(ORQM::NewSmsLogin(orqtest::LiveState(), "138"));
    sms->SetSmsCode("1234");
    ASSERT_EQ(0, sms->Login(false));
    const std::string written = sms->GetLoginToken();
    EXPECT_EQ(Base64("{\"accessToken\":\"acc-\\u00e9\",\"refreshToken\":\"ref-\\u4f60\"}\n"), written);

    const std::string kept = Base64(Tokens(access, refresh) + "\n");  // raw bytes, as kept before
    // The two texts differ as base64 but decode to the same tokens. Comparing GetLoginToken with
    // the given text shows that a raw one is not rewritten in the escaped form.
    for (const std::string& text : {written, kept}) {
        orqtest::LiveLoginSlot().Install(nullptr, nullptr);
        Owned<ORQM::ILoginBusiness> again(ORQM::NewAutoLogin(orqtest::LiveState(), text.c_str()));
        EXPECT_EQ(0, again->Login(false)) << text;
        EXPECT_EQ(access, again->GetAccessToken()) << text;
        EXPECT_EQ(refresh, again->GetRefreshToken()) << text;
        EXPECT_EQ(text, again->GetLoginToken());
        EXPECT_EQ(access, InstalledToken()) << text;
    }
}

}  // namespace
