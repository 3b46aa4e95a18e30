// Hosts that end without ceremony (tests/abi/ExitHost.cpp), each run many times: the
// process must end with the host's own exit code, never by a signal or an exception,
// whatever the module's threads were doing when the host's exit began.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/ChildProcess.h"
#include "common/Fixtures.h"
#include "common/Loopback.h"

namespace {

using orqtest::ChildProcess;
using orqtest::ControlLine;
using orqtest::HandshakeStaller;
using orqtest::TlsServer;

const char kSavePath[] = "/api/common/point/save";
const char kMemberPath[] = "/api/buyer/ease/passport/member/info";

// Whether an exchange of a host thread goes on while the host's own exit code runs. On
// Windows the system ends the module's threads only after that code, and the module's
// objects live on until then. Elsewhere the HTTP library's objects are destroyed with
// the other statics at exit, in the reverse order of their making, so the module breaks
// its exchanges off before the objects go and starts no new ones. Before that, the
// module's own exit handler stops a manager still live, which sends what its worker
// holds and what is queued: the worker's send goes on everywhere, and a host that
// loads the module at run time and releases it from a global destructor, after the
// break, finds the events sent.
#if defined(_WIN32)
constexpr bool kExchangesGoOnDuringExit = true;
#else
constexpr bool kExchangesGoOnDuringExit = false;
#endif

// Runs per case: ORQ_EXIT_RUNS when set (to measure how often a fault shows), a few in
// a light run (the sanitizer and Wine jobs), else `full`.
int Runs(int full) {
    if (const char* n = std::getenv("ORQ_EXIT_RUNS")) return std::atoi(n);
    return std::getenv("ORQ_TEST_LIGHT") ? 3 : full;
}

class ExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/exit", 200, "{\"appId\":\"7\"}");
        server.RouteEnvelope("POST", kSavePath, 200, "");
        server.RouteEnvelope("GET", kMemberPath, 200, "{\"nickName\":\"exit\"}");
        // The hosts log as a host would by default, so the logger is in use at exit too.
        orqtest::SetEnv("ORQ_LOG_LEVEL", "2");
    }
    void TearDown() override { orqtest::SetEnv("ORQ_LOG_LEVEL", "off"); }

    size_t RequestsTo(const std::string& path) const {
        size_t n = 0;
        for (const auto& r : server.Requests()) n += r.path == path;
        return n;
    }

    // One run of a scenario in which the host's main returns while an exchange of the
    // module is held in its TLS handshake. The handshake may go on only once the host's
    // own exit work has begun, which is after the module's exit handlers ran; the run
    // ends when the held connection has ended, one way or the other.
    // `sent`: whether the held exchange reaches the service. Where the module's exit
    // handler waits for the worker ('w' from the host), the handshake goes on then.
    void RunWithHeldHandshake(const char* scenario, const char* heldPath, bool sent, int run) {
        HandshakeStaller front(server.Port(), 1);  // ORQInit's request goes through
        orqtest::SetEnv("ORQ_SERVICE_URL", front.BaseUrl().c_str());
        const size_t before = RequestsTo(heldPath);
        ControlLine control;
        ChildProcess host;
        ASSERT_TRUE(host.Start({ORQ_EXIT_HOST, ORQ_EXIT_MODULE, scenario, std::to_string(control.Port())}))
            << host.How();
        ASSERT_TRUE(control.Accept(30000)) << "run " << run << ": the host did not connect";
        ASSERT_TRUE(front.WaitHeld(30000)) << "run " << run << ": no exchange reached the front";
        control.Send('h');  // main returns now
        int word = control.Receive(30000);
        front.Release();
        const bool ended = (word == 'x' || word == 'w') && front.WaitHeldEnded(30000);
        if (word == 'w') word = control.Receive(30000);
        control.Send('d');
        host.Wait(60000);
        EXPECT_TRUE(host.ExitedNormally() && host.ExitCode() == 0)
            << "run " << run << ": " << host.How() << "\n" << host.Output();
        EXPECT_EQ('x', word) << "run " << run << ": the host's exit work did not begin";
        EXPECT_TRUE(ended) << "run " << run << ": the held connection did not end";
        EXPECT_EQ(sent, RequestsTo(heldPath) > before) << "run " << run;
        if (!host.ExitedNormally() || host.ExitCode() != 0) ++abnormal;
    }

    TlsServer server;
    int abnormal = 0;
};

// Release on the exiting thread sends what the worker holds, within its bound.
TEST_F(ExitTest, ReleaseFromAGlobalDestructorEndsNormally) {
    struct Case {
        const char* host;
        const char* how;
        bool sends;
    };
    const Case cases[] = {
        {ORQ_EXIT_HOST_LINKED, "linked to the module", true},
        {ORQ_EXIT_HOST, "loading the module at run time", true},
    };
    server.UseAsService();
    const int runs = Runs(10);
    for (const Case& c : cases) {
        const size_t before = RequestsTo(kSavePath);
        for (int run = 0; run < runs; ++run) {
            ChildProcess host;
            ASSERT_TRUE(host.Start({c.host, ORQ_EXIT_MODULE, "release-in-global-destructor"})) << host.How();
            host.Wait(120000);
            EXPECT_TRUE(host.ExitedNormally() && host.ExitCode() == 0)
                << c.how << ", run " << run << ": " << host.How() << "\n" << host.Output();
            EXPECT_NE(std::string::npos, host.Output().find("released from a global destructor"))
                << c.how << ", run " << run << ": " << host.Output();
            const bool gaveUp =
                host.Output().find("[WARN] Gave up 3 events at stop: the process is ending") != std::string::npos;
            EXPECT_EQ(!c.sends, gaveUp) << c.how << ", run " << run << ": " << host.Output();
            if (!host.ExitedNormally() || host.ExitCode() != 0) ++abnormal;
        }
        EXPECT_EQ(c.sends ? static_cast<size_t>(runs) : 0u, RequestsTo(kSavePath) - before)
            << c.how << ": each release sends the three held events, or gives them up in one line";
    }
    std::printf("%d of %d runs ended abnormally\n", abnormal, 2 * runs);
}

TEST_F(ExitTest, ExitFromMainWhileTheWorkerIsInAHandshakeEndsNormally) {
    const int runs = Runs(20);
    for (int run = 0; run < runs; ++run) RunWithHeldHandshake("exit-during-send", kSavePath, true, run);
    std::printf("%d of %d runs ended abnormally\n", abnormal, runs);
}

TEST_F(ExitTest, ExitFromMainWhileAHostThreadIsInAHandshakeEndsNormally) {
    const int runs = Runs(20);
    for (int run = 0; run < runs; ++run) {
        RunWithHeldHandshake("exit-during-exchange", kMemberPath, kExchangesGoOnDuringExit, run);
    }
    std::printf("%d of %d runs ended abnormally\n", abnormal, runs);
}

// The orderly end: release, unload, exit. Under LeakSanitizer the host's exit code
// also says that the module left nothing behind.
TEST_F(ExitTest, ReleaseThenUnloadEndsNormally) {
    server.UseAsService();
    ChildProcess host;
    ASSERT_TRUE(host.Start({ORQ_EXIT_HOST, ORQ_EXIT_MODULE, "release-and-unload"})) << host.How();
    host.Wait(120000);
    EXPECT_TRUE(host.ExitedNormally() && host.ExitCode() == 0) << host.How() << "\n" << host.Output();
    EXPECT_EQ(1u, RequestsTo(kSavePath));
}

}  // namespace
