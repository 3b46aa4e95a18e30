// What a careless or hostile host can pass through the root interface: null and empty
// texts on every slot that takes one, very large texts, and broken hash-key arrays.
// Each must come back as the documented answer (or a soft assertion and a clear
// failure), never as a crash or a request built from garbage.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "ORQPort.h"
#include "business/Business.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"

namespace {

using orqtest::TlsServer;

// A live manager for "app", signed in, over a service that answers every request
// with a successful envelope whose result is an empty list.
class HostInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.UseAsService();
        server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/app", 200, "{\"appId\":\"7\"}");
        server.RouteEnvelope("GET", "/*", 200, "[]");
        server.RouteEnvelope("POST", "/*", 200, "[]");
        manager = ORQInit("app");
        ASSERT_NE(nullptr, manager);
        orqtest::SignIn("tok");
        server.ClearRequests();
    }
    void TearDown() override {
        if (manager) manager->Release();
    }

    orqtest::TestClock clock;
    TlsServer server;
    ORQM::IORQManager* manager = nullptr;
};

template <typename T>
bool ReleaseIf(T* object) {
    if (!object) return false;
    object->Release();
    return true;
}

TEST_F(HostInputTest, NullAndEmptyTextsOnEverySlot) {
    struct Case {
        const char* name;
        std::function<bool(ORQM::IORQManager*, const char*)> call;  // true: a result came back
        bool result;
        bool reportsNull, reportsEmpty;  // a soft assertion names the missing text
        size_t requests;
    } cases[] = {
        {"CreateSmsLogin: accepted, reported",
         [](ORQM::IORQManager* m, const char* t) { return ReleaseIf(m->CreateSmsLogin(t)); }, true, true, true, 0},
        {"CreateOrder: accepted, reported",
         [](ORQM::IORQManager* m, const char* t) { return ReleaseIf(m->CreateOrder(t)); }, true, true, true, 0},
        {"ReceiveCoupons: refused before anything is sent",
         [](ORQM::IORQManager* m, const char* t) { return ReleaseIf(m->ReceiveCoupons(t)); }, false, false, false, 0},
        {"QueryCoupons: the filter is optional",
         [](ORQM::IORQManager* m, const char* t) { return ReleaseIf(m->QueryCoupons(t)); }, true, false, false, 0},
        {"QueryOrders: accepted, reported, nothing sent before a page",
         [](ORQM::IORQManager* m, const char* t) { return ReleaseIf(m->QueryOrders(t)); }, true, true, true, 0},
        {"CreateAutoLogin: the token decodes to nothing",
         [](ORQM::IORQManager* m, const char* t) {
             ORQM::ILoginBusiness* login = m->CreateAutoLogin(t);
             const bool refused = login && login->Login(false) == -1;
             ReleaseIf(login);
             return refused;
         },
         true, true, false, 0},
        {"QueryHashKey: asked, the text stays usable",
         [](ORQM::IORQManager* m, const char* t) {
             const char* keyB = m->QueryHashKey(t);
             return keyB != nullptr && std::strlen(keyB) == 0;
         },
         true, true, true, 1},
        {"QueryProductInfoV2: sent with an empty ct",
         [](ORQM::IORQManager* m, const char* t) { return ReleaseIf(m->QueryProductInfoV2(t)); }, true, true, false,
         1},
    };
    for (const Case& c : cases) {
        for (const char* text : {static_cast<const char*>(nullptr), ""}) {
            const std::string label = std::string(c.name) + (text ? " (empty)" : " (null)");
            orqtest::AssertCounter asserts;
            server.ClearRequests();
            EXPECT_EQ(c.result, c.call(manager, text)) << label;
            EXPECT_EQ(text ? c.reportsEmpty : c.reportsNull, asserts.Failed() > 0) << label;
            EXPECT_EQ(c.requests, server.RequestCount()) << label;
        }
    }
    server.ClearRequests();
    ReleaseIf(manager->QueryProductInfoV2(nullptr));
    EXPECT_EQ("/api/buyer/goods/goods/get/v2/app?ct=", server.LastRequest().target);
}

TEST_F(HostInputTest, NullTextsOnTheObjectsTheSlotsHandOut) {
    ORQM::IOrder* order = manager->CreateOrder("sku");
    ASSERT_NE(nullptr, order);
    EXPECT_TRUE(order->PlaceOrder(nullptr, nullptr));  // coupon and channel are optional
    EXPECT_EQ("{\"client\":", server.LastRequest().body.substr(0, 10));
    EXPECT_EQ(std::string::npos, server.LastRequest().body.find("couponId"));
    EXPECT_FALSE(order->QueryPaid(nullptr));  // falls back to the order's own number
    order->Release();

    ORQM::ISmsLogin* sms = manager->CreateSmsLogin("13800000000");
    ASSERT_NE(nullptr, sms);
    orqtest::AssertCounter asserts;
    (void)sms->SendSms(nullptr);
    EXPECT_GE(asserts.Failed(), 1u);
    sms->Release();
}

TEST_F(HostInputTest, MegabyteTexts) {
    const std::string huge(1 << 20, 'S');
    orqtest::LogCapture log;

    // In a body the text travels whole.
    ORQM::IOrder* order = manager->CreateOrder(huge.c_str());
    ASSERT_NE(nullptr, order);
    EXPECT_TRUE(order->PlaceOrder("", ""));
    EXPECT_NE(std::string::npos, server.LastRequest().body.find(huge));
    order->Release();

    // In a URL it cannot: the URL does not split, the exchange fails without a request.
    server.ClearRequests();
    ORQM::ISearchAgent* orders = manager->QueryOrders(huge.c_str());
    ASSERT_NE(nullptr, orders);
    EXPECT_EQ(nullptr, orders->NextPage());
    orders->Release();
    ORQM::IOrder* paid = manager->CreateOrder("sku");
    ASSERT_NE(nullptr, paid);
    EXPECT_FALSE(paid->QueryPaid(huge.c_str()));
    paid->Release();
    const char* keyB = manager->QueryHashKey(huge.c_str());
    ASSERT_NE(nullptr, keyB);
    EXPECT_STREQ("", keyB);
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_TRUE(log.Contains("[EROR] CrackUrl failed ["));
}

TEST_F(HostInputTest, StoreHashKeysWithBrokenArrays) {
    const char* keysA[] = {"a1", nullptr, "a3", "", "a5"};
    const char* keysB[] = {"b1", "b2", nullptr, "b4", ""};
    const char* nulls[] = {nullptr, nullptr};
    struct Case {
        const char* name;
        const char** a;
        const char** b;
        int count;
        const char* body;
        bool reported;  // an empty list is a soft assertion
        bool refused = false;  // false and nothing sent: the pairs cannot be read
    } cases[] = {
        {"count 0", keysA, keysB, 0, "[]\n", true},
        {"negative count", keysA, keysB, -5, "[]\n", true},
        {"INT_MIN count", keysA, keysB, -2147483647 - 1, "[]\n", true},
        {"arrays of nulls", nulls, nulls, 2, "[]\n", true},
        {"only the first pair is whole", keysA, keysB, 5, "[{\"hashKeyA\":\"a1\",\"hashKeyB\":\"b1\"}]\n", false},
        {"null arrays with a count", nullptr, nullptr, 3, "", true, true},
        {"null A array only", nullptr, keysB, 3, "", true, true},
        {"null B array only", keysA, nullptr, 3, "", true, true},
    };
    for (const Case& c : cases) {
        orqtest::AssertCounter asserts;
        server.ClearRequests();
        if (c.refused) {
            EXPECT_FALSE(manager->StoreHashKeys(c.a, c.b, c.count)) << c.name;
            EXPECT_EQ(0u, server.RequestCount()) << c.name;
            EXPECT_TRUE(asserts.Failed() > 0) << c.name;
            continue;
        }
        // The service stores what it got; the answer is its answer, also for an empty list.
        EXPECT_TRUE(manager->StoreHashKeys(c.a, c.b, c.count)) << c.name;
        ASSERT_EQ(1u, server.RequestCount()) << c.name;
        EXPECT_EQ(c.body, server.LastRequest().body) << c.name;
        EXPECT_EQ(c.reported, asserts.Failed() > 0) << c.name;
    }
}

}  // namespace
