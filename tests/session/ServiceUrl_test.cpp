// The service URL setting: kept from the manager's start, checked at each use
// without a manager.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "common/Sessions.h"
#include "session/QueryEndpoints.h"

namespace {

using orqtest::CProbe;
using orqtest::LogCapture;
using orqtest::TlsServer;

// A plain HTTP listener on loopback that records whatever reaches it.
class PlainListener {
public:
    PlainListener() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                seen_.push_back(req.target + " accessToken=" + req.get_header_value("accessToken"));
            }
            res.set_content(orqtest::Envelope(200, "{}"), "application/json");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Bound and listening already: a connection made before the loop starts waits
        // in the backlog, so only stop() needs the loop running.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(server_.is_running());
    }
    ~PlainListener() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::vector<std::string> Seen() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

using ServiceUrlTest = orqtest::LiveManagerTest;

// The URL is checked once, when the manager starts; a later change of the setting
// must not send the member's token anywhere else, least of all in clear.
TEST_F(ServiceUrlTest, ManagerKeepsTheUrlItStartedWith) {
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, "{}");
    server.RouteEnvelope("POST", "/api/common/point/save", 200, "1");
    InstallLogin("member-token");
    ORQM::CCustomInfo madeBefore(orqtest::LiveState());  // a session made before the setting changes
    PlainListener plain;
    TlsServer other;
    other.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, "{}");
    other.RouteEnvelope("POST", "/api/common/point/save", 200, "1");
    struct Case {
        const char* name;
        std::string url;
        std::function<size_t()> reached;
    } cases[] = {
        {"http URL of a plain listener", plain.Url(), [&] { return plain.Seen().size(); }},
        {"https URL of another service", other.BaseUrl(), [&] { return other.RequestCount(); }},
    };
    for (const Case& c : cases) {
        orqtest::SetEnv("ORQ_SERVICE_URL", c.url.c_str());
        server.ClearRequests();
        // A member call made after the change, one made before, and the worker's send.
        orqtest::Owned<ORQM::IDataAgent> info(manager->QueryMemberInfo(0));
        EXPECT_NE(nullptr, info) << c.name;
        EXPECT_EQ(0, ORQM::HostResult(madeBefore.Execute())) << c.name;
        orqtest::Owned<ORQM::IEvtCommit> commit(manager->CreateEvtCommit());
        orqtest::CommitNumbered(commit.get(), 10);
        EXPECT_TRUE(server.WaitForRequests(3, std::chrono::seconds(10))) << c.name;
        EXPECT_EQ(0u, c.reached()) << c.name << ": " << ::testing::PrintToString(plain.Seen());
        size_t withToken = 0;
        for (const auto& r : server.Requests()) withToken += r.Header("accessToken") == "member-token";
        EXPECT_EQ(2u, withToken) << c.name;
    }
    server.UseAsService();
}

// Without a manager there is no URL kept from a start: the setting is checked at
// each use, and one that is not https sends nothing.
TEST(ServiceUrl, WithoutManagerAnUnusableSettingSendsNothing) {
    orqtest::TestClock clock;
    PlainListener plain;
    orqtest::SetEnv("ORQ_SERVICE_URL", plain.Url().c_str());
    LogCapture log;
    CProbe probe(0, "x");
    EXPECT_EQ(-2, ORQM::HostResult(probe.Execute()));
    EXPECT_TRUE(plain.Seen().empty());
    EXPECT_EQ(5u, log.Count("[EROR] Invalid service URL setting: ORQ_SERVICE_URL must start with https://"));
}

}  // namespace
