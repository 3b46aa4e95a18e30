// The purchase object against the loopback service: order, payment QR code, paid query.
#include <gtest/gtest.h>

#include <memory>

#include "ORQPort.h"
#include "business/Business.h"
#include "common/LiveManager.h"

namespace {

using orqtest::Reply;
using orqtest::TlsServer;

// The answer carries two numbers with separate uses: sn goes into the payment request, orderSn
// into the path of the paid query.
const char kTrade[] = "/api/buyer/trade/carts/create/trade";
const char kDetail[] = "/api/buyer/order/order/*";
const char kPay[] = "/api/buyer/payment/cashier/pay/*";

// Adds one order for "sku-1" to the live manager. The order is created after the base SetUp and
// released before the base TearDown, so that it lives entirely within the manager's lifetime.
class OrderTest : public orqtest::LiveManagerTest {
protected:
    void SetUp() override {
        LiveManagerTest::SetUp();
        order.reset(ORQM::NewOrder(orqtest::LiveState(), "sku-1"));
    }
    void TearDown() override {
        order.reset();
        LiveManagerTest::TearDown();
    }

    // Gives the order known numbers and then forgets the request. The ASSERT only leaves this
    // helper and does not stop the calling test. The numbers are put into the JSON unescaped.
    void Place(const char* sn, const char* orderSn) {
        server.RouteEnvelope("POST", kTrade, 200,
                             std::string("{\"sn\":\"") + sn + "\",\"orderSn\":\"" + orderSn + "\"}");
        ASSERT_TRUE(order->PlaceOrder("", ""));
        server.ClearRequests();
    }

    orqtest::Owned<ORQM::IOrder> order;
};

// All cases share one order, so their sequence matters: the two failures must still show S1 and O1
// from the first case, and the last one must empty the sn.
TEST_F(OrderTest, PlaceOrderResults) {
    struct Case {
        const char* name;
        Reply reply;
        bool expected;
        // Null means that the log is not checked for this case.
        const char* logLine;
        const char* sn;
        const char* orderSn;
    } cases[] = {
        {"created", {200, orqtest::Envelope(200, "{\"sn\":\"S1\",\"orderSn\":\"O1\"}")}, true, nullptr, "S1", "O1"},
        {"service error keeps the earlier order", {200, orqtest::Envelope(500, "{}")}, false, "[EROR] Order failed",
         "S1", "O1"},
        {"code 0 is not a created order", {200, orqtest::Envelope(0, "{\"sn\":\"S9\",\"orderSn\":\"O9\"}")}, false,
         "[EROR] Order failed, Code is 0", "S1", "O1"},
        {"no sn: created, but nothing to pay", {200, orqtest::Envelope(200, "{\"orderSn\":\"O2\"}")}, true,
         "[WARN] No orderSn found", "", "O2"},
    };
    for (const Case& c : cases) {
        server.RouteReply("POST", kTrade, c.reply);
        log.Clear();
        EXPECT_EQ(c.expected, order->PlaceOrder(nullptr, nullptr)) << c.name;
        if (c.logLine) {
            EXPECT_EQ(1u, log.Count(c.logLine)) << c.name;
        }
        EXPECT_STREQ(c.sn, order->GetSn()) << c.name;
        EXPECT_STREQ(c.orderSn, order->GetOrderSn()) << c.name;
    }

    // The last case left no sn: the QR code cannot be asked for.
    server.ClearRequests();
    log.Clear();
    orqtest::AssertCounter asserts;
    // A missing sn is stopped before any request, with an empty string, one error line and one
    // soft assertion.
    EXPECT_STREQ("", order->GetPayQrCode(true));
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_EQ(1u, log.Count("[EROR] Invalid sn, No pay method"));
    EXPECT_EQ(1u, asserts.Failed());
}

TEST_F(OrderTest, PayQrCode) {
    // The space in the sn shows the encoding: "S 1" must appear as S%201 in the query.
    Place("S 1", "O1");
    server.RouteEnvelope("GET", kPay, 200, "\"ali-qr\"");
    EXPECT_STREQ("ali-qr", order->GetPayQrCode(true));
    EXPECT_EQ("/api/buyer/payment/cashier/pay/ALIPAY/NATIVE?orderType=TRADE&sn=S%201&clientType=PC"
              "&paymentMethod=ALIPAY&paymentClient=NATIVE",
              server.LastRequest().target);

    // A failed fetch keeps the earlier code.
    server.RouteEnvelope("GET", kPay, 404, "\"gone\"");
    // Asks for WeChat but gets the Alipay code, because the order keeps a single code for both
    // methods. The WeChat request also lacks the paymentMethod and paymentClient parameters.
    EXPECT_STREQ("ali-qr", order->GetPayQrCode(false));
    EXPECT_EQ("/api/buyer/payment/cashier/pay/WECHAT/NATIVE?orderType=TRADE&sn=S%201&clientType=PC",
              server.LastRequest().target);
    EXPECT_EQ(1u, log.Count("[EROR] getQrCode failed 404"));

    // Code 0 counts as success here; an answer without text empties the code.
    server.RouteEnvelope("GET", kPay, 0, "\"wx-qr\"");
    EXPECT_STREQ("wx-qr", order->GetPayQrCode(false));
    server.RouteEnvelope("GET", kPay, 200, "{}");
    EXPECT_STREQ("", order->GetPayQrCode(false));
    EXPECT_EQ(1u, log.Count("[WARN] No qrCode"));
}

// Paid means that the whole status equals PAID in any letter case, so PAIDX does not count. Unlike
// the QR code fetch, an envelope code of 0 is not paid even with the status PAID.
TEST_F(OrderTest, QueryPaid) {
    Place("S1", "own-1");
    struct Case {
        const char* name;
        Reply reply;
        bool expected;
        const char* logLine;
    } cases[] = {
        {"PAID", {200, orqtest::Envelope(200, "{\"order\":{\"payStatus\":\"PAID\"}}")}, true,
         "[INFO]:Query paid return PAID"},
        {"lower case counts", {200, orqtest::Envelope(200, "{\"order\":{\"payStatus\":\"paid\"}}")}, true,
         "[INFO]:Query paid return paid"},
        {"other status", {200, orqtest::Envelope(200, "{\"order\":{\"payStatus\":\"PAIDX\"}}")}, false,
         "[INFO]:Query paid return PAIDX"},
        {"no status", {200, orqtest::Envelope(200, "{\"order\":{}}")}, false, "[INFO]:Query paid return "},
        {"a status with a line feed stays one line",
         {200, orqtest::Envelope(200, "{\"order\":{\"payStatus\":\"PAID\\n[EROR] forged\"}}")}, false,
         "[INFO]:Query paid return PAID\\n[EROR] forged"},
        {"code 0", {200, orqtest::Envelope(0, "{\"order\":{\"payStatus\":\"PAID\"}}")}, false,
         "[EROR]:Query paid return error code 0"},
        {"service error", {200, orqtest::Envelope(403, "{}")}, false, "[EROR]:Query paid failed"},
    };
    for (const Case& c : cases) {
        server.RouteReply("GET", kDetail, c.reply);
        log.Clear();
        server.ClearRequests();
        EXPECT_EQ(c.expected, order->QueryPaid(nullptr)) << c.name;
        EXPECT_EQ(1u, log.Count(c.logLine)) << c.name;
        // With null the order asks for its own orderSn, here own-1.
        EXPECT_EQ("/api/buyer/order/order/own-1", server.LastRequest().target) << c.name;
    }

    server.RouteEnvelope("GET", kDetail, 200, "{\"order\":{\"payStatus\":\"PAID\"}}");
    // A number from the host is encoded as a path part, & becoming %26. It serves this one query
    // only: the empty text afterwards falls back to own-1, and GetOrderSn is unchanged.
    EXPECT_TRUE(order->QueryPaid("host&9"));
    EXPECT_EQ("/api/buyer/order/order/host%269", server.LastRequest().target);
    EXPECT_TRUE(order->QueryPaid(""));
    EXPECT_EQ("/api/buyer/order/order/own-1", server.LastRequest().target);
    EXPECT_STREQ("own-1", order->GetOrderSn());
}

}  // namespace
