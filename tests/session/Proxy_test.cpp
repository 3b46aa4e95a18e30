// Sessions reaching the service through the loopback CONNECT proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/ConnectProxy.h"
#include "common/Fixtures.h"
#include "session/RequestCycle.h"

namespace {

// The smallest session that can be executed: it sends a GET for /x without a body.
class CProxied : public ORQM::CSession {
public:
    CProxied() : CSession(0, ORQM::ManagerRef()) {}
    bool Request(std::string& response) override { return Send(BuildUrl("x"), response, nullptr); }
};

// A proxy that refuses the tunnel is a failed exchange like any other: the request
// cycle pauses and tries again, and gets through once the proxy lets it.
TEST(ThroughProxy, RefusedTunnelsAreRetriedByTheRequestCycle) {
    const char* const names[] = {"HTTPS_PROXY", "NO_PROXY"};
    // A null entry means the variable was not set, which differs from being set to an empty text.
    std::unique_ptr<std::string> saved[2];
    for (int i = 0; i < 2; ++i) {
        if (const char* value = std::getenv(names[i])) saved[i] = std::make_unique<std::string>(value);
    }
    orqtest::TestClock clock;
    orqtest::TlsServer server;
    server.RouteEnvelope("GET", "/x", 200, "1");
    server.UseAsService();
    orqtest::ConnectProxy::Options options;
    options.refuseFirst = 2;
    orqtest::ConnectProxy proxy(options);
    orqtest::SetEnv("HTTPS_PROXY", proxy.Url().c_str());
    orqtest::SetEnv("NO_PROXY", "<-loopback>");
    orqtest::LogCapture log;
    CProxied session;
    EXPECT_EQ(0, ORQM::HostResult(session.Execute()));
    // Two refusals and one accepted tunnel make three requests at the proxy, but only the last
    // reaches the server. Each refusal logs one warning and one proxy failure.
    EXPECT_EQ(3u, proxy.Requests().size());
    EXPECT_EQ(1u, server.RequestCount());
    EXPECT_EQ(2u, log.Count("[WARN] Request failed, Try after 5 seconds"));
    EXPECT_EQ(2u, log.CountContaining("through proxy 127.0.0.1:" + std::to_string(proxy.Port()) +
                                      " failed: proxy refused the tunnel (HTTP 403)"));
    for (int i = 0; i < 2; ++i) orqtest::SetEnv(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

}  // namespace
