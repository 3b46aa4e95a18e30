// Ctrl-C while orq waits, and a wait's --timeout, against the development service: the
// call in flight ends at once, orq says what it left open and which command takes it
// up again, and nothing more goes to the service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ToolsFixtures.h"
#include "common/Subprocess.h"

namespace {

using orqtest::CBackground;
using orqtest::COrqUser;
using orqtest::CServiceUnderTest;
using orqtest::Describe;
using Clock = std::chrono::steady_clock;

constexpr int kInterrupted = 130;
// The cancel's promise is 200 ms; orq then releases the module and ends. The rest is
// room for a loaded machine.
constexpr double kEndBoundSeconds = 5;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class OrqInterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service_.Started()) << service_.Error();
        user_ = std::make_unique<COrqUser>("interrupt", service_);
        ASSERT_EQ("", user_->SignIn(service_, "13800138000"));
        // The module writes each request into the trace file, when there is one, just
        // before it sends it: the sign that a call is in flight.
        std::system(("mkdir -p '" + user_->Home() + "/devroot' && : > '" + TracePath() + "'").c_str());
    }

    std::string TracePath() const { return user_->Home() + "/devroot/result.log"; }
    size_t TracedRequests(const std::string& pathPart) const {
        const std::string trace = ReadFile(TracePath());
        size_t n = 0;
        for (size_t at = trace.find(pathPart); at != std::string::npos; at = trace.find(pathPart, at + 1)) ++n;
        return n;
    }

    bool WaitForTraceOf(const std::string& pathPart) const {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            if (ReadFile(TracePath()).find(pathPart) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    CBackground StartOrq(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {orqtest::ToolsFolder() + "/orq"};
        argv.insert(argv.end(), args.begin(), args.end());
        return CBackground(argv, user_->env);
    }

    CServiceUnderTest service_;
    std::unique_ptr<COrqUser> user_;
};

// Ctrl-C inside a call that gets no answer (the service holds it for a minute).
TEST_F(OrqInterruptTest, CtrlCInACallInFlightCancelsItAndSaysWhatWasLeftOpen) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* route;     // held by a delay fault
        const char* leftOpen;  // the interrupted line
    } cases[] = {
        {"a coupon claim may have reached the service", {"claim", "CPN-5OFF"}, "promotion/coupon/receive",
         "interrupted: the coupons CPN-5OFF may have been claimed; \"orq coupons\" shows the member's coupons"},
        {"a long scan poll", {"login", "wechat", "--long"}, "userWxScanLoginLong",
         "interrupted: the QR code was not confirmed; \"orq login wechat\" shows a new one"},
        {"a read leaves nothing open", {"member"}, "member/info", "interrupted: nothing was left open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, user_->Orq({"dev", "fault", "delay", "60", "--route", c.route}).exitCode);
        CBackground orq = StartOrq(c.args);
        ASSERT_TRUE(WaitForTraceOf(c.route));
        const auto interrupted = Clock::now();
        orq.Interrupt();
        std::string err;
        const int code = orq.Wait(60, &err);
        const double seconds = std::chrono::duration<double>(Clock::now() - interrupted).count();
        EXPECT_EQ(kInterrupted, code) << err;
        EXPECT_LE(seconds, kEndBoundSeconds);
        EXPECT_NE(std::string::npos, err.find(std::string("orq: ") + c.leftOpen)) << err;
        EXPECT_EQ(1u, TracedRequests(c.route)) << "the cancelled call was sent again";
        ASSERT_EQ(0, user_->Orq({"dev", "fault", "clear"}).exitCode);
    }
}

// The service's own hold of a long scan poll: "orq dev wechat-confirm" from another
// terminal ends it with the sign-in, and Ctrl-C (the module's ORQCancelCalls) cuts it.
TEST_F(OrqInterruptTest, ALongScanPollTheServiceHoldsEndsByTheScanOrByCtrlC) {
    orqdev::Limits longHold;
    longHold.longPollSeconds = 60;
    CServiceUnderTest holding(longHold);
    ASSERT_TRUE(holding.Started()) << holding.Error();
    COrqUser scanner("scanner", holding);
    const std::string scene = "orq-demo@" + orqtest::FieldOf(scanner.Orq({"device-key"}).out, "deviceKey");
    const std::string held = "long poll of scene " + scene + " held";
    std::vector<std::string> argv = {orqtest::ToolsFolder() + "/orq", "login", "wechat", "--long"};
    {
        CBackground orq(argv, scanner.env);
        ASSERT_TRUE(holding.WaitForLog(held)) << "the long poll was not held";
        const orqtest::RunResult confirm = scanner.Orq({"dev", "wechat-confirm"});
        EXPECT_EQ(0, confirm.exitCode) << Describe(confirm);
        std::string err;
        EXPECT_EQ(0, orq.Wait(30, &err)) << err;
        EXPECT_NE(std::string::npos, orq.Output().find("signedIn: wechat")) << orq.Output() << err;
        EXPECT_EQ(1, holding.CountRequests("userWxScanLoginLong")) << "the held poll itself did not get the sign-in";
    }
    {
        CBackground orq(argv, scanner.env);
        ASSERT_TRUE(holding.WaitForLog(held, 30, 2)) << "the second long poll was not held";
        const auto interrupted = Clock::now();
        orq.Interrupt();
        std::string err;
        EXPECT_EQ(kInterrupted, orq.Wait(60, &err)) << err;
        EXPECT_LE(std::chrono::duration<double>(Clock::now() - interrupted).count(), kEndBoundSeconds);
        EXPECT_TRUE(holding.WaitForLog("long poll of scene " + scene + " ended: the client has gone"))
            << "the cut poll is still held";
    }
}

// Ctrl-C in the payment wait: the order stays open, and the command orq names asks
// about it.
TEST_F(OrqInterruptTest, CtrlCInThePaymentWaitNamesTheOrderAndTheCommandThatAsksAgain) {
    CBackground orq = StartOrq({"order", "sku-month", "--pay", "alipay"});
    const std::string orderSn = orq.WaitForLine("orderSn: ");
    ASSERT_NE("", orderSn);
    ASSERT_TRUE(WaitForTraceOf("/api/buyer/order/order/" + orderSn));  // the first payment question
    orq.Interrupt();
    std::string err;
    EXPECT_EQ(kInterrupted, orq.Wait(60, &err)) << err;
    EXPECT_NE(std::string::npos, err.find("orq: interrupted: order " + orderSn + " is placed and not paid; \"orq paid " +
                                          orderSn + "\" asks again"))
        << err;
    const orqtest::RunResult paid = user_->Orq({"paid", orderSn});
    EXPECT_EQ(4, paid.exitCode) << Describe(paid);
}

// A wait's --timeout holds each request to the time left: a long poll the service
// holds for a minute ends with the wait.
TEST_F(OrqInterruptTest, AWaitsTimeoutCutsTheRequestInFlight) {
    ASSERT_EQ(0, user_->Orq({"dev", "fault", "delay", "60", "--route", "userWxScanLoginLong"}).exitCode);
    const orqtest::RunResult r = user_->Orq({"login", "wechat", "--long", "--timeout", "3"});
    EXPECT_EQ(1, r.exitCode) << Describe(r);
    EXPECT_NE(std::string::npos, r.err.find("the QR code was not confirmed within 3 s")) << Describe(r);
    EXPECT_LE(r.seconds, 3 + kEndBoundSeconds) << Describe(r);
    EXPECT_EQ(1u, TracedRequests("userWxScanLoginLong")) << "the cut poll was sent again";
}

// Whether the process's main thread waits in a write to its standard output (the
// system's call number 1, descriptor 1).
bool WritesToStandardOutput(pid_t pid) {
    return ReadFile("/proc/" + std::to_string(pid) + "/syscall").compare(0, 6, "1 0x1 ") == 0;
}

// Whether the process has ended, or is down to its main thread: orq's Ctrl-C thread
// ends once it has handled the first one.
bool EndedOrDownToOneThread(pid_t pid) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    return status.empty() || status.find("\nThreads:\t1\n") != std::string::npos ||
           status.find("\nState:\tZ") != std::string::npos;
}

// Ctrl-C after orq let the module go: with --json the result is written last, after
// the module is unloaded, so a full pipe holds orq there. The Ctrl-C must not call
// into the module that is gone.
TEST_F(OrqInterruptTest, CtrlCAfterTheModuleIsUnloadedEndsOrqCleanly) {
    const std::vector<std::string> commands[] = {
        {"--json", "version"},  // the library loaded, no manager
        {"--json", "member"},   // a manager started and released
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(args.back());
        int pipeEnds[2];
        ASSERT_EQ(0, pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK));
        // Filled to the last byte, then blocking again: orq's first write waits.
        const std::string block(4096, 'x');
        while (write(pipeEnds[1], block.data(), block.size()) > 0) {
        }
        while (write(pipeEnds[1], block.data(), 1) > 0) {
        }
        ASSERT_EQ(0, fcntl(pipeEnds[1], F_SETFL, 0));
        std::vector<std::string> argv = {orqtest::ToolsFolder() + "/orq"};
        argv.insert(argv.end(), args.begin(), args.end());
        CBackground orq(argv, user_->env, pipeEnds[1]);
        close(pipeEnds[1]);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline && !WritesToStandardOutput(orq.Pid())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(WritesToStandardOutput(orq.Pid())) << "orq never wrote its result";
        orq.Interrupt();
        // The pipe is drained only once the Ctrl-C was handled, so that it surely came
        // before the result was written whole.
        while (Clock::now() < deadline && !EndedOrDownToOneThread(orq.Pid())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string output;
        std::thread drain([&] {
            char buffer[4096];
            for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
        });
        std::string err;
        const int code = orq.Wait(60, &err);
        drain.join();
        close(pipeEnds[0]);
        EXPECT_EQ(kInterrupted, code) << "128 + 11 is SIGSEGV\n" << err;
    }
}

}  // namespace
