#include "common/LiveManager.h"

#include <cstring>
#include <utility>

namespace orqtest {

namespace {

// A session in the shape of a successful login answer; never sent.
class CTokenSession : public ORQM::CSession {
public:
    explicit CTokenSession(const std::string& token) : CSession(0) {
        ORQM::ResultTree result = ORQM::MakeBranch("result", false);
        ORQM::AppendChild(result.get(), ORQM::MakeText("accessToken", token.data(), token.size()));
        SetResult(std::move(result));
    }
    bool Request(std::string&) override { return false; }
};

}  // namespace

void LiveManagerTest::Start(const std::string& appName) {
    if (manager) manager->Release();
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/*", 200, "{\"appId\":\"7\"}");
    server.UseAsService();
    manager = ORQInit(appName.c_str());
    ASSERT_NE(nullptr, manager);
    server.ClearRequests();
}

void LiveManagerTest::InstallLogin(const std::string& token) {
    ORQM::CManagerState* live = ORQM::LiveManager();
    ASSERT_NE(nullptr, live);
    live->loginSession.Install(std::make_unique<CTokenSession>(token));
}

RecordedRequest LiveManagerTest::Run(ORQM::CSession& session) {
    server.ClearRequests();
    EXPECT_EQ(0, ORQM::HostResult(session.Execute()));
    EXPECT_EQ(1u, server.RequestCount());
    return server.LastRequest();
}

}  // namespace orqtest
