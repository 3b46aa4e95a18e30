// The manager's query slots, with a manager and after it is gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ORQPort.h"
#include "business/Business.h"
#include "common/LiveManager.h"
#include "common/SmallStack.h"
#include "module/AppManager.h"

namespace {

using orqtest::Envelope;
using orqtest::RecordedRequest;
using orqtest::TlsServer;

// A live manager for "app", signed in with the token "tok", over the loopback server.
class QueriesTest : public orqtest::LiveManagerTest {
protected:
    void SetUp() override {
        LiveManagerTest::SetUp();
        // Signing in comes after the base SetUp, which provides the manager and server. A missing
        // accessToken header in a test then means the call left it out, not that nobody was signed
        // in.
        InstallLogin("tok");
    }

    // Returns the last request and expects it to be the only one since the last ClearRequests, so
    // callers clear the list before the call under test.
    RecordedRequest Only() const {
        EXPECT_EQ(1u, server.RequestCount());
        return server.LastRequest();
    }
};

// A whole call, exchange included, made from a host's thread of 128 KiB, with the
// deepest answers the module reads and deeper ones: it returns, with the agent or
// the failure value, instead of overflowing the thread's stack.
TEST_F(QueriesTest, DeepAnswersAreReadOnAHostThreadOfSmallStack) {
    const size_t result = ORQM::kJsonDepthLimit - 1;  // the envelope takes one level
    std::string objects;
    for (size_t i = 1; i < result; ++i) objects += "{\"a\":";
    objects += "1" + std::string(result - 1, '}');
    struct Case {
        const char* name;
        std::string result;
        bool read;
    } cases[] = {
        {"an ordinary answer", "{\"nickName\":\"m\"}", true},
        {"lists at the bound", std::string(result, '[') + std::string(result, ']'), true},
        {"objects at the bound", objects, true},
        {"lists past the bound", std::string(result + 1, '[') + std::string(result + 1, ']'), false},
        {"lists far past the bound", std::string(100000, '[') + std::string(100000, ']'), false},
    };
    for (const Case& c : cases) {
        server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, c.result);
        bool gotAgent = false;
        size_t used = 0;
        ASSERT_TRUE(orqtest::RunOnSmallStack(128 * 1024, [&] {
            ORQM::IDataAgent* member = manager->QueryMemberInfo(0);
            gotAgent = member != nullptr;
            if (member) member->Release();
        }, &used)) << c.name;
        EXPECT_EQ(c.read, gotAgent) << c.name;
        std::printf("%s: the call used %zu bytes of stack\n", c.name, used);
    }
}

// Code 0 separates the two rules: the coupon claim still returns an agent, while the member query
// returns null and logs "Invalid result code".
TEST_F(QueriesTest, ClaimAndProfileTestDifferentSuccessRules) {
    struct Case {
        int code;
        bool claimGivesAgent;   // only the cycle's result counts
        bool memberGivesAgent;  // the code must also be 200
        const char* memberLog;
    } cases[] = {
        {200, true, true, nullptr},
        {0, true, false, "Invalid result code"},
        {500, false, false, "Wrong response"},
    };
    for (const Case& c : cases) {
        server.RouteEnvelope("POST", "/api/buyer/promotion/coupon/receive/coupons", c.code, "{\"n\":\"v\"}");
        server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", c.code, "{\"n\":\"v\"}");
        log.Clear();

        server.ClearRequests();
        ORQM::IDataAgent* claim = manager->ReceiveCoupons("a,b");
        EXPECT_EQ("tok", Only().Header("accessToken")) << c.code;
        EXPECT_EQ(c.claimGivesAgent, claim != nullptr) << c.code;
        if (claim) {
            EXPECT_STREQ("v", claim->GetString("result/n")) << c.code;
            // The agent belongs to the caller, so each one that comes back is released once.
            claim->Release();
        }

        server.ClearRequests();
        ORQM::IDataAgent* member = manager->QueryMemberInfo(12345);
        EXPECT_EQ("tok", Only().Header("accessToken")) << c.code;
        EXPECT_EQ(c.memberGivesAgent, member != nullptr) << c.code;
        if (member) {
            EXPECT_STREQ("v", member->GetString("result/n")) << c.code;
            member->Release();
        }
        // Both lines are looked for in every case, so a failure that logs the wrong one, or both,
        // is noticed.
        for (const char* line : {"Wrong response", "Invalid result code"}) {
            const bool expected = c.memberLog && std::strcmp(c.memberLog, line) == 0;
            EXPECT_EQ(expected ? 1u : 0u, log.Count(line)) << c.code << " " << line;
        }
        if (c.memberLog) {
            for (const auto& record : log.Records()) {
                if (record.text == c.memberLog) {
                    EXPECT_EQ(ZelLib::kLogError, record.level);
                }
            }
        }
    }
}

// Empty and null ids are refused before a request is built, with one log line for each call.
TEST_F(QueriesTest, ClaimWithoutIdsSendsNothing) {
    log.Clear();
    EXPECT_EQ(nullptr, manager->ReceiveCoupons(""));
    EXPECT_EQ(nullptr, manager->ReceiveCoupons(nullptr));
    EXPECT_EQ(2u, log.Count("[EROR] Invalid cuponsId"));
    EXPECT_EQ(0u, server.RequestCount());
}

TEST_F(QueriesTest, ListsSendNothingUntilAPageIsAsked) {
    server.RouteEnvelope("GET", "/api/buyer/promotion/coupon/getCoupons", 200, "[]");
    server.RouteEnvelope("GET", "/api/buyer/order/order", 200, "[{\"sn\":\"s1\"}]");
    struct Case {
        // The agents are created while this table is filled. The request count of 0 right after it
        // shows that creating them sends nothing.
        ORQM::ISearchAgent* search;
        const char* target;
    } cases[] = {
        {manager->QueryCoupons(nullptr), "/api/buyer/promotion/coupon/getCoupons?pageNumber=1&pageSize=20"},
        {manager->QueryCoupons("1"),
         "/api/buyer/promotion/coupon/getCoupons?pageNumber=1&pageSize=20&memberCouponStatus=1"},
        {manager->QueryOrders("a&b"), "/api/buyer/order/order?pageNumber=1&pageSize=20&orderSn=a%26b&goodsId=app"},
    };
    EXPECT_EQ(0u, server.RequestCount());
    for (const Case& c : cases) {
        ASSERT_NE(nullptr, c.search) << c.target;
        // The page number starts at 0 and becomes 1 with the first NextPage, which is why each
        // target asks for pageNumber=1.
        EXPECT_EQ(0, c.search->GetPage()) << c.target;
        EXPECT_EQ(20, c.search->GetPageSize()) << c.target;
        server.ClearRequests();
        ORQM::IDataAgent* page = c.search->NextPage();
        ASSERT_NE(nullptr, page) << c.target;
        const RecordedRequest req = Only();
        // A null status leaves its parameter out completely. The order search adds the manager's
        // name as goodsId=app and escapes a&b as a%26b.
        EXPECT_EQ(c.target, req.target);
        EXPECT_EQ("tok", req.Header("accessToken")) << c.target;
        EXPECT_EQ(1, c.search->GetPage()) << c.target;
        // A page and its search agent are separate objects, and each needs its own Release.
        page->Release();
        c.search->Release();
    }
}

TEST_F(QueriesTest, StoreHashKeysSendsTheLastValueOfEachKeyInOrder) {
    server.RouteEnvelope("POST", "/api/buyer/filehash/kgg/save", 200, "");
    // The pairs are x-y, w-z and x-q. The later q replaces y, and the body is ordered by key, so w
    // comes before x although x was given first.
    const char* repeatedA[] = {"x", "w", "x"};
    const char* repeatedB[] = {"y", "z", "q"};
    // Reads as a-empty, b-null, empty-c, null-d and k-v. A pair with either side missing is
    // dropped, so only k-v is sent.
    const char* holesA[] = {"a", "b", "", nullptr, "k"};
    const char* holesB[] = {"", nullptr, "c", "d", "v"};
    // Both pairs lack one side, so nothing remains. An empty list is still sent, and one failed
    // assert is counted.
    const char* emptyA[] = {"a", nullptr};
    const char* emptyB[] = {"", "b"};
    struct Case {
        const char* name;
        const char** a;
        const char** b;
        int count;
        const char* body;
        uint64_t asserts;  // an empty map is reported, null arrays as well
        bool sent = true;  // null arrays with pairs to read: false, nothing sent
    } cases[] = {
        {"repeated key keeps its last value", repeatedA, repeatedB, 3,
         "[{\"hashKeyA\":\"w\",\"hashKeyB\":\"z\"},{\"hashKeyA\":\"x\",\"hashKeyB\":\"q\"}]\n", 0},
        {"empty and null texts are left out", holesA, holesB, 5, "[{\"hashKeyA\":\"k\",\"hashKeyB\":\"v\"}]\n", 0},
        {"only the first count pairs", repeatedA, repeatedB, 1, "[{\"hashKeyA\":\"x\",\"hashKeyB\":\"y\"}]\n", 0},
        {"nothing left still sends a list", emptyA, emptyB, 2, "[]\n", 1},
        {"count 0", repeatedA, repeatedB, 0, "[]\n", 1},
        {"negative count", repeatedA, repeatedB, -3, "[]\n", 1},
        {"null arrays", nullptr, nullptr, 2, "", 1, false},
        {"one null array", repeatedA, nullptr, 3, "", 1, false},
        {"null arrays, no pairs", nullptr, nullptr, 0, "[]\n", 1},
    };
    for (const Case& c : cases) {
        server.ClearRequests();
        // A new counter for each case starts from zero, so asserts of earlier cases are not added
        // in.
        orqtest::AssertCounter asserts;
        // Null arrays are refused only when there are pairs to read. With count 0 nothing is read
        // from them, so that case goes on below and sends an empty list.
        if (!c.sent) {
            EXPECT_FALSE(manager->StoreHashKeys(c.a, c.b, c.count)) << c.name;
            EXPECT_EQ(0u, server.RequestCount()) << c.name;
            EXPECT_EQ(c.asserts, asserts.Failed()) << c.name;
            continue;
        }
        EXPECT_TRUE(manager->StoreHashKeys(c.a, c.b, c.count)) << c.name;
        const RecordedRequest req = Only();
        EXPECT_EQ(c.body, req.body) << c.name;
        EXPECT_FALSE(req.HasHeader("accessToken")) << c.name;
        EXPECT_EQ(c.asserts, asserts.Failed()) << c.name;
    }
    // Only code 200 means the keys were stored; code 0 is a failure here.
    for (int code : {0, 500}) {
        server.RouteEnvelope("POST", "/api/buyer/filehash/kgg/save", code, "");
        EXPECT_FALSE(manager->StoreHashKeys(repeatedA, repeatedB, 3)) << code;
    }
}

// The steps run on one manager and build on each other: a failed query returns the key of the last
// success, while a successful answer without a usable key empties it. Only the first list entry
// counts, so k1 is returned and k2 is not.
TEST_F(QueriesTest, QueryHashKeyKeepsTheLastSuccessfulAnswer) {
    const char* path = "/api/buyer/filehash/kgg/hashkeys";
    struct Step {
        int code;
        const char* result;
        const char* expected;
    } steps[] = {
        {500, "", ""},                                                        // no success yet
        {200, "[{\"hashKeyA\":\"a b\",\"hashKeyB\":\"k1\"},{\"hashKeyB\":\"k2\"}]", "k1"},
        {500, "", "k1"},                                                      // a failure leaves it
        {0, "[{\"hashKeyB\":\"zero\"}]", "k1"},                               // so does code 0
        {200, "[{\"hashKeyB\":7}]", ""},                                      // not text: no key
        {200, "[{\"hashKeyB\":\"k3\"}]", "k3"},
        {200, "[]", ""},                                                      // an empty list: no key
    };
    for (const Step& s : steps) {
        server.RouteEnvelope("GET", path, s.code, s.result);
        server.ClearRequests();
        const char* key = manager->QueryHashKey("a b");
        const RecordedRequest req = Only();
        EXPECT_EQ("/api/buyer/filehash/kgg/hashkeys?hashKeyA=a%20b", req.target);
        EXPECT_FALSE(req.HasHeader("accessToken"));
        ASSERT_NE(nullptr, key);
        EXPECT_STREQ(s.expected, key) << s.code << " " << s.result;
        // Compares the addresses, not the text: the caller gets a pointer into the manager's own
        // string, which a later query on this thread can change.
        EXPECT_EQ(ORQM::g_appManager->lastHashKeyB.Mine().c_str(), key);  // this thread's text
    }
}

// The manager's name "app" is the last part of the path. A null ct is sent like an empty one: the
// parameter stays in the target without a value.
TEST_F(QueriesTest, ProductInfoV2) {
    const char* path = "/api/buyer/goods/goods/get/v2/app";
    struct Case {
        int code;
        const char* ct;
        const char* target;
        const char* log;  // null: an agent comes back
    } cases[] = {
        {200, "1", "/api/buyer/goods/goods/get/v2/app?ct=1", nullptr},
        {200, "", "/api/buyer/goods/goods/get/v2/app?ct=", nullptr},
        {200, nullptr, "/api/buyer/goods/goods/get/v2/app?ct=", nullptr},
        {500, "1", "/api/buyer/goods/goods/get/v2/app?ct=1", "[EROR] ProductInfoV2 section failed"},
        {0, "1", "/api/buyer/goods/goods/get/v2/app?ct=1", "[EROR] ProductInfo wrong code 0"},
    };
    for (const Case& c : cases) {
        server.RouteEnvelope("GET", path, c.code, "{\"name\":\"n\"}");
        server.ClearRequests();
        log.Clear();
        ORQM::IDataAgent* agent = manager->QueryProductInfoV2(c.ct);
        const RecordedRequest req = Only();
        EXPECT_EQ(c.target, req.target);
        EXPECT_FALSE(req.HasHeader("accessToken")) << c.target;
        if (c.log) {
            EXPECT_EQ(nullptr, agent) << c.code;
            EXPECT_EQ(1u, log.Count(c.log)) << c.code;
        } else {
            ASSERT_NE(nullptr, agent) << c.target;
            EXPECT_STREQ("n", agent->GetString("result/name"));
            agent->Release();
        }
    }
}

// This is a plain TEST because the fixture would bring up a manager, and the lookup has to cope
// without one.
TEST(QueriesWithoutManager, HashKeyLookupGivesEmptyTextAndSendsNothing) {
    orqtest::TestClock clock;
    TlsServer server;
    server.UseAsService();
    // The route matches every GET with a usable key, so a request sent by mistake would show up
    // both in the count and as "k" in the result.
    server.RouteEnvelope("GET", "/*", 200, "[{\"hashKeyB\":\"k\"}]");
    // The rest has meaning only if no earlier test left a manager behind.
    ASSERT_EQ(nullptr, ORQM::g_appManager);
    orqtest::AssertCounter asserts;
    const char* key = ORQM::RunQueryHashKey(orqtest::LiveState(), "a");
    // The result is empty text and not null, so a caller can read it without a check. The missing
    // manager is reported by one failed assert.
    ASSERT_NE(nullptr, key);
    EXPECT_STREQ("", key);
    EXPECT_EQ(0u, server.RequestCount());
    EXPECT_EQ(1u, asserts.Failed());
}

}  // namespace
