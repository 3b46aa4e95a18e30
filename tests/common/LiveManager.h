// A live manager for tests: the loopback server as the service, ORQInit with an
// application name, and helpers to sign in and to run one session.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "session/orq.h"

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
    static void InstallLogin(const std::string& token);
    // Runs `session`, which must succeed with exactly one request, and returns it.
    RecordedRequest Run(ORQM::CSession& session);

    TestClock clock;     // retries never wait
    LogCapture log;      // outlives the manager, whose worker logs too
    TlsServer server;
    ORQM::IORQManager* manager = nullptr;
};

}  // namespace orqtest
