// The development service over real TLS on loopback: the envelope errors a host
// meets on bad input, the login flows' checks, and the certificates it keeps.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "../../tools/common/QueryText.h"
#include "DevPki.h"
#include "DevService.h"
#include "ToolsFixtures.h"

namespace {

using orqtest::ParseJson;

// An empty indentation makes JsonCpp write everything on one line without blanks. The limits test
// relies on this when it adds up the sizes of events.
std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, v);
}

// GoogleTest builds a new fixture for each test, so each one talks to its own service object and
// the tests can reuse device and coupon names. Call does the request and checks the form of the
// envelope, Code reduces it to its code, and SmsLogin chains several calls to get a token for the
// tests that need a member.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.Started()) << service_.Error(); }

    // The envelope of one call; `token` goes into the "accessToken" header when given.
    Json::Value Call(const std::string& method, const std::string& path, const std::string& body = "",
                     const char* token = nullptr) {
        auto res = service_.Request(method, path, body, token ? token : "");
        // The failure is recorded here, and the null value lets the caller go on: reading "code"
        // from it gives 0, which matches no expected code.
        if (!res) {
            ADD_FAILURE() << method << " " << path << ": no answer";
            return Json::Value();
        }
        Json::Value envelope = ParseJson(res->body);
        EXPECT_TRUE(envelope.isObject()) << res->body;
        // Every answer, failures included, is a whole envelope.
        for (const char* member : {"success", "message", "code", "timestamp"}) {
            EXPECT_TRUE(envelope.isMember(member)) << member << " missing in " << res->body;
        }
        // Ties the two members together in both directions: success with another code fails, and
        // so does code 200 without success.
        EXPECT_EQ(envelope["success"].asBool(), envelope["code"].asInt() == 200) << res->body;
        return envelope;
    }
    int Code(const std::string& method, const std::string& path, const std::string& body = "",
             const char* token = nullptr) {
        // This is the code inside the envelope, not the HTTP status of the response.
        return Call(method, path, body, token)["code"].asInt();
    }

    // Signs a member in by SMS and gives the access token.
    std::string SmsLogin(const std::string& mobile) {
        // The device name is derived from the number, so two members signed in by one test do not
        // share a challenge.
        const std::string device = "dev-" + mobile;
        const std::string challenge = Call("GET", "/api/buyer/ease/passport/member/verifyCode/" + device)["result"].asString();
        Json::Value send;
        send["mobile"] = mobile;
        // Must be the device the challenge was fetched for, since the challenge is asked for by
        // that name in the path.
        send["uniqueKey"] = device;
        send["verifyCode"] = challenge;
        // EXPECT and not ASSERT, because the fatal macros return without a value and so do not
        // compile in a function that returns a string.
        EXPECT_EQ(Code("POST", "/api/buyer/ease/passport/member/sms/send", Compact(send)), 200);
        // The development endpoint hands out the code that was sent to this number, so the login
        // needs no real message. It has to be read after the send call, which creates it.
        const std::string code = Call("GET", "/dev/sms?mobile=" + mobile)["result"]["code"].asString();
        Json::Value login;
        login["deviceNo"] = device;
        login["goodsId"] = "orq-demo";
        login["mobile"] = mobile;
        login["verifyCode"] = code;
        return Call("POST", "/api/buyer/ease/passport/member/sms/login", Compact(login))["result"]["accessToken"].asString();
    }

    orqtest::CServiceUnderTest service_;
};

TEST_F(DevServiceTest, BadInputGetsTheServiceErrorEnvelope) {
    // The rows that need a member carry a valid token, so that they fail for the fault they name
    // and not with 401.
    const std::string token = SmsLogin("13900000001");
    struct Case {
        const char* fault;
        const char* method;
        std::string path;
        std::string body;
        bool withToken;
        int code;
    } cases[] = {
        {"truncated JSON crashes or passes", "POST", "/api/buyer/trade/carts/create/trade", "{\"skuId\":", true, 400},
        {"a body of the wrong type is accepted", "POST", "/api/buyer/filehash/kgg/save", "{\"hashKeyA\":\"a\"}", false, 400},
        {"a pair without key B is stored", "POST", "/api/buyer/filehash/kgg/save", "[{\"hashKeyA\":\"a\"}]", false, 400},
        {"events that are not objects are stored", "POST", "/api/common/point/save", "[1,2]", false, 400},
        {"trailing garbage after the body is ignored", "POST", "/api/common/point/save", "[] x", false, 400},
        {"coupon ids that are not a list are accepted", "POST", "/api/buyer/promotion/coupon/receive/coupons",
         "{\"couponIds\":\"CPN-5OFF\"}", true, 400},
        {"a non-numeric page breaks the list", "GET", "/api/buyer/order/order?pageNumber=x&pageSize=20&orderSn=&goodsId=",
         "", true, 400},
        {"an unknown sku makes an order", "POST", "/api/buyer/trade/carts/create/trade", "{\"skuId\":\"nope\"}", true, 404},
        {"an unknown order has a detail", "GET", "/api/buyer/order/order/O-none", "", true, 404},
        {"an unknown trade gets a QR code", "GET", "/api/buyer/payment/cashier/pay/ALIPAY/NATIVE?orderType=TRADE&sn=T-none",
         "", true, 404},
        {"an unknown coupon is claimed", "POST", "/api/buyer/promotion/coupon/receive/coupons",
         "{\"couponIds\":[\"CPN-5OFF\",\"nope\"]}", true, 404},
        {"an unknown application has a product", "GET", "/api/buyer/goods/goods/get/no-such-app", "", false, 404},
        {"an unknown path answers something else", "GET", "/api/buyer/nothing/here", "", false, 404},
        {"a hash lookup without key A answers", "GET", "/api/buyer/filehash/kgg/hashkeys?hashKeyA=", "", false, 400},
    };
    for (const Case& c : cases) {
        // A non-fatal check, so one wrong row does not hide the others. The message says what
        // would be broken if the row failed.
        EXPECT_EQ(Code(c.method, c.path, c.body, c.withToken ? token.c_str() : nullptr), c.code) << c.fault;
    }
    // The failed claim above named one unknown coupon and so claimed none.
    EXPECT_EQ(Call("GET", "/api/buyer/promotion/coupon/getCoupons?pageNumber=1&pageSize=20", "", token.c_str())
                  ["result"]["total"].asInt(), 0);
}

TEST_F(DevServiceTest, EveryTokenEndpointAnswers401WithoutAKnownToken) {
    // The trade T1 and the order O1 were not created by this test. An answer of 401 instead of 404
    // therefore shows that the token is checked before the record is looked up.
    const struct {
        const char* method;
        const char* path;
        const char* body;
    } endpoints[] = {
        {"POST", "/api/buyer/trade/carts/create/trade", "{\"skuId\":\"sku-month\"}"},
        {"GET", "/api/buyer/payment/cashier/pay/ALIPAY/NATIVE?orderType=TRADE&sn=T1", ""},
        {"GET", "/api/buyer/payment/cashier/pay/WECHAT/NATIVE?orderType=TRADE&sn=T1", ""},
        {"GET", "/api/buyer/order/order?pageNumber=1&pageSize=20&orderSn=&goodsId=orq-demo", ""},
        {"GET", "/api/buyer/order/order/O1", ""},
        {"POST", "/api/buyer/promotion/coupon/receive/coupons", "{\"couponIds\":[\"CPN-5OFF\"]}"},
        {"GET", "/api/buyer/promotion/coupon/getCoupons?pageNumber=1&pageSize=20", ""},
        {"GET", "/api/buyer/ease/passport/member/info", ""},
    };
    for (const auto& e : endpoints) {
        // The two calls take different ways through the service: the first has no token at all,
        // the second has one that was not issued.
        EXPECT_EQ(Code(e.method, e.path, e.body, nullptr), 401) << "no token: " << e.path;
        EXPECT_EQ(Code(e.method, e.path, e.body, "not-a-token"), 401) << "unknown token: " << e.path;
    }
}

TEST_F(DevServiceTest, SmsLoginChecksTheChallengeAndTheCode) {
    const std::string challengePath = "/api/buyer/ease/passport/member/verifyCode/dev1";
    const std::string challenge = Call("GET", challengePath)["result"].asString();
    ASSERT_FALSE(challenge.empty());
    // Sends an answer for the fixed device dev1, so that successive calls work on the same
    // challenge until a new one is fetched.
    auto send = [&](const std::string& answer) {
        return Code("POST", "/api/buyer/ease/passport/member/sms/send",
                    "{\"mobile\":\"13900000002\",\"uniqueKey\":\"dev1\",\"verifyCode\":\"" + answer + "\"}");
    };
    // A wrong answer spends the challenge: guessing needs a new challenge each time.
    EXPECT_EQ(send(challenge + "9"), 400);
    // The right answer is refused here only because the wrong one before it used up the challenge.
    // Swapping the two calls would make the test fail.
    EXPECT_EQ(send(challenge), 400);
    // Asking again under the same device name gives a new challenge, and answering that one at
    // once succeeds.
    EXPECT_EQ(send(Call("GET", challengePath)["result"].asString()), 200);
    const std::string code = Call("GET", "/dev/sms?mobile=13900000002")["result"]["code"].asString();
    ASSERT_EQ(code.size(), 6u);

    auto login = [&](const std::string& smsCode) {
        return Call("POST", "/api/buyer/ease/passport/member/sms/login",
                    "{\"deviceNo\":\"dev1\",\"goodsId\":\"orq-demo\",\"mobile\":\"13900000002\",\"verifyCode\":\"" +
                        smsCode + "\"}");
    };
    // The code can be any six characters, so the wrong guess is chosen to differ from it. A fixed
    // guess of 000000 would sign in whenever the service happened to draw that code.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // One wrong guess must leave the code usable, as the successful login that follows shows. The
    // limit on guesses has its own test.
    EXPECT_EQ(login(wrong)["code"].asInt(), 400);
    Json::Value ok = login(code);
    ASSERT_EQ(ok["code"].asInt(), 200);
    const std::string token = ok["result"]["accessToken"].asString();
    EXPECT_FALSE(token.empty());
    EXPECT_FALSE(ok["result"]["refreshToken"].asString().empty());
    // The code was spent by the login.
    EXPECT_EQ(login(code)["code"].asInt(), 400);
    // The token is used once more to show that it leads back to the number that signed in.
    EXPECT_EQ(Call("GET", "/api/buyer/ease/passport/member/info", "", token.c_str())["result"]["mobile"].asString(),
              "13900000002");
}

TEST_F(DevServiceTest, SmsCodeIsDroppedAfterFiveWrongTries) {
    const std::string challenge = Call("GET", "/api/buyer/ease/passport/member/verifyCode/dev2")["result"].asString();
    ASSERT_EQ(Code("POST", "/api/buyer/ease/passport/member/sms/send",
                   "{\"mobile\":\"13900000003\",\"uniqueKey\":\"dev2\",\"verifyCode\":\"" + challenge + "\"}"),
              200);
    const std::string code = Call("GET", "/dev/sms?mobile=13900000003")["result"]["code"].asString();
    const std::string wrong = code == "000000" ? "111111" : "000000";
    // Left open after the last quote, so each attempt adds its code and the closing characters.
    const std::string body = "{\"deviceNo\":\"dev2\",\"goodsId\":\"orq-demo\",\"mobile\":\"13900000003\",\"verifyCode\":\"";
    // The loop uses up the five tries. Each must already be refused as a wrong code, and the call
    // after it then shows that the right code no longer helps.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Code("POST", "/api/buyer/ease/passport/member/sms/login", body + wrong + "\"}"), 400);
    EXPECT_EQ(Code("POST", "/api/buyer/ease/passport/member/sms/login", body + code + "\"}"), 400)
        << "the right code still works after five guesses";
}

TEST_F(DevServiceTest, WeChatPollIsNullUntilTheSceneIsConfirmed) {
    // An application id, an @ and 32 hexadecimal digits. The same text is used in the path of the
    // poll, in the query of the QR call and in the body of the confirmation.
    const std::string scene = "orq-demo@0123456789abcdef0123456789abcdef";
    const std::string poll = "/api/buyer/ease/passport/member/userWxScanLogin/" + scene;
    EXPECT_EQ(Code("GET", poll), 404) << "a scene without QR code is pending";
    // The part up to and including the @ has nine characters, so substr(9) gives the digits after
    // it. The @ is written as %40 in the query, and the service must decode it to find the scene
    // under the plain name used by the poll.
    Json::Value qr = Call("GET", "/api/buyer/passport/member/wxScanQrcode?sceneStr=orq-demo%40" + scene.substr(9));
    ASSERT_TRUE(qr["result"].isString());
    Json::Value pending = Call("GET", poll);
    EXPECT_EQ(pending["code"].asInt(), 200);
    // Asking for the member first matters, because JsonCpp also gives null for a member that is
    // absent, and a missing result would then pass as a pending one.
    EXPECT_TRUE(pending.isMember("result") && pending["result"].isNull());

    // A long poll that is confirmed while it waits answers with the tokens.
    Json::Value longAnswer;
    // The thread writes longAnswer and the test reads it after join, so the variable needs no
    // lock. Nothing here waits for the poll to reach the service before the confirmation goes out,
    // so the tokens have to come in either order.
    std::thread poller([&] {
        longAnswer = Call("POST", "/api/buyer/ease/passport/member/userWxScanLoginLong/" + scene);
    });
    // This must stay an EXPECT. A fatal check would leave the function while poller is still
    // joinable, and destroying such a thread ends the whole program.
    EXPECT_EQ(Code("POST", "/dev/wechat/confirm", "{\"scene\":\"" + scene + "\"}"), 200);
    poller.join();
    ASSERT_EQ(longAnswer["code"].asInt(), 200);
    const std::string token = longAnswer["result"]["accessToken"].asString();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Call("GET", "/api/buyer/ease/passport/member/info", "", token.c_str())["result"]["loginType"].asString(),
              "WECHAT");
    // Handing out the tokens removed the scene, so the same poll that answered with a null result
    // before is now unknown, as it was before the QR call.
    EXPECT_EQ(Code("GET", poll), 404) << "one scan signs in once";
}

TEST_F(DevServiceTest, OrdersPayCouponsAndListsBelongToTheirMember) {
    const std::string token = SmsLogin("13900000004");
    // The second member places no order and serves to show that the first one's orders stay
    // hidden.
    const std::string other = SmsLogin("13900000005");
    ASSERT_EQ(Code("POST", "/api/buyer/promotion/coupon/receive/coupons", "{\"couponIds\":[\"CPN-5OFF\"]}",
                   token.c_str()),
              200);
    EXPECT_EQ(Code("POST", "/api/buyer/promotion/coupon/receive/coupons", "{\"couponIds\":[\"CPN-5OFF\"]}",
                   token.c_str()),
              400)
        << "a coupon is claimed twice";
    const std::string trade = "/api/buyer/trade/carts/create/trade";
    Json::Value placed = Call("POST", trade, "{\"couponId\":\"CPN-5OFF\",\"skuId\":\"sku-month\"}", token.c_str());
    ASSERT_EQ(placed["code"].asInt(), 200);
    // 4.9 has no exact binary form, so the comparison allows the last few bits to differ.
    EXPECT_DOUBLE_EQ(placed["result"]["flowPrice"].asDouble(), 4.9);
    // The coupon is spent when the order is placed, not when it is paid: the order is still unpaid
    // at this point, and the same coupon is already refused.
    EXPECT_EQ(Code("POST", trade, "{\"couponId\":\"CPN-5OFF\",\"skuId\":\"sku-month\"}", token.c_str()), 400)
        << "a used coupon takes money off again";
    const std::string sn = placed["result"]["sn"].asString();
    const std::string orderSn = placed["result"]["orderSn"].asString();
    // These two, placed without a coupon, bring the member to three orders, the total that the
    // list rows below count on.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Code("POST", trade, "{\"skuId\":\"sku-year\"}", token.c_str()), 200);

    const std::string detail = "/api/buyer/order/order/" + orderSn;
    // Another member gets the same 404 as for an order that does not exist, so the answer does not
    // reveal that there is one.
    EXPECT_EQ(Code("GET", detail, "", other.c_str()), 404) << "another member reads the order";
    EXPECT_EQ(Call("GET", detail, "", token.c_str())["result"]["order"]["payStatus"].asString(), "UNPAID");
    // The cashier is asked by the number of the trade, while the detail and the payment below use
    // the number of the order. Both come from the same answer and must not be exchanged.
    const std::string cashier = "/api/buyer/payment/cashier/pay/WECHAT/NATIVE?orderType=TRADE&clientType=PC&sn=" + sn;
    EXPECT_TRUE(Call("GET", cashier, "", token.c_str())["result"].isString());
    // Marks the order as paid without a token, in place of a real payment. The checks before and
    // after it need this order of calls.
    EXPECT_EQ(Code("POST", "/dev/orders/pay", "{\"orderSn\":\"" + orderSn + "\"}"), 200);
    EXPECT_EQ(Call("GET", detail, "", token.c_str())["result"]["order"]["payStatus"].asString(), "PAID");
    EXPECT_EQ(Code("GET", cashier, "", token.c_str()), 400) << "a paid order is offered for payment again";

    struct Case {
        std::string query;
        // The total counts the matching orders before paging, and records counts those on the
        // asked page. Three orders in pages of two leave 3 - 2 = 1 on page two and none on page
        // three, while the total stays 3. An empty orderSn or goodsId does not filter.
        int total;
        int records;
    } lists[] = {
        {"pageNumber=1&pageSize=20&orderSn=&goodsId=orq-demo", 3, 3},
        {"pageNumber=1&pageSize=20&orderSn=" + orderSn + "&goodsId=orq-demo", 1, 1},
        {"pageNumber=1&pageSize=20&orderSn=&goodsId=other-app", 0, 0},
        {"pageNumber=2&pageSize=2&orderSn=&goodsId=", 3, 1},
        {"pageNumber=3&pageSize=2&orderSn=&goodsId=", 3, 0},
    };
    for (const Case& c : lists) {
        Json::Value page = Call("GET", "/api/buyer/order/order?" + c.query, "", token.c_str())["result"];
        EXPECT_EQ(page["total"].asInt(), c.total) << c.query;
        EXPECT_EQ(static_cast<int>(page["records"].size()), c.records) << c.query;
    }
    EXPECT_EQ(Call("GET", "/api/buyer/order/order?pageNumber=1&pageSize=20&orderSn=&goodsId=", "", other.c_str())
                  ["result"]["total"].asInt(), 0);
}

TEST_F(DevServiceTest, HashPairsAndEventsAreKept) {
    // Both pairs have the same key A. The later one replaces the earlier, even within one request,
    // so the lookup finds a single entry with b2.
    ASSERT_EQ(Code("POST", "/api/buyer/filehash/kgg/save",
                   "[{\"hashKeyA\":\"a1\",\"hashKeyB\":\"b1\"},{\"hashKeyA\":\"a1\",\"hashKeyB\":\"b2\"}]"),
              200);
    Json::Value found = Call("GET", "/api/buyer/filehash/kgg/hashkeys?hashKeyA=a1")["result"];
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["hashKeyB"].asString(), "b2");
    EXPECT_EQ(Call("GET", "/api/buyer/filehash/kgg/hashkeys?hashKeyA=zz")["result"].size(), 0u);

    // The line break after the list is accepted, unlike the letter after the list in the table of
    // bad input.
    ASSERT_EQ(Code("POST", "/api/common/point/save", "[{\"category\":\"x\"},{\"category\":\"y\"}]\n"), 200);
    Json::Value events = Call("GET", "/dev/events")["result"];
    // A batch is one request, whatever number of events it carries, so two events sent together
    // count as one.
    EXPECT_EQ(events["batches"].asInt(), 1);
    ASSERT_EQ(events["events"].size(), 2u);
    EXPECT_EQ(events["events"][1]["category"].asString(), "y");
}

TEST(DevPki, KeysArePrivateAndAnUnusableSetIsMadeAgain) {
    const std::string dir = orqtest::MakeTempFolder("devservice-test");
    const std::string state = dir + "/state";
    orqdev::ServiceCertificates first, second;
    std::string error;
    ASSERT_TRUE(orqdev::EnsureCertificates(state, first, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(first.keyFile.c_str(), &st), 0);
    // st_mode also holds the file type, and the mask leaves just the permission bits for the
    // comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A file that cannot be opened reads as an empty string.
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The content is kept, not the path, because both calls work in the same folder and the path
    // could not show that the set was replaced.
    const std::string ca = read(first.caFile);
    ASSERT_TRUE(orqdev::EnsureCertificates(state, second, error)) << error;
    EXPECT_EQ(read(second.caFile), ca) << "a usable set is replaced, so clients lose their trust";

    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before the next call reads it.
    std::ofstream(first.certFile, std::ios::trunc) << "not a certificate";
    ASSERT_TRUE(orqdev::EnsureCertificates(state, second, error)) << error;
    // Only the server certificate was broken, yet the CA changes too: the set is made again as a
    // whole. The new key must get its narrow permissions as well, which is checked next.
    EXPECT_NE(read(second.caFile), ca) << "a broken set is kept";
    ASSERT_EQ(stat(second.keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

// ---- The program and its server: state, port, backlog -----------------------------------

namespace orqdevtest {

using orqtest::CBackground;
using orqtest::RunResult;

std::string Program() { return orqtest::ToolsFolder() + "/orq-devservice"; }

// Makes a complete certificate set in `state`, as an earlier start would have.
void MakeSet(const std::string& state) {
    // Starting from a complete set leaves the one change that a row makes afterwards as the only
    // reason to refuse the folder.
    orqdev::ServiceCertificates certs;
    std::string error;
    ASSERT_TRUE(orqdev::EnsureCertificates(state, certs, error)) << error;
}

TEST(DevServiceProgram, RefusesAStateItDoesNotOwnAlone) {
    struct Case {
        const char* fault;
        // Prepares the folder before the program starts. It gets the path alone and has to create
        // the folder itself, which the rows do through MakeSet.
        std::function<void(const std::string& state)> plant;
        const char* expected;  // on standard error
        bool needsRoot;
    } cases[] = {
        {"a folder any user can write is adopted, with the CA planted in it",
         [](const std::string& s) { MakeSet(s); chmod(s.c_str(), 0777); }, "can be written by other users", false},
        {"a folder the group can write is adopted", [](const std::string& s) { MakeSet(s); chmod(s.c_str(), 0770); },
         "can be written by other users", false},
        {"a key others can read is used", [](const std::string& s) { MakeSet(s); chmod((s + "/server.key").c_str(), 0644); },
         "server.key can be read or written by other users", false},
        {"a CA others can write is printed for the user to trust",
         [](const std::string& s) { MakeSet(s); chmod((s + "/ca.pem").c_str(), 0666); }, "ca.pem can be written", false},
        {"a CA that is a link to a file elsewhere is followed",
         [](const std::string& s) {
             // The link can be made only after the real file is gone, since symlink fails on a
             // name that exists. Its target lies outside the state folder.
             MakeSet(s);
             unlink((s + "/ca.pem").c_str());
             if (symlink("/etc/hostname", (s + "/ca.pem").c_str()) != 0) ADD_FAILURE() << "symlink";
         },
         "ca.pem is not a plain file", false},
        {"a folder of another user is adopted",
         [](const std::string& s) { MakeSet(s); if (chown(s.c_str(), 12345, 12345) != 0) ADD_FAILURE() << "chown"; },
         "belongs to another user", true},
        {"a CA planted by another user is adopted",
         [](const std::string& s) {
             // The folder keeps its owner and only the file is given away, so this row reaches the
             // check of the single file and not the one of the folder.
             MakeSet(s);
             if (chown((s + "/ca.pem").c_str(), 12345, 12345) != 0) ADD_FAILURE() << "chown";
         },
         "ca.pem belongs to another user", true},
    };
    for (const Case& c : cases) {
        // Leaves out just this row, so the others still run for an ordinary user.
        if (c.needsRoot && geteuid() != 0) continue;  // only root can give a file away
        const std::string dir = orqtest::MakeTempFolder("devservice-test");
        const std::string state = dir + "/state";
        c.plant(state);
        const RunResult r = orqtest::Run({Program(), "--state", state}, orqtest::BaseEnvironment(dir), "", 10);
        EXPECT_EQ(r.exitCode, 1) << c.fault << "\n" << orqtest::Describe(r);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.fault << "\n" << r.err;
        // A refused start must stop before it prints this line, because it tells the user which CA
        // to trust.
        EXPECT_EQ(r.out.find("SSL_CERT_FILE="), std::string::npos) << c.fault << ": it printed a CA to trust";
        std::system(("rm -rf " + dir).c_str());
    }
}

TEST(DevServiceProgram, MakesItsDefaultStateFolderWithItsParents) {
    // Not there yet, nor its .cache.
    const std::string home = orqtest::MakeTempFolder("devservice-test") + "/fresh-account";
    CBackground service({Program()}, orqtest::BaseEnvironment(home));
    const std::string ca = service.WaitForLine("export SSL_CERT_FILE=");
    std::string err;
    if (ca.empty()) service.Wait(5, &err);
    ASSERT_EQ(ca, home + "/.cache/orq-devservice/ca.pem") << err;
    struct stat st {};
    for (const std::string& folder : {home + "/.cache", home + "/.cache/orq-devservice"}) {
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    std::system(("rm -rf " + home.substr(0, home.rfind('/'))).c_str());
}

// The first two lines are shell lines a person pastes as they are: a state folder
// with blanks and quotes in its name reaches the shell whole.
TEST(DevServiceProgram, PrintsExportLinesAShellTakesAsTheyAre) {
    const std::string dir = orqtest::MakeTempFolder("devservice-test");
    const std::string state = dir + "/state of 'mine' $HOME";
    CBackground service({Program(), "--state", state}, orqtest::BaseEnvironment(dir));
    const std::string url = service.WaitForLine("export ORQ_SERVICE_URL=");
    const std::string ca = service.WaitForLine("export SSL_CERT_FILE=");
    ASSERT_FALSE(url.empty());
    ASSERT_FALSE(ca.empty());
    const RunResult shell = orqtest::Run(
        {"/bin/sh", "-c", "export ORQ_SERVICE_URL=" + url + "\nexport SSL_CERT_FILE=" + ca +
                              "\nprintf '%s\\n%s' \"$ORQ_SERVICE_URL\" \"$SSL_CERT_FILE\""},
        orqtest::BaseEnvironment(dir), "", 10);
    EXPECT_EQ(shell.exitCode, 0) << orqtest::Describe(shell);
    EXPECT_EQ(shell.out, "https://localhost:" + url.substr(url.rfind(':') + 1) + "\n" + state + "/ca.pem")
        << orqtest::Describe(shell);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(DevServiceProgram, RefusesAPortInUse) {
    const std::string dir = orqtest::MakeTempFolder("devservice-test");
    CBackground first({Program(), "--state", dir + "/state"}, orqtest::BaseEnvironment(dir));
    const std::string url = first.WaitForLine("export ORQ_SERVICE_URL=");
    ASSERT_FALSE(url.empty());
    const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
    // A second one on the same port must not start: the kernel would split the
    // clients between two services of separate state.
    const RunResult second =
        orqtest::Run({Program(), "--state", dir + "/state", "--port", port}, orqtest::BaseEnvironment(dir), "", 5);
    EXPECT_EQ(second.exitCode, 1) << orqtest::Describe(second);
    EXPECT_NE(second.err.find("port " + port + " is already in use"), std::string::npos) << second.err;
    std::system(("rm -rf " + dir).c_str());
}

TEST(DevServiceProgram, HelpStatesWhatItKeeps) {
    const RunResult help = orqtest::Run({Program(), "--help"}, orqtest::BaseEnvironment("/tmp"), "", 10);
    // Help ends with 0 and an unusable option value with 2. A start that is refused for its state
    // or its port ends with 1, so a script can tell the cases apart.
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("It keeps the last 10000 usage events"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("the last 2000 requests"), std::string::npos) << help.out;
    const RunResult bad = orqtest::Run({Program(), "--port", "http"}, orqtest::BaseEnvironment("/tmp"), "", 10);
    EXPECT_EQ(bad.exitCode, 2) << orqtest::Describe(bad);
}

TEST(DevServer, ListensWithANormalBacklog) {
    orqtest::CServiceUnderTest service;
    ASSERT_TRUE(service.Started()) << service.Error();
    // ss shows a listening socket's backlog as its Send-Q.
    const RunResult ss = orqtest::Run({"/usr/bin/ss", "-Hltn", "sport = :" + std::to_string(service.Port())},
                                      orqtest::BaseEnvironment("/tmp"), "", 10);
    // Where ss could not be run there is nothing to measure, so the test is skipped and not
    // failed.
    if (ss.exitCode == 127 || ss.exitCode == -1) GTEST_SKIP() << "no ss";
    std::istringstream line(ss.out);
    std::string state;
    // The -H option drops the heading, so the first line is the socket itself, such as "LISTEN 0
    // 128" and its addresses, and the third field is the backlog. If no socket is listed, nothing
    // is read, -1 stays and the check fails.
    long receiveQueue = -1, backlog = -1;
    line >> state >> receiveQueue >> backlog;
    EXPECT_GE(backlog, 128) << ss.out << "a burst of clients waits for retransmission";
}

// The service's connections send without Nagle's algorithm: with it, an answer's body
// waited behind its head (and a second session ticket behind the first) for the
// client's delayed acknowledgement. The connection the service accepted is found in
// this process by its addresses, and its option read.
TEST(DevServer, ConnectionsSendWithoutDelay) {
    orqtest::CServiceUnderTest service;
    ASSERT_TRUE(service.Started()) << service.Error();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(service.Port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
    sockaddr_in mine{}, theirs{};
    socklen_t length = sizeof mine;
    ASSERT_EQ(0, ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length));
    length = sizeof theirs;
    ASSERT_EQ(0, ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &length));
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    int accepted = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (accepted < 0 && std::chrono::steady_clock::now() < until) {
        for (int fd = 0; fd < 4096 && accepted < 0; ++fd) {
            sockaddr_in local{}, peer{};
            socklen_t a = sizeof local, b = sizeof peer;
            if (fd != client && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) == 0 &&
                local.sin_family == AF_INET && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) == 0 &&
                same(local, theirs) && same(peer, mine)) {
                accepted = fd;
            }
        }
        if (accepted < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(accepted, 0) << "the service's end of the connection";
    int on = 0;
    length = sizeof on;
    ASSERT_EQ(0, ::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, &length));
    EXPECT_NE(0, on);
    ::close(client);
}

TEST(DevServer, ASecondServerOnTheSamePortIsRefused) {
    orqtest::CServiceUnderTest first;
    ASSERT_TRUE(first.Started()) << first.Error();
    const std::string dir = orqtest::MakeTempFolder("devservice-test");
    orqdev::ServerSettings settings;
    // A state folder of its own leaves the shared port as the only thing the two servers can
    // conflict over. This covers the server class inside one process, while the earlier test runs
    // the program twice.
    settings.stateFolder = dir + "/state";
    settings.port = first.Port();
    orqdev::CDevServer second;
    std::string error;
    EXPECT_FALSE(second.Start(settings, error));
    EXPECT_NE(error.find("already in use"), std::string::npos) << error;
    std::system(("rm -rf " + dir).c_str());
}

// ---- The long scan poll ----------------------------------------------------------------------

const std::string kLongPoll = "/api/buyer/ease/passport/member/userWxScanLoginLong/";
const std::string kShortPoll = "/api/buyer/ease/passport/member/userWxScanLogin/";

// A scene waiting for its scan, as a QR code fetch makes it.
std::string NewScene(orqtest::CServiceUnderTest& service, const std::string& device) {
    const Json::Value qr = service.Call("GET", "/api/buyer/passport/member/wxScanQrcode?sceneStr=orq-demo%40" + device);
    EXPECT_TRUE(qr["result"].isString()) << Compact(qr);
    return "orq-demo@" + device;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Held as a long poll is: to its bound while nobody scans, ended by the confirmation,
// and a client that gave up meanwhile does not spend the scan.
TEST(DevServiceLongPoll, IsHeldUntilTheScanIsConfirmedOrItsBound) {
    orqdev::Limits shortHold;
    shortHold.longPollSeconds = 2;
    orqtest::CServiceUnderTest bounded(shortHold);
    ASSERT_TRUE(bounded.Started()) << bounded.Error();
    const std::string unscanned = NewScene(bounded, "00000000000000000000000000000001");
    auto start = std::chrono::steady_clock::now();
    const Json::Value notYet = bounded.Call("POST", kLongPoll + unscanned);
    EXPECT_GE(SecondsSince(start), 2.0) << "answered before its bound";
    EXPECT_EQ(notYet["code"].asInt(), 200) << Compact(notYet);
    EXPECT_TRUE(notYet.isMember("result") && notYet["result"].isNull()) << Compact(notYet);

    orqdev::Limits longHold;
    longHold.longPollSeconds = 60;
    orqtest::CServiceUnderTest service(longHold);
    ASSERT_TRUE(service.Started()) << service.Error();
    const std::string scanned = NewScene(service, "00000000000000000000000000000002");
    Json::Value answer;
    std::thread poller([&] {
        auto res = service.Request("POST", kLongPoll + scanned, "", "", 90);
        if (res) answer = ParseJson(res->body);
    });
    const bool held = service.WaitForLog("long poll of scene " + scanned + " held for up to 60 s");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(service.Call("POST", "/dev/wechat/confirm", "{\"scene\":\"" + scanned + "\"}")["code"].asInt(), 200);
    poller.join();
    ASSERT_TRUE(held) << "the long poll was answered without being held";
    EXPECT_LT(SecondsSince(start), 30.0) << "the confirmation did not end the hold";
    EXPECT_NE(answer["result"]["accessToken"].asString(), "") << Compact(answer);

    // The client's read wait (1 s) ends before the hold: the scan confirmed after it
    // went is there for its next poll.
    const std::string left = NewScene(service, "00000000000000000000000000000003");
    EXPECT_FALSE(service.Request("POST", kLongPoll + left, "", "", 1)) << "a 60-s hold answered within 1 s";
    ASSERT_TRUE(service.WaitForLog("long poll of scene " + left + " ended: the client has gone"));
    EXPECT_EQ(service.Call("POST", "/dev/wechat/confirm", "{\"scene\":\"" + left + "\"}")["code"].asInt(), 200);
    const Json::Value next = service.Call("GET", kShortPoll + left);
    EXPECT_NE(next["result"]["accessToken"].asString(), "") << "the scan was spent on a client that had gone: "
                                                           << Compact(next);
}

// ---- What the service keeps ---------------------------------------------------------------

TEST(DevServiceLimits, KeepsTheNewestEventsAndRequestsWithinItsBounds) {
    // Small bounds, so that a few requests are enough to pass each of them.
    orqdev::Limits limits;
    limits.events = 5;
    limits.eventBytes = 400;
    limits.requests = 4;
    orqtest::CServiceUnderTest service(limits);
    ASSERT_TRUE(service.Started()) << service.Error();
    for (int batch = 0; batch < 3; ++batch) {
        std::string body = "[";
        // Numbers the events through all batches: batch 1 holds 3, 4 and 5. Of the nine events 0
        // to 8 the last five stay, so the first kept is 4 and four were dropped. Batch 1 loses
        // just its first event, which shows that events are dropped singly and not by batch.
        for (int i = 0; i < 3; ++i) body += std::string(i ? "," : "") + "{\"n\":" + std::to_string(batch * 3 + i) + "}";
        ASSERT_EQ(service.Call("POST", "/api/common/point/save", body + "]")["code"].asInt(), 200);
    }
    Json::Value events = service.Call("GET", "/dev/events")["result"];
    ASSERT_EQ(events["events"].size(), 5u) << "events beyond the count are kept";
    EXPECT_EQ(events["events"][0]["n"].asInt(), 4) << "the oldest are not the ones dropped";
    EXPECT_EQ(events["events"][4]["n"].asInt(), 8);
    EXPECT_EQ(events["dropped"].asInt(), 4);

    // Large events: the bound in bytes holds whatever their number.
    const std::string big = "[{\"text\":\"" + std::string(150, 'x') + "\"}]";
    // Written compactly, one such event has 9 + 150 + 2 = 161 bytes. Two take 322 and fit into
    // 400, three would take 483, so two remain although the count would allow five.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(service.Call("POST", "/api/common/point/save", big)["code"].asInt(), 200);
    events = service.Call("GET", "/dev/events")["result"];
    size_t bytes = 0;
    for (const Json::Value& e : events["events"]) bytes += Compact(e).size();
    EXPECT_LE(bytes, limits.eventBytes);
    EXPECT_EQ(events["events"].size(), 2u);

    Json::Value requests = service.Call("GET", "/dev/requests")["result"];
    EXPECT_EQ(requests.size(), 4u) << "requests beyond the bound are kept";
    // The last entry is the request for the events made just before. The request that reads this
    // list is not in its own answer.
    EXPECT_EQ(requests[3]["path"].asString(), "/dev/events") << "the newest request is not kept";
}

// ---- Faults on demand, as a plain client sees them ------------------------------------------

class DevServiceFaults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.Started()) << service_.Error(); }

    Json::Value SetFault(const std::string& body) { return service_.Call("POST", "/dev/faults", body); }
    // Gives the raw result and not an envelope, because a fault may leave no answer at all or a
    // body that is not JSON. A test must check that a result is there before it reads it.
    httplib::Result Get(const std::string& path, int readTimeoutSeconds = 5) {
        return service_.Request("GET", path, "", "", readTimeoutSeconds);
    }

    orqtest::CServiceUnderTest service_;
    const std::string product_ = "/api/buyer/goods/goods/get/orq-demo";
};

TEST_F(DevServiceFaults, EachKindReachesTheClientAsSet) {
    struct Case {
        const char* kind;
        std::string fault;
        // Gets the result of the one request the fault applies to. The ASSERT checks inside return
        // from the lambda alone, so the loop still tests the request after it.
        std::function<void(const httplib::Result&)> check;
    } cases[] = {
        {"status", R"({"kind":"status","status":503,"times":1})",
         [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 503);
             EXPECT_EQ(ParseJson(r->body)["code"].asInt(), 503) << r->body;
         }},
        {"not-json", R"({"kind":"not-json","times":1})",
         [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 200);
             EXPECT_FALSE(ParseJson(r->body).isObject()) << r->body;
             EXPECT_FALSE(r->body.empty());
         }},
        {"empty", R"({"kind":"empty","times":1})",
         [](const httplib::Result& r) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 200);
             EXPECT_EQ(r->body, "");
         }},
        {"drop", R"({"kind":"drop","times":1})",
         [](const httplib::Result& r) { EXPECT_FALSE(r) << "an answer arrived: " << r->status; }},
        {"wrong-host", R"({"kind":"wrong-host","times":1})",
         [](const httplib::Result& r) {
             ASSERT_FALSE(r);
             // The kind of error matters here: a dropped connection would also give no answer, but
             // only a certificate for another name fails the verification.
             EXPECT_EQ(r.error(), httplib::Error::SSLServerVerification);
         }},
    };
    for (const Case& c : cases) {
        // Setting the fault is itself a request to the service, yet it must not use up the single
        // time, or the product request after it would be answered normally.
        ASSERT_EQ(SetFault(c.fault)["code"].asInt(), 200) << c.kind;
        c.check(Get(product_));
        // One time only: the next request is answered as usual.
        auto next = Get(product_);
        ASSERT_TRUE(next) << c.kind;
        EXPECT_EQ(ParseJson(next->body)["result"]["appId"].asString(), "1001") << c.kind;
    }
    // The service says what it did to each.
    std::vector<std::string> seen;
    for (const Json::Value& r : service_.ClientRequests()) seen.push_back(r["fault"].asString());
    // Two requests for each of the five kinds, the first with its fault and the second with an
    // empty text. The dropped one and the one the client broke off are listed too, and the calls
    // to the development endpoints are not.
    const std::vector<std::string> expected = {"status 503", "", "not-json", "", "empty", "", "drop", "", "wrong-host", ""};
    EXPECT_EQ(seen, expected);
}

TEST_F(DevServiceFaults, ADelayOutlastsAClientsReadWait) {
    // Two seconds of delay against a client that waits one. The second request uses the same short
    // wait, so it passes only if the delay is really gone.
    ASSERT_EQ(SetFault(R"({"kind":"delay","seconds":2,"times":1})")["code"].asInt(), 200);
    auto late = Get(product_, 1);
    EXPECT_FALSE(late) << "the answer came within the client's wait";
    auto next = Get(product_, 1);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(DevServiceFaults, RoutesTimesAndClearing) {
    // Until cleared, on one route only.
    ASSERT_EQ(SetFault(R"({"kind":"status","status":500,"route":"goods/get/v2"})")["code"].asInt(), 200);
    // The fault was set without "times", so it must hold for repeated requests. Its route is a
    // piece of this path and does not occur in the path of product_.
    for (int i = 0; i < 3; ++i) {
        auto r = Get("/api/buyer/goods/goods/get/v2/orq-demo?ct=1");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
    }
    auto other = Get(product_);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200) << "a fault for one route hit another";
    // A fault for every route leaves the development endpoints alone: they clear it.
    ASSERT_EQ(SetFault(R"({"kind":"drop"})")["code"].asInt(), 200);
    EXPECT_FALSE(Get(product_));
    // The status fault for one route is still set beside the new one, which makes two. Clearing
    // returns how many it removed.
    EXPECT_EQ(service_.Call("GET", "/dev/faults")["result"].size(), 2u);
    EXPECT_EQ(service_.Call("POST", "/dev/faults/clear")["result"].asInt(), 2);
    EXPECT_TRUE(Get(product_));
    EXPECT_TRUE(Get("/api/buyer/goods/goods/get/v2/orq-demo?ct=1"));

    ASSERT_EQ(SetFault(R"({"kind":"empty","times":2})")["code"].asInt(), 200);
    EXPECT_EQ(Get(product_)->body, "");
    EXPECT_EQ(Get(product_)->body, "");
    EXPECT_NE(Get(product_)->body, "") << "a fault for two requests took a third";

    // Unknown kinds, missing or out of range values and a count given as text are refused. The
    // last row has a reason in TLS: the certificate is sent during the handshake, before the
    // service can know the path, so a wrong host cannot be limited to a route.
    const char* refused[] = {
        R"({"kind":"bogus"})",
        R"({"kind":"status"})",
        R"({"kind":"status","status":99})",
        R"({"kind":"delay"})",
        R"({"kind":"delay","seconds":0})",
        R"({"kind":"drop","times":0})",
        R"({"kind":"drop","times":"2"})",
        R"({"kind":"wrong-host","route":"goods"})",
    };
    for (const char* body : refused) EXPECT_EQ(SetFault(body)["code"].asInt(), 400) << body;
    // None of the refused bodies left a fault behind, and the one for two requests is gone from
    // the list once it is used up.
    EXPECT_EQ(service_.Call("GET", "/dev/faults")["result"].size(), 0u);
}

// The scan link and orq's development calls carry outside texts in their queries: every
// byte must come back as it went, through the library's own decoding, and the encoded
// text must hold nothing a query gives a meaning to.
TEST(QueryText, EveryByteComesBackThroughTheLibrarysDecoding) {
    std::string everyByte;
    for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
    const std::string cases[] = {"", "plain-scene_1.2", "a b&c=d#e?f/g+h%i", "\xe5\x9c\xba\xe6\x99\xaf", everyByte};
    for (const std::string& text : cases) {
        const std::string encoded = orqtools::QueryEncode(text);
        EXPECT_EQ(encoded.find_first_of("&=#?+ /"), std::string::npos) << encoded;
        EXPECT_EQ(httplib::detail::decode_url(encoded, true), text) << encoded;
    }
    EXPECT_EQ(orqtools::QueryEncode("a b&c"), "a%20b%26c");
}

}  // namespace orqdevtest
