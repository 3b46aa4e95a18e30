// A live manager for tests over the loopback server, with sign-in and session helpers.
#include "common/LiveManager.h"

#include <cstring>
#include <utility>

#include "common/Sessions.h"
#include "module/AppManager.h"

namespace orqtest {

ORQM::BusinessRef LiveState() {
    return ORQM::g_appManager ? ORQM::g_appManager->State() : ORQM::BusinessRef();
}

ORQM::CLoginSlot& LiveLoginSlot() { return ORQM::g_appManager->loginSession; }

void SignIn(const std::string& token) {
    ASSERT_NE(nullptr, ORQM::g_appManager);
    auto session = std::make_unique<SignedInSession>(token);
    const ORQM::ResultNode* tree = session->resultRoot.get();
    ORQM::g_appManager->loginSession.Install(std::move(session), tree);
}

std::string InstalledToken() {
    std::string token;
    if (!ORQM::g_appManager || !ORQM::g_appManager->loginSession.CopyAccessToken(token)) return "<none>";
    return token;
}

void CommitNumbered(ORQM::IEvtCommit* commit, int count, const char* key) {
    for (int i = 0; i < count; ++i) {
        commit->SetValue(key, std::to_string(i).c_str());
        commit->Commit(0);
    }
}

void LiveManagerTest::Start(const std::string& appName) {
    // SetUp has already built a manager, so a test that calls Start again gives that one up before
    // making the next.
    if (manager) manager->Release();
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/*", 200, "{\"appId\":\"7\"}");
    server.UseAsService();
    manager = ORQInit(appName.c_str());
    ASSERT_NE(nullptr, manager);
    // Drops what was recorded while the manager was built, so the test's own requests count from
    // zero.
    server.ClearRequests();
}

RecordedRequest LiveManagerTest::Run(ORQM::CSession& session) {
    server.ClearRequests();
    EXPECT_EQ(0, ORQM::HostResult(session.Execute()));
    EXPECT_EQ(1u, server.RequestCount());
    return server.LastRequest();
}

}  // namespace orqtest
