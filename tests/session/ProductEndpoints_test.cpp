// The product record sessions against the loopback server.
#include <gtest/gtest.h>

#include "common/Fixtures.h"
#include "session/ProductEndpoints.h"

namespace {

using orqtest::TlsServer;

TEST(ProductEndpoints, TargetsEncodeEveryInsertedValue) {
    orqtest::TestClock clock;
    TlsServer server;
    server.UseAsService();
    server.RouteEnvelope("GET", "/*", 200, "{\"appId\":\"7\"}");

    ORQM::CProductInfo start(ORQM::ManagerRef(), "abc");
    ORQM::CProductInfo spaced(ORQM::ManagerRef(), "my app/x");
    ORQM::CProductInfoV2 v2(ORQM::ManagerRef(), "1", "abc");
    ORQM::CProductInfoV2 emptyCt(ORQM::ManagerRef(), "", "abc");
    // Unencoded, the & in "a&b=c" would start a second parameter; as a%26b%3Dc the whole text
    // stays the value of ct.
    ORQM::CProductInfoV2 oddCt(ORQM::ManagerRef(), "a&b=c", "my app/x");
    struct Case {
        ORQM::CSession* session;
        const char* target;
    } cases[] = {
        {&start, "/api/buyer/goods/goods/get/abc"},
        {&spaced, "/api/buyer/goods/goods/get/my%20app%2Fx"},
        {&v2, "/api/buyer/goods/goods/get/v2/abc?ct=1"},
        {&emptyCt, "/api/buyer/goods/goods/get/v2/abc?ct="},  // the parameter stays, empty
        {&oddCt, "/api/buyer/goods/goods/get/v2/my%20app%2Fx?ct=a%26b%3Dc"},
    };
    for (const Case& c : cases) {
        // Clearing before each row lets the count of 1 show that the first attempt succeeded, with
        // no retry.
        server.ClearRequests();
        EXPECT_EQ(0, ORQM::HostResult(c.session->Execute())) << c.target;
        ASSERT_EQ(1u, server.RequestCount()) << c.target;
        const orqtest::RecordedRequest req = server.LastRequest();
        EXPECT_EQ("GET", req.method) << c.target;
        EXPECT_EQ(c.target, req.target);
        EXPECT_FALSE(req.HasHeader("accessToken")) << c.target;
        EXPECT_EQ("7", c.session->FindText("result/appId")) << c.target;
    }
}

TEST(ProductEndpoints, NullCtIsReportedAndSentEmpty) {
    orqtest::TestClock clock;
    TlsServer server;
    server.UseAsService();
    server.RouteEnvelope("GET", "/*", 200, "{}");
    orqtest::AssertCounter asserts;
    ORQM::CProductInfoV2 session(ORQM::ManagerRef(), nullptr, "abc");
    // The constructor itself reports the null, before anything is sent. The session stays usable
    // and treats ct as an empty text.
    EXPECT_EQ(1u, asserts.Failed());
    EXPECT_EQ(0, ORQM::HostResult(session.Execute()));
    EXPECT_EQ("/api/buyer/goods/goods/get/v2/abc?ct=", server.LastRequest().target);
}

}  // namespace
