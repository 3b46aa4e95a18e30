// The host's log handler through its export: what it receives and on which threads,
// that a handler taken out is never called again while the worker logs, that null
// brings the default sink back, and that a handler calling into the module does not
// hang it. LogCapture takes the default sink's place where a test must see it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "module/AppManager.h"

namespace {

using orqtest::LogCapture;
using orqtest::TlsServer;

const char kProductPath[] = "/api/buyer/goods/goods/get/app";
const char kSavePath[] = "/api/common/point/save";
const char kRetryLine[] = "[WARN] Request failed, Try after 5 seconds";

struct Received {
    int level;
    std::string line;  // as the handler got it: "<source>:<line> <text>"
    unsigned long thread;
};

// The text after "<source>:<line> ", or "" when the line does not start that way.
std::string TextOf(const std::string& line) {
    const size_t blank = line.find(' ');
    const size_t colon = line.rfind(':', blank);
    if (blank == std::string::npos || colon == std::string::npos || colon == 0 || colon + 1 == blank) return "";
    for (size_t i = colon + 1; i < blank; ++i) {
        if (line[i] < '0' || line[i] > '9') return "";
    }
    return line.substr(blank + 1);
}

// A host's handler: records every call with the thread it came on. Once retired (after
// the call that took it out returned), any call in progress is a fault.
class Recorder {
public:
    // With the host's thread given, the first call from any other thread is held inside
    // the handler until the host begins taking the handler out, and then a while
    // longer, so a removal that does not wait for calls in progress returns (wrongly)
    // while that call still runs.
    explicit Recorder(unsigned long hostThread = 0) : hostThread_(hostThread) {}

    static void ORQ_CALL Receive(void* context, int level, const char* line) {
        static_cast<Recorder*>(context)->Add(level, line);
    }
    // A call that begins after the removal returned, or is still running when it
    // returns, breaks the promise; the check at both ends sees either.
    void Add(int level, const char* line) {
        bool late = retired_.load();
        const unsigned long thread = ZelLib::platform::CurrentThreadId();
        std::unique_lock<std::mutex> lock(mutex_);
        received_.push_back({level, line ? line : "(null)", thread});
        changed_.notify_all();
        if (hostThread_ != 0 && thread != hostThread_ && !held_) {
            held_ = true;
            changed_.wait_for(lock, std::chrono::seconds(30), [this] { return removing_; });
            changed_.wait_for(lock, std::chrono::milliseconds(100), [this] { return retired_.load(); });
        }
        late = late || retired_.load();
        if (late) ++callsAfterRemoval_;
    }

    std::vector<Received> Lines() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    std::vector<Received> WithText(const std::string& text) const {
        std::vector<Received> out;
        for (const Received& r : Lines()) {
            if (TextOf(r.line) == text) out.push_back(r);
        }
        return out;
    }
    bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(received_); });
    }
    // True once a call from another thread than the host's is held inside the handler.
    bool WaitUntilHeld() const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
    }
    void BeginRemoval() {
        std::lock_guard<std::mutex> guard(mutex_);
        removing_ = true;
        changed_.notify_all();
    }
    // Called once the call that took the handler out has returned.
    void Retire() {
        std::lock_guard<std::mutex> guard(mutex_);
        retired_.store(true);
        changed_.notify_all();
    }
    int CallsAfterRemoval() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return callsAfterRemoval_;
    }

private:
    const unsigned long hostThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> received_;
    bool held_ = false;
    bool removing_ = false;
    std::atomic<bool> retired_{false};
    int callsAfterRemoval_ = 0;
};

// Runs `body` on a thread of its own and fails the whole run when it does not finish:
// a deadlocked logger would otherwise hang the suite until its time-out.
void FinishesOrEndTheRun(const std::function<void()>& body, const char* what) {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread worker([&] {
        body();
        std::lock_guard<std::mutex> guard(m);
        finished = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        std::fprintf(stderr, "FATAL: %s did not finish within 60 s: the logger is deadlocked\n", what);
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    worker.join();
}

// Takes the handler out when the test's scope ends, before the handler's context (a
// local declared earlier) dies: the worker may still log until TearDown releases the
// manager.
struct HandlerRemovedAtScopeEnd {
    ~HandlerRemovedAtScopeEnd() { ORQSetLogHandler(nullptr, nullptr); }
};

class LogHandlerTest : public ::testing::Test {
protected:
    void TearDown() override {
        ORQSetLogHandler(nullptr, nullptr);
        if (ORQM::g_appManager) ORQM::g_appManager->Release();
    }
    // A service whose event route answers without a body: every batch the worker sends
    // costs five attempts, each logged on the worker's thread.
    void ServeWithSilentEventRoute(TlsServer& server) {
        server.RouteEnvelope("GET", kProductPath, 200, "{\"appId\":\"42\"}");
        server.RouteReply("POST", kSavePath, orqtest::Reply{200, "", "application/json"});
        server.UseAsService();
    }

    orqtest::TestClock clock;  // the request cycle's pauses pass at once
};

// ORQ_LOG_LEVEL is "off" in the test process: the handler gets every level anyway.
TEST_F(LogHandlerTest, FailedStartAgainstARefusedPortReachesTheHandlerWithLevelsAndThreads) {
    int port = 0;
    {
        TlsServer closed;
        port = closed.Port();
    }
    orqtest::SetEnv("ORQ_SERVICE_URL", ("https://localhost:" + std::to_string(port) + "/").c_str());
    Recorder recorder;
    const HandlerRemovedAtScopeEnd removeHandler;
    ORQSetLogHandler(&Recorder::Receive, &recorder);
    EXPECT_EQ(nullptr, ORQInit("app"));

    const unsigned long host = ZelLib::platform::CurrentThreadId();
    struct Case {
        const char* text;
        int level;
        size_t count;
        bool onHostThread;  // else on the manager's own thread
    } cases[] = {
        {kRetryLine, ORQ_LOG_WARN, 5, true},
        {"[EROR] ProductInfo section failed", ORQ_LOG_ERROR, 1, true},
        {"[EROR] Failed to iniaitlize appManager", ORQ_LOG_ERROR, 1, true},
        {"Info: UserThread appManager startup", ORQ_LOG_INFO, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<Received> lines = recorder.WithText(c.text);
        EXPECT_EQ(c.count, lines.size());
        for (const Received& r : lines) {
            EXPECT_EQ(c.level, r.level);
            EXPECT_EQ(c.onHostThread, r.thread == host);
        }
    }
    for (const Received& r : recorder.Lines()) {
        EXPECT_NE("", TextOf(r.line)) << "no \"<source>:<line> \" at the start of: " << r.line;
        EXPECT_EQ(std::string::npos, r.line.find('\n')) << r.line;
    }
}

TEST_F(LogHandlerTest, TheWorkersLinesReachTheHandlerOnTheWorkersThread) {
    TlsServer server;
    ServeWithSilentEventRoute(server);
    Recorder recorder;
    const HandlerRemovedAtScopeEnd removeHandler;
    ORQSetLogHandler(&Recorder::Receive, &recorder);
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    orqtest::CommitNumbered(commit, 10);
    commit->Release();

    const unsigned long host = ZelLib::platform::CurrentThreadId();
    ASSERT_TRUE(recorder.WaitFor([&](const std::vector<Received>& lines) {
        size_t fromWorker = 0;
        for (const Received& r : lines) fromWorker += r.thread != host && TextOf(r.line) == kRetryLine;
        return fromWorker >= 5;
    })) << "the worker's failed send did not reach the handler";
    const std::vector<Received> started = recorder.WithText("Info: UserThread appManager startup");
    ASSERT_EQ(1u, started.size());
    for (const Received& r : recorder.WithText(kRetryLine)) {
        EXPECT_EQ(started[0].thread, r.thread) << "a retry line came from another thread than the worker";
        EXPECT_EQ(ORQ_LOG_WARN, r.level);
    }
}

// The handler may call ORQSetCallTimeout, and it also runs on the worker: a limit it
// sets there (here far shorter than a connection) must leave the worker's batches,
// and the sending of what is still queued at Release, under the module's own bounds.
TEST_F(LogHandlerTest, ATimeLimitSetByTheHandlerOnTheWorkerLeavesItsBatchesAlone) {
    TlsServer server;
    server.RouteEnvelope("GET", kProductPath, 200, "{\"appId\":\"42\"}");
    server.RouteEnvelope("POST", kSavePath, 200, "");
    server.UseAsService();
    struct Limiting {
        Recorder recorder;
        static void ORQ_CALL Receive(void* context, int level, const char* line) {
            auto* self = static_cast<Limiting*>(context);
            if (TextOf(line) == "Info: UserThread appManager startup") ORQSetCallTimeout(1);
            self->recorder.Add(level, line);
        }
    } handler;
    const HandlerRemovedAtScopeEnd removeHandler;
    ORQSetLogHandler(&Limiting::Receive, &handler);
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    ASSERT_TRUE(handler.recorder.WaitFor([](const std::vector<Received>& lines) {
        for (const Received& r : lines) {
            if (TextOf(r.line) == "Info: UserThread appManager startup") return true;
        }
        return false;
    }));
    const std::string cut = "[INFO] Request past the call time limit of 1 ms";
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    for (int i = 0; i < 13; ++i) {
        commit->SetValue("n", std::to_string(i).c_str());
        commit->Commit(0);
        if (i == 9) {
            // The tenth sends the first batch: it arrives, or the worker logs its cut.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (server.RequestCount() < 2 && handler.recorder.WithText(cut).empty()) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "the first batch went nowhere";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    commit->Release();
    manager->Release();  // sends the three still held
    size_t saves = 0;
    for (const auto& r : server.Requests()) saves += r.path == kSavePath;
    EXPECT_EQ(2u, saves);
    EXPECT_EQ(0u, handler.recorder.WithText(cut).size());
    for (const Received& r : handler.recorder.Lines()) {
        EXPECT_EQ(std::string::npos, r.line.find("Gave up")) << r.line;
    }
}

// Handlers are taken out (by null or by the next one) while the worker logs without
// pause, each while the worker is inside it; each is retired once the call that took
// it out returned. Run under ThreadSanitizer by ci/sanitize.sh.
TEST_F(LogHandlerTest, AHandlerTakenOutIsNeverCalledAgainWhileTheWorkerLogs) {
    TlsServer server;
    ServeWithSilentEventRoute(server);
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    std::atomic<bool> stop{false};
    std::thread committer([&] {
        ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
        while (!stop.load()) {
            if (ORQM::g_appManager->QueuedEvents() < 20) {
                commit->SetValue("n", "1");
                commit->Commit(0);
            } else {
                std::this_thread::yield();
            }
        }
        commit->Release();
    });

    const unsigned long host = ZelLib::platform::CurrentThreadId();
    std::vector<std::unique_ptr<Recorder>> recorders;
    recorders.push_back(std::unique_ptr<Recorder>(new Recorder(host)));
    ORQSetLogHandler(&Recorder::Receive, recorders.back().get());
    bool heldEveryOne = true;
    for (int round = 0; round < 12 && heldEveryOne; ++round) {
        Recorder* installed = recorders.back().get();
        heldEveryOne = installed->WaitUntilHeld();
        if (!heldEveryOne) break;
        installed->BeginRemoval();
        if (round % 2 == 0) {
            recorders.push_back(std::unique_ptr<Recorder>(new Recorder(host)));
            ORQSetLogHandler(&Recorder::Receive, recorders.back().get());
            installed->Retire();
        } else {
            ORQSetLogHandler(nullptr, nullptr);
            installed->Retire();
            recorders.push_back(std::unique_ptr<Recorder>(new Recorder(host)));
            ORQSetLogHandler(&Recorder::Receive, recorders.back().get());
        }
    }
    recorders.back()->BeginRemoval();
    ORQSetLogHandler(nullptr, nullptr);
    recorders.back()->Retire();
    stop.store(true);
    committer.join();
    EXPECT_TRUE(heldEveryOne) << "a handler got nothing from the worker within 30 s";
    for (size_t i = 0; i < recorders.size(); ++i) {
        EXPECT_EQ(0, recorders[i]->CallsAfterRemoval()) << "handler " << i << " ran after it was taken out";
    }
}

TEST_F(LogHandlerTest, NullRestoresTheDefaultSink) {
    LogCapture defaultSink;
    Recorder recorder;
    orqtest::SetEnv("ORQ_SERVICE_URL", "http://localhost/");  // refused before any request
    const std::string refused = "[EROR] Invalid service URL setting: ";

    ORQSetLogHandler(&Recorder::Receive, &recorder);
    EXPECT_EQ(nullptr, ORQInit("app"));
    ASSERT_EQ(1u, recorder.Lines().size());
    EXPECT_EQ(0u, TextOf(recorder.Lines()[0].line).rfind(refused, 0)) << recorder.Lines()[0].line;
    EXPECT_EQ(ORQ_LOG_ERROR, recorder.Lines()[0].level);
    EXPECT_EQ(0u, defaultSink.CountContaining(refused)) << "the default sink got a line the handler took";

    ORQSetLogHandler(nullptr, nullptr);
    EXPECT_EQ(nullptr, ORQInit("app"));
    EXPECT_EQ(1u, recorder.Lines().size()) << "the handler was called after null replaced it";
    EXPECT_EQ(1u, defaultSink.CountContaining(refused));
}

// On its first call the handler logs, calls an operation that logs and puts another
// handler in its own place. None of it may hang; the lines it causes go to the default
// sink and never back into the handler.
TEST_F(LogHandlerTest, AHandlerThatCallsBackIntoTheModuleDoesNotHangIt) {
    TlsServer server;
    server.RouteEnvelope("GET", kProductPath, 200, "{\"appId\":\"42\"}");
    server.UseAsService();
    LogCapture defaultSink;
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    // The worker's own start line must not land in the handler below.
    ASSERT_TRUE(defaultSink.WaitFor("Info: UserThread appManager startup"));
    ORQM::IOrder* order = manager->CreateOrder("sku");
    ASSERT_NE(nullptr, order);

    struct CallingBack {
        ORQM::IOrder* order = nullptr;
        Recorder successor;
        std::vector<std::string> received;  // the idle worker logs nothing: one thread only
        static void ORQ_CALL Receive(void* context, int level, const char* line) {
            auto* self = static_cast<CallingBack*>(context);
            self->received.push_back(line);
            if (self->received.size() > 1) return;
            ZLOG_WARN("logged by the handler itself");
            self->order->GetPayQrCode(true);  // no order placed: logs an error and returns
            ORQSetLogHandler(&Recorder::Receive, &self->successor);
            (void)level;
        }
    } handler;
    handler.order = order;

    const HandlerRemovedAtScopeEnd removeHandler;
    ORQSetLogHandler(&CallingBack::Receive, &handler);
    FinishesOrEndTheRun([&] { order->GetPayQrCode(true); }, "an operation whose handler calls back");
    FinishesOrEndTheRun([] { ZLOG_WARN("after the handler replaced itself"); }, "logging after the swap");

    ASSERT_EQ(1u, handler.received.size()) << "the handler was entered again from within itself";
    EXPECT_EQ("[EROR] Invalid sn, No pay method", TextOf(handler.received[0]));
    EXPECT_EQ(1u, defaultSink.Count("logged by the handler itself"));
    EXPECT_EQ(1u, defaultSink.Count("[EROR] Invalid sn, No pay method")) << "the nested operation's line is lost";
    // The outer operation's next line (its soft assertion) and everything after it
    // went to the successor.
    const std::vector<Received> next = handler.successor.Lines();
    ASSERT_EQ(2u, next.size());
    EXPECT_EQ(0u, TextOf(next[0].line).rfind("Error: assertion failed at Order.cpp:", 0)) << next[0].line;
    EXPECT_EQ("after the handler replaced itself", TextOf(next[1].line));
    order->Release();
}


// A login answer with code 200 and no access token makes every request that carries
// the token log "Path [result/accessToken] not found" while it reads the login. The
// handler on that thread (A) waits until another thread (B) is inside the handler and
// then replaces itself, which waits for B's call to end; B's handler reads the login
// with GetLoginInfo. A module that logs while it holds the login's lock hangs both.
TEST_F(LogHandlerTest, AHandlerReadingTheLoginWhileAnotherReplacesItDoesNotDeadlock) {
    TlsServer server;
    server.RouteEnvelope("GET", kProductPath, 200, "{\"appId\":\"42\"}");
    server.RouteEnvelope("POST", "/api/buyer/ease/passport/member/sms/login", 200, "{\"refreshToken\":\"r\"}");
    server.RouteEnvelope("GET", "/api/buyer/ease/passport/member/info", 200, "{\"nickName\":\"m\"}");
    server.UseAsService();
    LogCapture defaultSink;
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    ASSERT_TRUE(defaultSink.WaitFor("Info: UserThread appManager startup"));
    ORQM::ISmsLogin* login = manager->CreateSmsLogin("13800000000");
    ASSERT_NE(nullptr, login);
    ASSERT_TRUE(login->SetSmsCode("1234"));
    ASSERT_EQ(0, login->Login(false));
    login->Release();

    struct Crossing {
        ORQM::IORQManager* manager = nullptr;
        Recorder successor;
        std::mutex mutex;
        std::condition_variable changed;
        bool aInside = false, bInside = false, bRead = false;
        bool WaitUntil(bool& flag) {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(20), [&] { return flag; });
        }
        void Set(bool& flag) {
            std::lock_guard<std::mutex> guard(mutex);
            flag = true;
            changed.notify_all();
        }
        static void ORQ_CALL Receive(void* context, int, const char* line) {
            auto* self = static_cast<Crossing*>(context);
            const std::string text = TextOf(line);
            if (text == "[WARN] Path [result/accessToken] not found") {
                self->Set(self->aInside);
                if (self->WaitUntil(self->bInside)) ORQSetLogHandler(&Recorder::Receive, &self->successor);
            } else if (text == "thread B enters the handler") {
                self->Set(self->bInside);
                ORQM::IDataAgent* info = self->manager->GetLoginInfo();
                if (info) info->Release();
                self->Set(self->bRead);
            }
        }
    } crossing;
    crossing.manager = manager;

    const HandlerRemovedAtScopeEnd removeHandler;
    ORQSetLogHandler(&Crossing::Receive, &crossing);
    FinishesOrEndTheRun(
        [&] {
            std::thread b([&] {
                if (crossing.WaitUntil(crossing.aInside)) ZLOG_WARN("thread B enters the handler");
            });
            ORQM::IDataAgent* member = manager->QueryMemberInfo(0);
            if (member) member->Release();
            b.join();
        },
        "a request whose handler replaces itself while another thread's handler reads the login");
    EXPECT_TRUE(crossing.aInside) << "the request did not log the missing access token";
    EXPECT_TRUE(crossing.bInside);
    EXPECT_TRUE(crossing.bRead) << "GetLoginInfo inside the handler did not return";
}

}  // namespace
