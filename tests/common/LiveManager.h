// A live manager for tests: the loopback server as the service, ORQInit with an
// application name, and helpers to sign in and to run one session.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ORQPort.h"
#include "business/BusinessState.h"
#include "common/Fixtures.h"
#include "session/RequestCycle.h"

namespace orqtest {

// Interface pointers of the module, released with their own Release.
struct Releaser {
    template <typename T>
    void operator()(T* p) const {
        if (p) p->Release();
    }
};
template <typename T>
using Owned = std::unique_ptr<T, Releaser>;

// The live manager (g_appManager) as the objects it makes hold it: what a session
// built by a test passes to read that manager's URL, login and name. Empty when there
// is no manager.
ORQM::BusinessRef LiveState();
// The live manager's login slot; the manager must be live.
ORQM::CLoginSlot& LiveLoginSlot();
// Installs a SignedInSession for `token` as the live manager's login.
void SignIn(const std::string& token);
// The live manager's access token, "<none>" without a login.
std::string InstalledToken();
// Commits `count` records on `commit`, the i-th holding `key` = i (from 0).
void CommitNumbered(ORQM::IEvtCommit* commit, int count, const char* key = "n");

class LiveManagerTest : public ::testing::Test {
protected:
    void SetUp() override { Start("app"); }
    void TearDown() override {
        if (manager) manager->Release();
        manager = nullptr;
    }

    // Builds the manager for `appName`; the product route answers appId "7".
    void Start(const std::string& appName);
    // Installs a login whose tree holds result/accessToken = `token`.
    static void InstallLogin(const std::string& token) { SignIn(token); }
    // Runs `session`, which must succeed with exactly one request, and returns it.
    RecordedRequest Run(ORQM::CSession& session);

    TestClock clock;     // retries never wait
    LogCapture log;      // outlives the manager, whose worker logs too
    TlsServer server;
    ORQM::IORQManager* manager = nullptr;
};

}  // namespace orqtest
