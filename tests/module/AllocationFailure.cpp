// Memory running out inside the module: this program replaces the global operator
// new, arms it on the test's own thread, and drives every slot and export with one
// allocation failing at each point the call reaches (and then with every fiftieth
// failing). Nothing may be thrown to the caller, nothing may crash, every text
// operation still gives a text, the manager keeps working afterwards, and a start-up
// that fails leaves no manager behind.
//
// Its own program, since the replacement serves every allocation of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "ORQPort.h"
#include "common/ChildProcess.h"
#include "common/Fixtures.h"
#include "module/AppManager.h"
#include "module/SlotDrivers.h"
#include "support/Text.h"

namespace {

// Only the arming thread's allocations count and fail: the loopback server and the
// module's worker allocate on threads of their own.
thread_local long t_failAt = 0;      // allocation number that fails (once); 0: none
thread_local long t_failEvery = 0;   // every n-th fails; 0: none
thread_local std::size_t t_failOnceFrom = 0;  // the next allocation of at least this many bytes fails; 0: none
thread_local long t_counted = 0;     // allocations since arming
thread_local bool t_counting = false;

// The manager's worker is armed from the test's thread and fails on its own: the log
// handler below marks the worker's thread by its start line.
thread_local bool t_isWorker = false;
std::atomic<bool> g_workerArmed{false};
std::atomic<long> g_workerFailAt{0};  // 0: count only
std::atomic<long> g_workerCounted{0};

bool InjectFailure(std::size_t size) {
    if (t_isWorker && g_workerArmed.load()) {
        const long n = g_workerCounted.fetch_add(1) + 1;
        return n == g_workerFailAt.load();
    }
    if (!t_counting) return false;
    ++t_counted;
    if (t_failOnceFrom > 0 && size >= t_failOnceFrom) {
        t_failOnceFrom = 0;
        return true;
    }
    if (t_failEvery > 0) return t_counted % t_failEvery == 0;
    return t_counted == t_failAt;
}

void* Allocate(std::size_t size) noexcept {
    if (InjectFailure(size)) return nullptr;
    return std::malloc(size ? size : 1);
}

}  // namespace

// The replacements pair malloc with free themselves; the compiler's pairing check
// sees only the replaced names.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (void* block = Allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* block = Allocate(size)) return block;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

// Arms the failing allocator on this thread for its lifetime.
class Armed {
public:
    Armed(long failAt, long failEvery) {
        t_failAt = failAt;
        t_failEvery = failEvery;
        t_counted = 0;
        t_counting = true;
    }
    ~Armed() {
        t_counting = false;
        t_failOnceFrom = 0;
    }
    static long Counted() { return t_counted; }
};

class Quiet : public ZelLib::ILogSink {
public:
    Quiet() : previous_(ZelLib::SetLogSink(this)) {}
    ~Quiet() { ZelLib::SetLogSink(previous_); }
    void Write(const ZelLib::LogRecord&) override {}

private:
    ZelLib::ILogSink* previous_;
};

class AllocationFailure : public ::testing::Test {
protected:
    void SetUp() override {
        orqtest::RouteEveryEndpoint(server);
        server.UseAsService();
        Start();
    }
    void TearDown() override {
        if (ORQM::g_appManager) ORQM::g_appManager->Release();
        EXPECT_EQ(0, orqtest::NullTexts().exchange(0));
    }

    void Start() { orqtest::StartSignedIn(manager); }

    // Calls `call` with no failure to count its allocations, then once with each of
    // them failing; an exception reaching this frame is a fault of the module.
    template <typename Call>
    void AtEveryFailurePoint(const char* name, Call call) {
        long total = 0;
        {
            Armed counting(0, 0);
            call();
            total = Armed::Counted();
        }
        for (long point = 1; point <= total; ++point) {
            try {
                Armed failing(point, 0);
                call();
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << ": " << e.what() << " escaped at allocation " << point << " of " << total;
            } catch (...) {
                ADD_FAILURE() << name << ": an exception escaped at allocation " << point << " of " << total;
            }
            server.ClearRequests();
        }
    }

    orqtest::TestClock clock;
    Quiet quiet;
    orqtest::TlsServer server;
    ORQM::IORQManager* manager = nullptr;
};

// One failure at each point of each slot; afterwards the same slot works again.
TEST_F(AllocationFailure, EverySlotAtEveryPoint) {
    size_t count = 0;
    const orqtest::SlotDriver* drivers = orqtest::EverySlot(count);
    for (size_t i = 0; i < count; ++i) {
        const orqtest::SlotDriver& driver = drivers[i];
        ASSERT_TRUE(driver.run(*manager)) << driver.name << " fails without any allocation failing";
        AtEveryFailurePoint(driver.name, [&] { driver.run(*manager); });
        EXPECT_TRUE(driver.run(*manager)) << driver.name << " no longer works after the failures";
    }
}

// Every fiftieth allocation fails through whole passes over all slots, from several
// starting points, so failures also meet the failure paths of earlier ones.
TEST_F(AllocationFailure, TwoPercentOfAllAllocations) {
    size_t count = 0;
    const orqtest::SlotDriver* drivers = orqtest::EverySlot(count);
    const int phases = std::getenv("ORQ_TEST_LIGHT") ? 5 : 25;
    for (int phase = 0; phase < phases; ++phase) {
        try {
            Armed failing(0, 50);
            t_counted = phase;
            for (size_t i = 0; i < count; ++i) drivers[i].run(*manager);
        } catch (...) {
            ADD_FAILURE() << "an exception escaped in phase " << phase;
        }
    }
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(drivers[i].run(*manager)) << drivers[i].name;
}

// A body the writer could not hold whole is never sent. The first large block fails
// once, so the body's buffer stops growing part way while everything else the call
// needs is still had: that attempt fails, as for any other failure, and the next one
// sends the whole body.
TEST_F(AllocationFailure, ABodyCutShortByMemoryIsNeverSent) {
    constexpr int kPairs = 4000;  // about 240 kB of body
    std::vector<std::string> a, b;
    std::vector<const char*> keysA, keysB;
    for (int i = 0; i < kPairs; ++i) {
        a.push_back("hash-key-a-" + std::to_string(i));
        b.push_back("hash-key-b-" + std::to_string(i));
    }
    for (int i = 0; i < kPairs; ++i) {
        keysA.push_back(a[i].c_str());
        keysB.push_back(b[i].c_str());
    }
    {
        Armed failing(0, 0);
        t_failOnceFrom = 96 * 1024;
        manager->StoreHashKeys(keysA.data(), keysB.data(), kPairs);
    }
    size_t stores = 0;
    for (const orqtest::RecordedRequest& request : server.Requests()) {
        if (request.path.find("filehash") == std::string::npos) continue;
        ++stores;
        Json::Value sent;
        EXPECT_TRUE(ZelLib::ReadJson(request.body, sent, 10) && sent.size() == kPairs)
            << "a body of " << request.body.size() << " bytes went out";
    }
    EXPECT_EQ(1u, stores);
}

// A start-up that fails at any point returns null and leaves no manager; one that
// gets through is the live manager.
TEST_F(AllocationFailure, StartupLeavesNoHalfBuiltManager) {
    manager->Release();
    manager = nullptr;
    ASSERT_EQ(nullptr, ORQM::g_appManager);
    int failed = 0;
    AtEveryFailurePoint("ORQInit", [&] {
        ORQM::IORQManager* built = ORQInit("app");
        const bool live = built == ORQM::g_appManager;
        t_counting = false;  // checking and cleaning up are not under test
        EXPECT_TRUE(live) << "ORQInit returned " << built << " but the live manager is " << ORQM::g_appManager;
        if (built) {
            built->Release();
        } else {
            ++failed;
        }
        if (ORQM::g_appManager) {
            // A half-built manager left behind: the next ORQInit would take it for
            // the live one. Forgotten here (not destroyed: its worker may never have
            // run) so the remaining points still run.
            ADD_FAILURE() << "a failed ORQInit left a manager";
            ORQM::g_appManager = nullptr;
        }
    });
    EXPECT_GT(failed, 0);
    Start();  // builds anew
}

// Another name rebuilds the manager: a failure after the old one ended leaves none.
TEST_F(AllocationFailure, RebuildUnderAnotherNameLeavesNoManagerOnFailure) {
    server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/other", 200, "{\"appId\":\"9\"}");
    AtEveryFailurePoint("ORQInit(other)", [&] {
        if (!ORQM::g_appManager) {
            t_counting = false;
            ORQInit("app");
            t_counting = true;
        }
        ORQM::IORQManager* built = ORQInit("other");
        t_counting = false;
        EXPECT_EQ(built, ORQM::g_appManager);
        if (built) built->Release();
        if (ORQM::g_appManager) {
            ADD_FAILURE() << "a failed ORQInit left a manager";
            ORQM::g_appManager = nullptr;
        }
    });
    manager = nullptr;
    Start();
}

// Release with a failure at each point ends the manager all the same.
TEST_F(AllocationFailure, ReleaseAlwaysEndsTheManager) {
    AtEveryFailurePoint("Release", [&] {
        if (!ORQM::g_appManager) {
            t_counting = false;
            Start();
            t_counting = true;
        }
        ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
        if (commit) {
            commit->SetValue("category", "c");
            commit->Commit(0);
            commit->Release();
        }
        manager->Release();
        manager = nullptr;
        t_counting = false;
        EXPECT_EQ(nullptr, ORQM::g_appManager);
    });
    Start();
}


// A handler install that runs out of memory says so through the default sink (here the
// test's capture), and the lines then go there rather than to the handler.
TEST_F(AllocationFailure, AHandlerInstallThatFailsSaysSo) {
    struct Handler {
        int calls = 0;
        static void ORQ_CALL Receive(void* context, int, const char*) { ++static_cast<Handler*>(context)->calls; }
    } handler;
    orqtest::LogCapture log;
    {
        Armed failing(1, 0);
        ORQSetLogHandler(&Handler::Receive, &handler);
    }
    EXPECT_EQ(1u, log.Count(ZelLib::kHandlerNotInstalledText));
    ZLOG_WARN("after the failed install");
    EXPECT_EQ(0, handler.calls);
    EXPECT_EQ(1u, log.Count("after the failed install"));
    ORQSetLogHandler(&Handler::Receive, &handler);
    ZLOG_WARN("after a later install");
    EXPECT_EQ(1, handler.calls);
    ORQSetLogHandler(nullptr, nullptr);
}

// ---- The manager's worker ----------------------------------------------------------

// The host's handler for the worker test: it marks the worker's thread and adds up the
// events the module's lines say it gave up. It allocates nothing, so under an armed
// worker every failed allocation is the module's.
std::atomic<bool> g_workerMarked{false};
std::atomic<unsigned long long> g_eventsGivenUp{0};

void ORQ_CALL WatchWorker(void*, int, const char* line) {
    if (std::strstr(line, " Info: UserThread appManager startup")) {
        t_isWorker = true;
        g_workerMarked = true;
    }
    if (const char* gaveUp = std::strstr(line, "] Gave up ")) {
        g_eventsGivenUp += std::strtoull(gaveUp + 10, nullptr, 10);
    }
}

template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One allocation of the worker fails at each point of its handling of a batch of ten:
// building the body, the exchange, reading the answer. Each batch either reaches the
// service or is given up and counted, and the worker goes on with the next; what it
// still holds at Release is sent.
TEST_F(AllocationFailure, TheWorkerSurvivesAFailureAtEveryPointOfABatch) {
    manager->Release();
    ORQSetLogHandler(&WatchWorker, nullptr);
    manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    ASSERT_TRUE(Eventually([] { return g_workerMarked.load(); }));
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    ASSERT_NE(nullptr, commit);
    size_t committed = 0;
    // The events that reached the service, each once: a batch whose answer was lost
    // to a failure may have been sent again.
    const auto arrived = [&] {
        std::set<long> numbers;
        const std::string key = "\"n\":\"";
        for (const auto& r : server.Requests()) {
            for (size_t at = r.body.find(key); at != std::string::npos; at = r.body.find(key, at + 1)) {
                numbers.insert(std::atol(r.body.c_str() + at + key.size()));
            }
        }
        return numbers;
    };
    const auto commitEvents = [&](int count) {
        for (int i = 0; i < count; ++i) {
            commit->SetValue("n", std::to_string(committed++).c_str());
            commit->Commit(0);
        }
    };
    // One batch of ten under the given failure point (0: none, counting only); true
    // once each event committed so far was sent or counted as given up. A batch given
    // up for a failure after its request went out is also counted as sent, so the
    // count may run ahead of the worker: the clock then moves each batch that is left
    // held past its deadline.
    const auto batch = [&](long failAt) {
        g_workerFailAt = failAt;
        g_workerCounted = 0;
        g_workerArmed = true;
        commitEvents(10);
        const bool accounted = Eventually([&] {
            clock.Advance(ORQM::kBatchWaitMs);
            return arrived().size() + g_eventsGivenUp.load() >= committed;
        });
        g_workerArmed = false;
        return accounted;
    };
    ASSERT_TRUE(batch(0));
    const long total = g_workerCounted.load();
    ASSERT_GT(total, 0);
    // Every point natively; a spread of them in a light run.
    const long step = std::getenv("ORQ_TEST_LIGHT") ? std::max(1L, total / 60) : 1;
    for (long point = 1; point <= total; point += step) {
        ASSERT_TRUE(batch(point)) << "allocation " << point << " of " << total << " failing: " << committed
                                  << " committed, " << arrived().size() << " sent, " << g_eventsGivenUp.load()
                                  << " given up; last body: " << server.LastRequest().body.substr(0, 200) << "... (" << server.LastRequest().body.size() << " bytes)";
    }
    EXPECT_GT(g_eventsGivenUp.load(), 0u) << "no failure point gave a batch up";
    // The worker still sends, and Release sends the three it then holds.
    const size_t first = committed;
    commitEvents(13);
    commit->Release();
    ASSERT_TRUE(Eventually([&] {
        clock.Advance(ORQM::kBatchWaitMs);
        return arrived().count(static_cast<long>(first + 9)) > 0;
    }));
    const unsigned long long givenUp = g_eventsGivenUp.load();
    manager->Release();
    manager = nullptr;
    const std::set<long> numbers = arrived();
    for (size_t n = first; n < committed; ++n) EXPECT_EQ(1u, numbers.count(static_cast<long>(n))) << n;
    EXPECT_EQ(givenUp, g_eventsGivenUp.load()) << "the release gave events up with memory to spare";
    ORQSetLogHandler(nullptr, nullptr);
}

// ---- The first call of each export -------------------------------------------------
// In a child run of this program (ORQ_FIRST_CALL=<export>:<n>) the export's call is the
// first of the module in the process, with its n-th allocation failing (0: every one;
// -1: none). The child prints "allocations <count>" and exits 0 when the call returned
// one of its documented values, 1 for another value, 3 when an exception escaped.
struct FirstCall {
    const char* name;
    bool (*call)();  // whether the result is one the export documents
    const char* lineWhenAllFail;  // the default sink's line with every allocation failing, or null
};

void ORQ_CALL CountLine(void* context, int, const char*) { ++*static_cast<int*>(context); }

const FirstCall kFirstCalls[] = {
    {"ORQGetVersion", [] { return std::strncmp(ORQGetVersion(), "ORQPort ", 8) == 0; }, nullptr},
    {"ORQGetDeviceKey",
     [] {
#if defined(_WIN32)
         const char* key = ORQM::DeviceKeyText();  // the ordinal export's text
#else
         const char* key = ORQGetDeviceKey();
#endif
         return key && (std::strlen(key) == 0 || std::strlen(key) == 32);
     },
     nullptr},
    {"ORQSetLogHandler",
     [] {
         static int lines = 0;
         ORQSetLogHandler(&CountLine, &lines);
         return true;
     },
     ZelLib::kHandlerNotInstalledText},
    {"ORQInit",
     [] {
         ORQM::IORQManager* manager = ORQInit("app");
         const bool live = manager == ORQM::g_appManager;
         t_counting = false;
         if (manager) manager->Release();
         return live;
     },
     "[EROR] Failed to iniaitlize appManager"},
};

// The child's side: runs only with ORQ_FIRST_CALL set.
TEST(AllocationFailureFirstCall, Child) {
    const char* what = std::getenv("ORQ_FIRST_CALL");
    if (!what) return;
    const char* colon = std::strchr(what, ':');
    ASSERT_NE(nullptr, colon);
    const std::string name(what, colon);
    const long failAt = std::atol(colon + 1);
    const FirstCall* found = nullptr;
    for (const FirstCall& c : kFirstCalls) {
        if (name == c.name) found = &c;
    }
    ASSERT_NE(nullptr, found);
    orqtest::TestClock clock;
    orqtest::TlsServer server;  // before the call: its own allocations are not under test
    orqtest::RouteEveryEndpoint(server);
    server.UseAsService();
    int code = 0;
    long counted = 0;
    try {
        Armed failing(failAt < 0 ? 0 : failAt, failAt == 0 ? 1 : 0);
        code = found->call() ? 0 : 1;
        counted = Armed::Counted();
    } catch (...) {
        code = 3;
    }
    t_counting = false;
    std::printf("allocations %ld\n", counted);
    std::fflush(stdout);
    std::_Exit(code);
}

// Every export's first call with every allocation failing and with each of its first
// allocations failing alone: it returns a documented value, nothing escapes.
TEST(AllocationFailureFirstCall, EachExportReturnsItsFailureValue) {
    const long points = std::getenv("ORQ_TEST_LIGHT") ? 6 : 24;
    orqtest::SetEnv("ORQ_LOG_LEVEL", "error");  // the children's default sink writes to their output
    for (const FirstCall& c : kFirstCalls) {
        SCOPED_TRACE(c.name);
        long total = points;
        for (long failAt = -1; failAt <= std::min(total, points); ++failAt) {
            orqtest::SetEnv("ORQ_FIRST_CALL", (std::string(c.name) + ":" + std::to_string(failAt)).c_str());
            orqtest::ChildProcess child;
            ASSERT_TRUE(child.Start({ORQ_ALLOCFAIL_PROGRAM, "--gtest_filter=AllocationFailureFirstCall.Child"}));
            child.Wait(120000);
            const std::string out = child.Output();
            EXPECT_TRUE(child.ExitedNormally() && child.ExitCode() == 0)
                << "allocation " << failAt << " failing (0: all, -1: none): " << child.How() << "\n" << out;
            if (failAt == -1) {
                const size_t at = out.find("allocations ");
                ASSERT_NE(std::string::npos, at) << out;
                total = std::atol(out.c_str() + at + 12);
            }
            if (failAt == 0 && c.lineWhenAllFail) {
                EXPECT_NE(std::string::npos, out.find(c.lineWhenAllFail)) << out;
            }
        }
    }
    orqtest::SetEnv("ORQ_FIRST_CALL", nullptr);
    orqtest::SetEnv("ORQ_LOG_LEVEL", "off");
}

}  // namespace
