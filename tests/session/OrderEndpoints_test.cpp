// The purchase flow's sessions against the loopback server.
#include <gtest/gtest.h>

#include <memory>

#include "ORQPort.h"
#include "common/LiveManager.h"
#include "device/DeviceIdentity.h"
#include "session/AnsweringService.h"
#include "session/LoginEndpoints.h"
#include "session/OrderEndpoints.h"

namespace {

using orqtest::RecordedRequest;
using orqtest::TlsServer;

class OrderEndpointsTest : public orqtest::AnsweringServiceTest {
protected:
    OrderEndpointsTest() : AnsweringServiceTest("/api/buyer/*", "\"ok\"", "\"ok\"") {}
    void SetUp() override {
        AnsweringServiceTest::SetUp();
        key = ORQM::CurrentDeviceKey();
    }

    std::string key;
};

TEST_F(OrderEndpointsTest, RequestsOnTheWire) {
    InstallLogin("tok");
    // An empty coupon or channel is left out of the body altogether, so this order has three
    // members and the next one five.
    ORQM::CSessionOrder bare(orqtest::LiveState(), "sku-1", "", "");
    ORQM::CSessionOrder full(orqtest::LiveState(), "sku 1", "c&1", "ch/\xC3\xA9");
    // The serial number covers the characters that would break a query: "S 1&/" plus C3 A9 must
    // arrive as S%201%26%2F%C3%A9.
    ORQM::CAliPay alipay(orqtest::LiveState(), "S 1&/\xC3\xA9");
    ORQM::CWechatPay wechat(orqtest::LiveState(), "S 1&/\xC3\xA9");
    // The goods id comes first here but last in the URL: "a b" ends up as goodsId=a%20b and "o&1"
    // as orderSn=o%261. Only the page number is set afterwards, so pageSize=20 in the target is
    // the session's default.
    ORQM::COrderQuery list(orqtest::LiveState(), "a b", "o&1");
    list.pageNumber = 1;
    ORQM::COrderInfo info(orqtest::LiveState(), "o/1 \xC3\xA9");
    struct Case {
        const char* name;
        ORQM::CSession* session;
        const char* method;
        std::string target;
        std::string body;
    } cases[] = {
        {"order without coupon and channel: three members", &bare, "POST", "/api/buyer/trade/carts/create/trade",
         "{\"client\":\"PC\",\"deviceId\":\"" + key + "\",\"skuId\":\"sku-1\"}\n"},
        {"order with both: five members in byte order, bodies not encoded", &full, "POST",
         "/api/buyer/trade/carts/create/trade",
         "{\"channel\":\"ch/\\u00e9\",\"client\":\"PC\",\"couponId\":\"c&1\",\"deviceId\":\"" + key +
             "\",\"skuId\":\"sku 1\"}\n"},
        {"Alipay ends with the payment-method pair", &alipay, "GET",
         "/api/buyer/payment/cashier/pay/ALIPAY/NATIVE?orderType=TRADE&sn=S%201%26%2F%C3%A9&clientType=PC"
         "&paymentMethod=ALIPAY&paymentClient=NATIVE",
         ""},
        {"WeChat Pay ends with the client type", &wechat, "GET",
         "/api/buyer/payment/cashier/pay/WECHAT/NATIVE?orderType=TRADE&sn=S%201%26%2F%C3%A9&clientType=PC", ""},
        {"order list", &list, "GET", "/api/buyer/order/order?pageNumber=1&pageSize=20&orderSn=o%261&goodsId=a%20b",
         ""},
        {"order detail", &info, "GET", "/api/buyer/order/order/o%2F1%20%C3%A9", ""},
    };
    for (const Case& c : cases) {
        const RecordedRequest req = Run(*c.session);
        EXPECT_EQ(c.method, req.method) << c.name;
        EXPECT_EQ(c.target, req.target) << c.name;
        EXPECT_EQ(c.body, req.body) << c.name;
        EXPECT_EQ("tok", req.Header("accessToken")) << c.name;
    }
}

TEST_F(OrderEndpointsTest, TokenOfTheLatestLoginOrNoneBeforeAny) {
    // The same session is sent before and after the logins below, so the token has to be looked up
    // at each send and not kept from construction.
    ORQM::COrderInfo info(orqtest::LiveState(), "o1");
    EXPECT_FALSE(Run(info).HasHeader("accessToken"));
    EXPECT_EQ(1u, log.Count("[EROR] Invalid access token, Need login"));

    // Without an answer every attempt is sent, and reported, without the header.
    server.RouteReply("GET", "/api/buyer/order/order/*", {200, ""});
    // Both records are emptied so that the counts below cover this one Execute and not the request
    // above.
    server.ClearRequests();
    log.Clear();
    // A 200 with an empty body counts as no answer. The cycle gives up after five attempts and
    // ends as unreachable, which the host sees as -2.
    EXPECT_EQ(-2, ORQM::HostResult(info.Execute()));
    EXPECT_EQ(5u, server.RequestCount());
    EXPECT_EQ(5u, log.Count("[EROR] Invalid access token, Need login"));
    // Puts a readable answer back on the same path, so that the runs below succeed at once instead
    // of going through the retries again.
    server.RouteEnvelope("GET", "/api/buyer/order/order/*", 200, "{}");

    InstallLogin("first");
    EXPECT_EQ("first", Run(info).Header("accessToken"));
    InstallLogin("second");
    EXPECT_EQ("second", Run(info).Header("accessToken"));
    ORQM::CWechatPay pay(orqtest::LiveState(), "sn");
    EXPECT_EQ("second", Run(pay).Header("accessToken"));
}

TEST(OrderSessions, EmptyRequiredInputsAreReported) {
    orqtest::AssertCounter asserts;
    ORQM::CSessionOrder order(orqtest::LiveState(), "", "", "");
    ORQM::CAliPay pay(orqtest::LiveState(), "");
    ORQM::COrderQuery list(orqtest::LiveState(), "", "");
    ORQM::COrderInfo info(orqtest::LiveState(), "");
    // The coupon and channel may be empty, which leaves five required inputs: the sku, the
    // payment's serial number, both values of the list and the order number of the detail.
    EXPECT_EQ(5u, asserts.Failed());
}

}  // namespace
