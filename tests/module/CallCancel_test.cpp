// A host stops its calls: ORQCancelCalls cuts every call in flight on any thread, and
// ORQSetCallTimeout bounds the calls of one thread. Real threads against the loopback
// service, in real time (no test clock: the pauses between attempts are what a limit
// must cut); the thread-sanitizer job runs this suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "module/SlotDrivers.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using orqtest::Same;

// The promise is 200 ms; the rest is room for a loaded two-core machine and Wine.
constexpr milliseconds kCutBound{200 + 800};
constexpr milliseconds kDeadline{60000};

const char kCancelledLine[] = "[INFO] Request cancelled";
const char kRetryLine[] = "[WARN] Request failed, Try after 5 seconds";

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Routes that take a request and keep silent until the test lets it go (then they fail
// it with 503), so a call stays inside its exchange as long as the test likes. Each
// held request holds one of the server's threads: LetGo frees them.
class Silence {
public:
    ~Silence() { Lift(); }

    orqtest::TlsServer::Handler Handler() {
        return [this](const orqtest::RecordedRequest&) {
            std::unique_lock<std::mutex> lock(mutex_);
            const int index = ++arrived_;
            changed_.notify_all();
            changed_.wait_for(lock, kDeadline, [&] { return lifted_ || letGo_ >= index; });
            return orqtest::Reply{503, ""};
        };
    }
    // Waits until `count` requests in all have come into the silence.
    bool WaitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return arrived_ >= count; });
    }
    int Arrived() {
        std::lock_guard<std::mutex> guard(mutex_);
        return arrived_;
    }
    // Lets every request held now go; later ones are held again.
    void LetGo() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            letGo_ = arrived_;
        }
        changed_.notify_all();
    }
    void Lift() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lifted_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int letGo_ = 0;
    bool lifted_ = false;
};

// Runs `call` on a thread of its own; Finished waits for it with a deadline.
class CallThread {
public:
    explicit CallThread(std::function<void()> call)
        : thread_([this, call] {
              call();
              std::lock_guard<std::mutex> guard(mutex_);
              done_ = true;
              ended_ = Clock::now();
              changed_.notify_all();
          }) {}
    ~CallThread() { thread_.join(); }

    bool Finished(milliseconds limit = kDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return done_; });
    }
    Clock::time_point Ended() {
        std::lock_guard<std::mutex> guard(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    Clock::time_point ended_;
    std::thread thread_;
};

// The silence outlives the server, whose handlers wait in it: it is a base made before
// the server's.
struct HeldSilence {
    Silence silence;
};

class CallCancel : protected HeldSilence, public orqtest::SignedInServiceTest {
protected:
    void TearDown() override {
        silence.Lift();
        SignedInServiceTest::TearDown();
    }

    // Cancels once the call on `thread` is inside `arrivals` exchanges in all; the
    // milliseconds from the cancel to the call's return.
    long long CancelAfterArrivals(CallThread& thread, int arrivals) {
        EXPECT_TRUE(silence.WaitForArrivals(arrivals));
        const Clock::time_point cancelled = Clock::now();
        ORQCancelCalls();
        EXPECT_TRUE(thread.Finished()) << "the call did not return after the cancel";
        silence.LetGo();
        return std::chrono::duration_cast<milliseconds>(thread.Ended() - cancelled).count();
    }

};

TEST_F(CallCancel, ALongWeChatPollCancelledFromAnotherThreadReturnsMinus3) {
    server.Route("POST", "/api/buyer/ease/passport/member/userWxScanLoginLong/*", silence.Handler());
    ORQM::IWeChatLogin* login = manager->CreateWeChatLogin();
    ASSERT_NE(nullptr, login);
    int result = 0;
    CallThread poll([&] { result = login->Login(true); });
    const long long ms = CancelAfterArrivals(poll, 1);
    EXPECT_EQ(-3, result);
    EXPECT_LE(ms, kCutBound.count());
    EXPECT_EQ(1u, log.Count(kCancelledLine));
    EXPECT_EQ(0u, log.CountContaining("Exchange with")) << "the cycle's line alone tells of the cut";
    EXPECT_EQ(0u, log.CountContaining("[WARN] Request to")) << "a cancel is no failure of the service";
    EXPECT_EQ(1, silence.Arrived()) << "a cancelled poll sends nothing more";
    login->Release();
}

// A cancel that comes before the exchange's connection is made (here: from the log
// handler, on the calling thread, at the line a request without sign-in logs just
// before it goes out) cuts the exchange before anything reaches the service.
void ORQ_CALL CancelAtMissingToken(void* context, int, const char* line) {
    if (std::strstr(line, "[EROR] Invalid access token, Need login")) {
        ORQCancelCalls();
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
    }
}

TEST_F(CallCancel, ACancelBeforeTheConnectionSendsNothing) {
    manager->Release();
    manager = ORQInit("app");  // a manager nobody signed in to
    ASSERT_NE(nullptr, manager);
    std::atomic<int> cancels{0};
    ORQSetLogHandler(&CancelAtMissingToken, &cancels);
    const Clock::time_point start = Clock::now();
    ORQM::IDataAgent* member = manager->QueryMemberInfo(0);
    const long long ms = MsSince(start);
    ORQSetLogHandler(nullptr, nullptr);
    EXPECT_EQ(nullptr, member);
    EXPECT_EQ(1, cancels.load());
    EXPECT_LE(ms, kCutBound.count());
    // Answered only after any earlier request on the server's threads was taken.
    ORQM::IDataAgent* product = manager->QueryProductInfoV2("ct");
    ASSERT_NE(nullptr, product);
    product->Release();
    for (const orqtest::RecordedRequest& r : server.Requests()) {
        EXPECT_EQ(std::string::npos, r.path.find("member/info")) << "the cut request reached the service";
    }
}

// Each kind of operation, cut inside its exchange, gives its documented failure value
// and sends nothing more.
TEST_F(CallCancel, EveryKindOfOperationCutInsideItsExchangeFailsAsDocumented) {
    server.Route("GET", "/*", silence.Handler());
    server.Route("POST", "/*", silence.Handler());
    ORQM::IWeChatLogin* wechat = manager->CreateWeChatLogin();
    ORQM::ISmsLogin* sms = manager->CreateSmsLogin("13800000000");
    ORQM::IOrder* order = manager->CreateOrder("sku");
    ORQM::ISearchAgent* orders = manager->QueryOrders("");
    ASSERT_TRUE(wechat && sms && order && orders);
    struct Case {
        const char* operation;
        std::function<bool()> failsAsDocumented;
    } cases[] = {
        {"IWeChatLogin::Login (short poll)", [&] { return wechat->Login(false) == -3; }},
        {"IWeChatLogin::GetQrCode", [&] { return Same(wechat->GetQrCode(), ""); }},
        {"ISmsLogin::SendSms", [&] { return !sms->SendSms("v"); }},
        {"ISmsLogin::Login", [&] { return sms->SetSmsCode("1") && sms->Login(false) == -3; }},
        {"IOrder::PlaceOrder", [&] { return !order->PlaceOrder("", "") && Same(order->GetSn(), ""); }},
        {"IOrder::QueryPaid", [&] { return !order->QueryPaid("o1"); }},
        {"ISearchAgent::NextPage", [&] { return orders->NextPage() == nullptr && orders->GetPage() == 0; }},
        {"QueryProductInfoV2", [&] { return manager->QueryProductInfoV2("ct") == nullptr; }},
        {"ReceiveCoupons", [&] { return manager->ReceiveCoupons("c1") == nullptr; }},
        {"QueryMemberInfo", [&] { return manager->QueryMemberInfo(0) == nullptr; }},
        {"QueryHashKey", [&] { return Same(manager->QueryHashKey("a"), ""); }},
    };
    int arrivals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        bool ok = false;
        CallThread call([&] { ok = c.failsAsDocumented(); });
        EXPECT_LE(CancelAfterArrivals(call, ++arrivals), kCutBound.count());
        EXPECT_TRUE(ok);
        EXPECT_EQ(arrivals, silence.Arrived()) << "the cut operation sent another request";
    }
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), log.Count(kCancelledLine));
    orders->Release();
    order->Release();
    sms->Release();
    wechat->Release();
}

// A product query on a thread with a 2000 ms limit, against a service that refuses
// connections, ends in the pause after its first attempt; the same thread's next call,
// without the limit, runs the module's full cycle again (here: into its second pause).
TEST_F(CallCancel, AThreadsLimitEndsACycleOfRefusedAttemptsAndZeroRestoresTheFullCycle) {
    manager->Release();
    manager = nullptr;
    {
        orqtest::TlsServer gone;  // the service the manager keeps, closed once it started
        orqtest::RouteEveryEndpoint(gone);
        gone.UseAsService();
        manager = ORQInit("app");
        ASSERT_NE(nullptr, manager);
    }
    ORQM::IDataAgent* limited = reinterpret_cast<ORQM::IDataAgent*>(1);
    ORQM::IDataAgent* unlimited = reinterpret_cast<ORQM::IDataAgent*>(1);
    long long limitedMs = 0;
    std::atomic<long long> unlimitedStart{0};
    const Clock::time_point origin = Clock::now();
    CallThread calls([&] {
        ORQSetCallTimeout(2000);
        Clock::time_point start = Clock::now();
        limited = manager->QueryProductInfoV2("ct");
        limitedMs = MsSince(start);
        ORQSetCallTimeout(0);
        unlimitedStart = MsSince(origin);
        unlimited = manager->QueryProductInfoV2("ct");
    });
    ASSERT_TRUE(log.WaitFor("[INFO] Request past the call time limit of 2000 ms", kDeadline));
    // The unlimited call's second refused attempt comes after its first full pause.
    const Clock::time_point limit = Clock::now() + kDeadline;
    while (log.Count(kRetryLine) < 3 && Clock::now() < limit) {
        ASSERT_FALSE(calls.Finished(milliseconds(20))) << "the unlimited call ended early";
    }
    ASSERT_EQ(3u, log.Count(kRetryLine));
    EXPECT_GE(MsSince(origin) - unlimitedStart.load(), 4500) << "the pause was cut without a limit";
    ORQCancelCalls();
    ASSERT_TRUE(calls.Finished());
    EXPECT_EQ(nullptr, limited);
    EXPECT_LE(limitedMs, 2200 + 800);
    EXPECT_GE(limitedMs, 1900) << "the call ended before its limit";
    EXPECT_EQ(nullptr, unlimited);
    EXPECT_EQ(1u, log.Count(kCancelledLine));
}

// The limit also cuts an exchange that gets no answer, within its bound, and no
// further attempt goes out.
TEST_F(CallCancel, AThreadsLimitCutsAnExchangeWithoutAnswer) {
    server.Route("GET", "/api/buyer/goods/goods/get/v2/app", silence.Handler());
    ORQM::IDataAgent* product = reinterpret_cast<ORQM::IDataAgent*>(1);
    long long ms = 0;
    CallThread call([&] {
        ORQSetCallTimeout(2000);
        const Clock::time_point start = Clock::now();
        product = manager->QueryProductInfoV2("ct");
        ms = MsSince(start);
    });
    ASSERT_TRUE(call.Finished());
    EXPECT_EQ(nullptr, product);
    EXPECT_LE(ms, 2200 + 800);
    EXPECT_GE(ms, 1900);
    EXPECT_EQ(1, silence.Arrived());
    EXPECT_EQ(1u, log.Count("[INFO] Request past the call time limit of 2000 ms"));
    EXPECT_EQ(0u, log.CountContaining("Exchange with"));
}

// A cancel while no call runs, and cancels made before a call starts, leave the calls
// that follow as they would be without them.
TEST_F(CallCancel, ACancelWhileNoCallRunsChangesNothing) {
    ORQCancelCalls();
    ORQCancelCalls();
    size_t count = 0;
    const orqtest::SlotDriver* drivers = orqtest::EverySlot(count);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(drivers[i].name);
        EXPECT_TRUE(drivers[i].run(*manager));
    }
    EXPECT_EQ(0u, log.Count(kCancelledLine));
    EXPECT_EQ(0u, log.Count(kRetryLine));
}

// The manager's worker is not the host's call: a batch in flight when the host
// cancels goes on and gets its answer.
TEST_F(CallCancel, TheWorkersBatchGoesOnThroughACancel) {
    server.Route("POST", "/api/common/point/save", silence.Handler());
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    ASSERT_NE(nullptr, commit);
    orqtest::CommitNumbered(commit, 11);
    commit->Release();
    ASSERT_TRUE(silence.WaitForArrivals(1));
    ORQCancelCalls();
    server.Route("POST", "/api/common/point/save", [](const orqtest::RecordedRequest&) {
        return orqtest::Reply{200, orqtest::Envelope(200, "")};
    });
    silence.Lift();  // the held attempt fails now; the worker's cycle tries again
    EXPECT_TRUE(log.WaitFor(kRetryLine, kDeadline));
    EXPECT_EQ(0u, log.Count(kCancelledLine));
}

// Cancels racing with calls of every slot on eight threads: every call returns, and a
// call after the last cancel succeeds.
TEST_F(CallCancel, CancelsRacingWithCallsOnEightThreads) {
    constexpr int kThreads = 8;
    size_t count = 0;
    const orqtest::SlotDriver* drivers = orqtest::EverySlot(count);
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t i = 0; i < count; ++i) {
                    drivers[(i + static_cast<size_t>(t)) % count].run(*manager);
                }
            }
            --running;
        });
    }
    std::thread canceller([&] {
        const Clock::time_point start = Clock::now();
        while (running.load() > 0 && MsSince(start) < kDeadline.count()) {
            ORQCancelCalls();
            std::this_thread::yield();
        }
    });
    canceller.join();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, running.load());
    EXPECT_GT(log.Count(kCancelledLine), 0u) << "no cancel met a call in flight: nothing raced";
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(drivers[i].name);
        EXPECT_TRUE(drivers[i].run(*manager));
    }
}

// The latency from a cancel to the return of a long WeChat poll held in its exchange,
// over 100 cancels: printed for the record, each held to the bound.
TEST_F(CallCancel, LatencyFromCancelToReturnOverAHundredCancels) {
    server.Route("POST", "/api/buyer/ease/passport/member/userWxScanLoginLong/*", silence.Handler());
    ORQM::IWeChatLogin* login = manager->CreateWeChatLogin();
    ASSERT_NE(nullptr, login);
    std::vector<long long> latencies;
    for (int i = 1; i <= 100; ++i) {
        int result = 0;
        CallThread poll([&] { result = login->Login(true); });
        latencies.push_back(CancelAfterArrivals(poll, i));
        ASSERT_EQ(-3, result);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("cancel to return over %zu cancels: median %lld ms, worst %lld ms\n", latencies.size(),
                latencies[latencies.size() / 2], latencies.back());
    EXPECT_LE(latencies.back(), kCutBound.count());
    login->Release();
}

}  // namespace
