// Objects the host keeps after the manager that made them is released or replaced by
// ORQInit with another name. Each finds no manager: the setting's URL, no token, no
// login installed, no event queued; never freed memory, and never the state of the
// manager that took its place.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "device/DeviceIdentity.h"
#include "module/AppManager.h"
#include "module/SlotDrivers.h"
#include "session/QueryEndpoints.h"

namespace {

using orqtest::Owned;

// Expected once by the search and order cases, whose requests go out without a token. The log is
// cleared just before each use, so the count covers that use alone.
const char kNeedLogin[] = "[EROR] Invalid access token, Need login";

// Holds a service that knows both "app" and "other", so either name can start a manager. Cases
// reach the server and the log through the fixture, which outlives every closure they return.
class ManagerGoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        orqtest::RouteEveryEndpoint(server);
        // The manager that replaces the first one.
        server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/other", 200, "{\"appId\":\"8\"}");
        server.UseAsService();
    }
    void TearDown() override {
        // Matters when an ASSERT in the test body returns early with a manager still live; after a
        // full pass the test has released each one itself.
        if (ORQM::g_appManager) ORQM::g_appManager->Release();
        // One case overwrites ORQ_SERVICE_URL, which belongs to the process and not to the
        // fixture, so the service is put back here as well.
        server.UseAsService();
    }

    orqtest::TestClock clock;
    orqtest::LogCapture log;
    orqtest::TlsServer server;
};

TEST_F(ManagerGoneTest, KeptObjectsFindNoManager) {
    // What `keep` makes under the first manager returns the use that runs once that
    // manager is gone, with the checks of its own path.
    struct Case {
        const char* name;
        // Runs in two stages: the outer function makes the object while the manager lives, the
        // returned one uses it afterwards. The inner lambda must copy the kept object and must not
        // touch `m`, a parameter that is gone once the outer call returns.
        std::function<std::function<void()>(ORQM::IORQManager*)> keep;
    } cases[] = {
        {"a search agent pages: the setting's URL, no token",
         [&](ORQM::IORQManager* m) -> std::function<void()> {
             // Shared rather than unique ownership, because std::function needs a closure that can
             // be copied.
             std::shared_ptr<ORQM::ISearchAgent> agent(m->QueryOrders("o1"), orqtest::Releaser());
             return [&, agent] {
                 Owned<ORQM::IDataAgent> page(agent->NextPage());
                 EXPECT_NE(nullptr, page);
                 // An ASSERT, since LastRequest below needs a recorded request. It leaves only
                 // this closure; the loop still makes its own checks afterwards.
                 ASSERT_EQ(1u, server.RequestCount());
                 EXPECT_EQ(0u, server.LastRequest().target.find("/api/buyer/order/order?"));
                 EXPECT_EQ(1u, log.Count(kNeedLogin));
             };
         }},
        {"a WeChat login polls: no application name, its login installed nowhere",
         [&](ORQM::IORQManager* m) -> std::function<void()> {
             std::shared_ptr<ORQM::IWeChatLogin> login(m->CreateWeChatLogin(), orqtest::Releaser());
             return [&, login] {
                 EXPECT_EQ(0, login->Login(false));
                 EXPECT_STREQ("wx", login->GetAccessToken());
                 ASSERT_EQ(1u, server.RequestCount());
                 // Nothing stands before the "@", where the application name would be; the device
                 // key does not depend on the manager and is still sent.
                 EXPECT_EQ("/api/buyer/ease/passport/member/userWxScanLogin/@" + ORQM::CurrentDeviceKey(),
                           server.LastRequest().target);
             };
         }},
        {"an order is placed: no token",
         [&](ORQM::IORQManager* m) -> std::function<void()> {
             std::shared_ptr<ORQM::IOrder> order(m->CreateOrder("sku"), orqtest::Releaser());
             return [&, order] {
                 EXPECT_TRUE(order->PlaceOrder(nullptr, nullptr));
                 EXPECT_EQ(1u, server.RequestCount());
                 EXPECT_EQ(1u, log.Count(kNeedLogin));
             };
         }},
        {"a commit object commits: reported, true, nothing queued",
         [&](ORQM::IORQManager* m) -> std::function<void()> {
             std::shared_ptr<ORQM::IEvtCommit> commit(m->CreateEvtCommit(), orqtest::Releaser());
             return [&, commit] {
                 // Created inside the use, so it counts only what these two calls raise: both
                 // return true, and together they raise exactly one assertion.
                 orqtest::AssertCounter asserts;
                 EXPECT_TRUE(commit->SetValue("k", "v"));
                 EXPECT_TRUE(commit->Commit(0));
                 EXPECT_EQ(1u, asserts.Failed());
             };
         }},
        {"a session kept past its manager reads and checks the setting",
         [&](ORQM::IORQManager*) -> std::function<void()> {
             auto session = std::make_shared<ORQM::CCustomInfo>(orqtest::LiveState());
             return [&, session] {
                 // The plain http scheme is refused before anything is sent: one Execute logs the
                 // refusal five times while the request count stays 0.
                 orqtest::SetEnv("ORQ_SERVICE_URL", "http://127.0.0.1:1/");
                 EXPECT_EQ(-2, ORQM::HostResult(session->Execute()));
                 // The next pass starts a manager with ORQInit("app"), which must find the
                 // loopback service again.
                 server.UseAsService();
                 EXPECT_EQ(0u, server.RequestCount());
                 EXPECT_EQ(5u, log.Count("[EROR] Invalid service URL setting: ORQ_SERVICE_URL must start with https://"));
             };
         }},
    };
    for (const bool replaced : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (replaced ? " (manager replaced)" : " (manager released)"));
            ORQM::IORQManager* first = ORQInit("app");
            ASSERT_NE(nullptr, first);
            // Gives the first manager a token that could leak; without it, the missing accessToken
            // header below would prove nothing.
            orqtest::SignIn("first-token");
            std::function<void()> use = c.keep(first);
            if (replaced) {
                ASSERT_NE(nullptr, ORQInit("other"));  // ends the first manager
                // A different token tells the managers apart: a kept object that reached the new
                // manager would send this one or overwrite it.
                orqtest::SignIn("second-token");
            } else {
                first->Release();
            }
            // Starting, replacing and releasing managers cause requests and log lines of their
            // own; the exact counts in the cases hold only from an empty record.
            server.ClearRequests();
            log.Clear();
            use();
            // Drops the last reference while no first manager exists, so the object's release is
            // tested too, and any request it makes is covered by the loop below.
            use = nullptr;  // the kept object goes
            for (const auto& request : server.Requests()) {
                EXPECT_FALSE(request.HasHeader("accessToken")) << request.target;
            }
            if (replaced) {
                // Had the kept WeChat login installed its result, this would read "wx".
                EXPECT_EQ("second-token", orqtest::InstalledToken());
                ORQM::g_appManager->Release();  // sends whatever the second manager holds
                for (const auto& request : server.Requests()) {
                    // An event that the kept commit object slipped into the second manager's queue
                    // would be sent by that release and show up here.
                    EXPECT_NE("/api/common/point/save", request.path);
                }
            }
            server.ClearRequests();
        }
    }
}

}  // namespace
