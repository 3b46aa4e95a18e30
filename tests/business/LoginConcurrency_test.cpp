// Logins and token requests on many threads at once against the loopback service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ORQPort.h"
#include "business/Business.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "session/OrderEndpoints.h"
#include "support/TextCodecs.h"

namespace {

// Logins replace the manager's login session on one thread while other threads send
// token requests: each request must carry a token some login installed, and no
// request may read a session that a login is destroying.
TEST(LoginConcurrency, TokenRequestsDuringLogins) {
    orqtest::LogCapture log;  // keeps the many login lines off the console
    orqtest::TlsServer server;
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/*", 200, "{\"appId\":\"7\"}");
    server.RouteEnvelope("GET", "/api/buyer/order/order/*", 200, "{\"order\":{\"payStatus\":\"PAID\"}}");
    server.UseAsService();
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);

    std::mutex installedLock;
    std::set<std::string> installed;
    auto login = [&](int n) {
        const std::string access = "token-" + std::to_string(n);
        {
            std::lock_guard<std::mutex> guard(installedLock);
            installed.insert(access);
        }
        const std::string json = "{\"accessToken\":\"" + access + "\",\"refreshToken\":\"r\"}\n";
        ORQM::ILoginBusiness* token =
            ORQM::NewAutoLogin(orqtest::LiveState(), ZelLib::Base64Encode(json.data(), static_cast<int32_t>(json.size())).c_str());
        const int result = token->Login(false);
        token->Release();
        return result;
    };
    ASSERT_EQ(0, login(0));
    server.ClearRequests();

    constexpr int kSenders = 4;
    constexpr int kRequestsEach = 25;
    std::atomic<int> failures{0};
    std::atomic<int> sendersDone{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kRequestsEach; ++i) {
                ORQM::COrderInfo info(orqtest::LiveState(), "o" + std::to_string(t));
                if (ORQM::HostResult(info.Execute()) != 0) ++failures;
            }
            ++sendersDone;
        });
    }
    // Logins go on while the senders run, for as long as a slow machine needs but not
    // for ever: each sender's requests are bounded by the module's own timeouts.
    int logins = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (sendersDone.load() < kSenders) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the senders did not finish within 120 s";
            break;
        }
        if (login(logins++) != 0) ++failures;
    }
    for (std::thread& t : senders) t.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_GT(logins, 1);
    const auto requests = server.Requests();
    ASSERT_EQ(static_cast<size_t>(kSenders * kRequestsEach), requests.size());
    for (const auto& req : requests) {
        EXPECT_EQ(1u, installed.count(req.Header("accessToken"))) << req.Header("accessToken");
    }
    manager->Release();
}

}  // namespace
