// Event commits through the manager's worker: batches, order, bounds and the end.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "common/LiveManager.h"
#include "common/RawServer.h"
#include "device/DeviceIdentity.h"
#include "module/AppManager.h"
#include "transport/Network.h"

namespace {

using orqtest::CommitNumbered;
using orqtest::Envelope;
using orqtest::TlsServer;

const char kSavePath[] = "/api/common/point/save";

Json::Value ParseArray(const std::string& body) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(body.data(), body.data() + body.size(), &v, &errors)) << body;
    EXPECT_TRUE(v.isArray()) << body;
    return v;
}

// Waits in real time for `condition`, up to `limit`; false when it never held.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A test clock that counts its reads: a read counted after a change of the time has
// seen the new time.
class CountingClock : public orqtest::TestClock {
public:
    uint32_t Ticks() override {
        reads_.fetch_add(1);
        return TestClock::Ticks();
    }
    size_t Reads() const { return reads_.load(); }

private:
    std::atomic<size_t> reads_{0};
};

// A gate the save route waits on, so a test can hold the worker inside a send.
class Gate {
public:
    void Close() { std::lock_guard<std::mutex> g(m_); open_ = false; }
    void Open() { { std::lock_guard<std::mutex> g(m_); open_ = true; } cv_.notify_all(); }
    void Pass() {
        std::unique_lock<std::mutex> l(m_);
        ++arrivals_;
        cv_.notify_all();
        if (!cv_.wait_for(l, std::chrono::seconds(30), [this] { return open_; })) {
            ADD_FAILURE() << "the gate stayed closed for 30 s";
        }
    }
    size_t Arrivals() { std::lock_guard<std::mutex> g(m_); return arrivals_; }
    // True once `n` requests in all have reached the gate.
    bool WaitForArrivals(size_t n) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(30), [&] { return arrivals_ >= n; });
    }
private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    size_t arrivals_ = 0;
};

class EventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/app", 200, "{\"appId\":\" 42xyz\"}");
        server.Route("POST", kSavePath, [this](const orqtest::RecordedRequest& r) {
            // Read on arrival: a send held at the gate answers as the service did then.
            const bool answer = answering.load();
            gate.Pass();
            clock.Advance(advancePerSave.load());
            if (!answer) return orqtest::Reply{200, ""};  // no body: a failed attempt
            eventsReceived += ParseArray(r.body).size();
            return orqtest::Reply{200, Envelope(200, "")};
        });
        server.UseAsService();
        manager = ORQInit("app");
        ASSERT_NE(nullptr, manager);
    }
    void TearDown() override {
        gate.Open();
        if (ORQM::g_appManager) ORQM::g_appManager->Release();
    }
    std::vector<Json::Value> Batches() const {
        std::vector<Json::Value> out;
        for (const auto& r : server.Requests()) {
            if (r.path == kSavePath) out.push_back(ParseArray(r.body));
        }
        return out;
    }
    size_t SaveRequests() const { return Batches().size(); }
    // The worker has moved every committed record into its batch (and so has set the
    // batch's deadline); false when it has not within the wait.
    bool WaitUntilTaken() {
        return Eventually([] { return ORQM::g_appManager->QueuedEvents() == 0; });
    }
    bool WaitForSaves(size_t n) { return server.WaitForRequests(1 + n); }  // 1: the product request

    CountingClock clock;
    TlsServer server;
    Gate gate;
    std::atomic<bool> answering{true};         // false: the service gives no answer
    std::atomic<uint32_t> advancePerSave{0};  // test-clock time each save takes
    std::atomic<size_t> eventsReceived{0};
    ORQM::IORQManager* manager = nullptr;
};

TEST_F(EventsTest, OneEventIsSentAloneAtItsDeadline) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    CommitNumbered(commit, 1);
    commit->Release();
    ASSERT_TRUE(WaitUntilTaken());
    clock.Advance(599000);
    // Not due yet. While it holds a batch the worker reads the clock every millisecond:
    // two reads after the advance mean it has judged the new time at least once.
    const size_t reads = clock.Reads();
    ASSERT_TRUE(Eventually([&] { return clock.Reads() >= reads + 2; })) << "the worker stopped reading the clock";
    EXPECT_EQ(0u, SaveRequests());
    clock.Advance(1000);
    ASSERT_TRUE(WaitForSaves(1));
    // A send started on the early look could still be on its way above; it would be the
    // only batch and carry the time of that look, 599 s.
    auto batches = Batches();
    ASSERT_EQ(1u, batches.size());
    ASSERT_EQ(1u, batches[0].size());
    EXPECT_GE(batches[0][0]["timeDiff"].asUInt(), 600000u);
}

TEST_F(EventsTest, TenCommitsMakeOneRequestOfTen) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    CommitNumbered(commit, 10);
    commit->Release();
    ASSERT_TRUE(WaitForSaves(1));
    auto batches = Batches();
    ASSERT_EQ(1u, batches.size());
    ASSERT_EQ(10u, batches[0].size());
    for (Json::ArrayIndex i = 0; i < 10; ++i) EXPECT_EQ(std::to_string(i), batches[0][i]["n"].asString());
}

TEST_F(EventsTest, TwelveQueuedMakeElevenThenTheTwelfthWaits) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    gate.Close();
    CommitNumbered(commit, 10);
    // The worker now takes the ten and sits in their send; queue twelve behind it.
    ASSERT_TRUE(WaitUntilTaken());
    CommitNumbered(commit, 12, "m");
    gate.Open();
    ASSERT_TRUE(WaitForSaves(2));
    auto batches = Batches();
    ASSERT_EQ(2u, batches.size());
    EXPECT_EQ(11u, batches[1].size());
    EXPECT_EQ("10", batches[1][10]["m"].asString());
    // The twelfth goes once nine more arrive.
    CommitNumbered(commit, 9, "k");
    ASSERT_TRUE(WaitForSaves(3));
    batches = Batches();
    ASSERT_EQ(10u, batches[2].size());
    EXPECT_EQ("11", batches[2][0]["m"].asString());
    commit->Release();
}

TEST_F(EventsTest, ReleaseSendsTheHeldBatchBeforeItReturns) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    CommitNumbered(commit, 3);
    commit->Release();
    ASSERT_TRUE(WaitUntilTaken());
    manager->Release();  // waits for the worker
    auto batches = Batches();
    ASSERT_EQ(1u, batches.size());
    EXPECT_EQ(3u, batches[0].size());
}

TEST_F(EventsTest, ReleaseRightAfterCommitsLosesNothing) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    gate.Close();
    CommitNumbered(commit, 10);
    ASSERT_TRUE(WaitUntilTaken());  // the worker sits in the send of the first ten
    CommitNumbered(commit, 25, "late");
    commit->Release();
    std::thread opener([this] { gate.Open(); });
    manager->Release();
    opener.join();
    size_t late = 0;
    for (const Json::Value& b : Batches()) {
        EXPECT_LE(b.size(), 11u);
        for (const Json::Value& e : b) late += e.isMember("late");
    }
    EXPECT_EQ(25u, late);
}

TEST_F(EventsTest, CommitsBeyondTheSignalLimitStillArriveOldestFirst) {
    if (std::getenv("ORQ_TEST_LIGHT")) GTEST_SKIP() << "tens of thousands of exchanges; run in the plain build";
    const size_t total = static_cast<size_t>(ORQM::kEventSignalMaximum) + 200;
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    gate.Close();
    CommitNumbered(commit, 10);
    ASSERT_TRUE(WaitUntilTaken());  // the worker is held in its first send
    for (size_t i = 10; i < total; ++i) {
        commit->SetValue("n", std::to_string(i).c_str());
        commit->Commit(0);
    }
    commit->Release();
    gate.Open();
    // No Release: the worker itself must reach the records the semaphore could not count.
    for (;;) {
        // Count the requests first: a batch recorded after this read still wakes the wait.
        const size_t seen = server.RequestCount();
        if (eventsReceived.load() + 10 >= total) break;
        // Every request carries at least one record: more than that and it never ends.
        ASSERT_LE(seen, total + 1) << eventsReceived.load() << " of " << total;
        ASSERT_TRUE(server.WaitForRequests(seen + 1, std::chrono::seconds(60)))
            << eventsReceived.load() << " of " << total;
    }
    // The last partial batch waits for its deadline.
    ASSERT_TRUE(WaitUntilTaken());
    const auto lastBatchDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (eventsReceived.load() < total) {
        ASSERT_TRUE(std::chrono::steady_clock::now() < lastBatchDeadline)
            << eventsReceived.load() << " of " << total << " after 30 s of batch deadlines";
        clock.Advance(ORQM::kBatchWaitMs);
        server.WaitForRequests(server.RequestCount() + 1, std::chrono::seconds(1));
    }
    size_t next = 0;
    for (const Json::Value& b : Batches()) {
        for (const Json::Value& e : b) {
            ASSERT_EQ(std::to_string(next), e["n"].asString());
            ++next;
        }
    }
    EXPECT_EQ(total, next);
}

TEST_F(EventsTest, TickWrapAroundDoesNotStretchTheWait) {
    clock.Set(0xFFFFFFFFu - 1000u);
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    CommitNumbered(commit, 1);
    commit->Release();
    ASSERT_TRUE(WaitUntilTaken());
    clock.Advance(600000);  // wraps past zero
    ASSERT_TRUE(WaitForSaves(1));
}

TEST_F(EventsTest, BodyRulesOnTheWire) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    EXPECT_TRUE(commit->SetValue("Category", "c"));
    EXPECT_TRUE(commit->SetValue("timeDiff", "7"));
    EXPECT_TRUE(commit->SetValue("x", "1"));
    EXPECT_FALSE(commit->SetValue("x", "2"));  // replaced
    commit->Commit(0);
    for (int i = 0; i < 9; ++i) commit->Commit(0);  // nine empty records
    commit->Release();
    ASSERT_TRUE(WaitForSaves(1));
    const orqtest::RecordedRequest req = server.LastRequest();
    EXPECT_FALSE(req.HasHeader("accessToken"));
    ASSERT_FALSE(req.body.empty());
    EXPECT_EQ('[', req.body.front());
    EXPECT_EQ("]\n", req.body.substr(req.body.size() - 2));
    Json::Value batch = ParseArray(req.body);
    const Json::Value& first = batch[0];
    EXPECT_TRUE(first["timeDiff"].isString());
    EXPECT_EQ("7", first["timeDiff"].asString());
    EXPECT_EQ("2", first["x"].asString());
    EXPECT_EQ("c", first["Category"].asString());
    EXPECT_FALSE(first.isMember("category"));
    EXPECT_EQ(42, first["appId"].asInt());  // " 42xyz" read as the C library does
    // An empty record, members in byte order.
    const std::string empty = Json::FastWriter().write(batch[1]);
    const std::string key = ORQM::GetLoggerServer()->GetDeviceKey();
    const std::string mac = ORQM::GetMacAddress();
    EXPECT_EQ(0u, empty.find("{\"appId\":42,\"category\":\"\",\"deviceKey\":\"" + key +
                             "\",\"eventDesc\":\"\",\"extendInfo\":\"macAddress=" + mac +
                             "\",\"pageKey\":\"\",\"straceKey\":\"\",\"timeDiff\":"))
        << empty;
}

TEST(EventBody, AppIdFollowsTheCLibraryRule) {
    struct Case {
        const char* appId;
        int expected;
    } cases[] = {{"", 0}, {"abc", 0}, {"  12", 12}, {"-5x", -5}, {"+7", 7}, {"99999999999", 2147483647}};
    for (const Case& c : cases) {
        std::list<std::unique_ptr<ORQM::EventRecord>> batch;
        batch.push_back(std::make_unique<ORQM::EventRecord>(ORQM::EventRecord{0, {}}));
        Json::Value v = ParseArray(ORQM::EventBatchBody(batch, 5, c.appId));
        EXPECT_EQ(c.expected, v[0]["appId"].asInt()) << c.appId;
        EXPECT_EQ(5u, v[0]["timeDiff"].asUInt());
    }
}

TEST_F(EventsTest, CommitWithoutManagerIsReportedAndHarmless) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    manager->Release();
    orqtest::AssertCounter asserts;
    EXPECT_TRUE(commit->Commit(0));
    EXPECT_FALSE(commit->SetValue(nullptr, "v"));
    EXPECT_FALSE(commit->SetValue("k", nullptr));
    EXPECT_EQ(3u, asserts.Failed());
    commit->Release();
}

TEST_F(EventsTest, EightThreadsCommittingEachEventArrivesOnceInOrder) {
    constexpr int kThreads = 8;
    const int perThread = std::getenv("ORQ_TEST_LIGHT") ? 500 : 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, perThread] {
            ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
            for (int i = 0; i < perThread; ++i) {
                commit->SetValue("t", std::to_string(t).c_str());
                commit->SetValue("i", std::to_string(i).c_str());
                commit->Commit(0);
            }
            commit->Release();
        });
    }
    for (auto& th : threads) th.join();
    const size_t expected = static_cast<size_t>(kThreads * perThread);
    manager->Release();  // sends whatever is still held or queued
    std::vector<int> next(kThreads, 0);
    size_t total = 0;
    for (const Json::Value& batch : Batches()) {
        EXPECT_LE(batch.size(), 11u);
        for (const Json::Value& e : batch) {
            const int t = std::stoi(e["t"].asString());
            EXPECT_EQ(next[t], std::stoi(e["i"].asString()));
            next[t] = std::stoi(e["i"].asString()) + 1;
            ++total;
        }
    }
    EXPECT_EQ(expected, total);
}

// ---- Bounds: the stop and the queue ------------------------------------------------

// The worker is held inside the send of a first batch of ten while more wait in the
// queue; the manager then ends (Release, or ORQInit with another name) while the gate
// opens behind it.
TEST_F(EventsTest, TheStopSendsWhileTheServiceAnswersAndGivesUpTheRestInOneLine) {
    struct Case {
        const char* name;
        bool heldSendAnswered;  // the send in progress when the stop comes
        bool serviceAnswersAfter;
        uint32_t perSaveMs;     // test-clock time each save takes
        bool rebuild;           // ORQInit("other") instead of Release
        size_t queued;
        size_t expectedSaves;   // including the held one
        size_t failedAttempts;  // "[WARN] Request failed" lines
        const char* expectedLine;
    } cases[] = {
        // One request cycle (five attempts) for the first batch of the stop, none after.
        {"service gone at the stop", true, false, 0, false, 33, 1 + 5, 5,
         "[WARN] Gave up 33 events at stop: the service did not answer"},
        {"service gone at the rebuild", true, false, 0, true, 33, 1 + 5, 5,
         "[WARN] Gave up 33 events at stop: the service did not answer"},
        // The send in progress already went unanswered: the stop tries no further.
        {"send in progress unanswered", false, false, 0, false, 33, 5, 5,
         "[WARN] Gave up 33 events at stop: the service did not answer"},
        // Each answer takes 4 s: batches start at 4, 8, ... 28 s after the stop; the
        // one due at 32 s is not started.
        {"slow service, time runs out", true, true, 4000, false, 110, 1 + 7, 0,
         "[WARN] Gave up 33 events at stop: no time left to send"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!ORQM::g_appManager) manager = ORQInit("app");
        ASSERT_NE(nullptr, manager);
        server.ClearRequests();
        server.RouteEnvelope("GET", "/api/buyer/goods/goods/get/other", 200, "{\"appId\":\"9\"}");
        answering = c.heldSendAnswered;
        advancePerSave = c.perSaveMs;
        ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
        gate.Close();
        const size_t arrived = gate.Arrivals();
        CommitNumbered(commit, 10);
        ASSERT_TRUE(gate.WaitForArrivals(arrived + 1));  // the worker sits in the send of the first ten
        CommitNumbered(commit, static_cast<int>(c.queued), "q");
        commit->Release();
        answering = c.serviceAnswersAfter;
        orqtest::LogCapture log;
        std::thread opener([&] {
            log.WaitFor("[INFO] Wait for evtTrack thread exit");
            gate.Open();
        });
        if (c.rebuild) {
            EXPECT_NE(nullptr, ORQInit("other"));
        } else {
            manager->Release();
        }
        opener.join();
        EXPECT_EQ(c.expectedSaves, SaveRequests());
        EXPECT_EQ(c.failedAttempts, log.Count("[WARN] Request failed, Try after 5 seconds"));
        EXPECT_EQ(1u, log.CountContaining("[WARN] Gave up")) << "one line, not one per event or batch";
        EXPECT_EQ(1u, log.Count(c.expectedLine));
        if (ORQM::g_appManager) ORQM::g_appManager->Release();
        answering = true;
        advancePerSave = 0;
    }
}

TEST_F(EventsTest, TheQueueHoldsItsBoundAndGivesUpTheOldestCountedInOneLine) {
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    gate.Close();
    CommitNumbered(commit, 10);
    WaitUntilTaken();  // the worker is held in its first send; nothing leaves the queue
    constexpr size_t kOver = 25;
    orqtest::LogCapture log;
    for (size_t i = 0; i < ORQM::kEventQueueMax + kOver; ++i) {
        commit->SetValue("q", std::to_string(i).c_str());
        commit->Commit(0);
    }
    commit->Release();
    EXPECT_EQ(ORQM::kEventQueueMax, ORQM::g_appManager->QueuedEvents());
    // The losses are announced when they start, once, and counted when the worker next
    // takes from the queue: never a line per lost event.
    EXPECT_EQ(1u, log.Count("[WARN] Event queue full (" + std::to_string(ORQM::kEventQueueMax) +
                            " events): giving up the oldest"));
    const std::string counted = "[WARN] Gave up the 25 oldest events: the event queue was full";
    EXPECT_EQ(0u, log.Count(counted));
    gate.Open();
    ASSERT_TRUE(log.WaitFor(counted));
    // The first batch, held at the gate, may have outlasted its attempt's read wait (a
    // slow machine, Wine) and been sent again: the first batch of the rest is the first
    // one that holds "q".
    std::string firstKept;
    for (size_t saves = 2; firstKept.empty() && saves <= 7 && WaitForSaves(saves); ++saves) {
        for (const Json::Value& batch : Batches()) {
            if (batch.size() > 0 && batch[0].isMember("q")) {
                firstKept = batch[0]["q"].asString();
                break;
            }
        }
    }
    EXPECT_EQ(std::to_string(kOver), firstKept) << "the oldest are the ones given up";
    EXPECT_EQ(1u, log.Count(counted));
    EXPECT_EQ(1u, log.CountContaining("[WARN] Event queue full"));
    answering = false;  // the release gives up the rest after one unanswered cycle
}

// The worker reads the answers to its batches as any call does: a head past a bound
// (a status line long enough to overflow the stack of the HTTP library's matcher) is
// an unreadable answer there too, and the host goes on.
TEST(EventsOnTheWorker, AnswerHeadPastItsBoundIsRefused) {
    orqtest::TestClock clock;
    orqtest::LogCapture log;
    std::atomic<size_t> connections{0};
    orqtest::RawServer service([&connections](orqtest::RawConnection& c) {
        if (!c.AcceptTls() || !c.ReadUntil("\r\n\r\n")) return;
        // The first request is the manager's product query; every other a batch.
        const std::string product = Envelope(200, "{\"appId\":\"7\"}");
        const std::string answer =
            connections++ == 0
                ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(product.size()) + "\r\n\r\n" + product
                : "HTTP/1.1 200 " + std::string(100000, 'x') + "\r\nContent-Length: 2\r\n\r\n{}";
        if (c.Write(answer)) c.WaitForHangUp();
    });
    orqtest::SetEnv("ORQ_SERVICE_URL", service.Url("https", "/").c_str());
    ORQM::IORQManager* manager = ORQInit("app");
    ASSERT_NE(nullptr, manager);
    ORQM::IEvtCommit* commit = manager->CreateEvtCommit();
    for (int i = 0; i < 10; ++i) {
        commit->SetValue("n", std::to_string(i).c_str());
        commit->Commit(0);
    }
    commit->Release();
    EXPECT_TRUE(log.WaitFor("[EROR] Answer status line over the limit of " +
                            std::to_string(ORQM::kAnswerStatusLineLimit) + " bytes"));
    manager->Release();
    EXPECT_GE(connections.load(), 2u);
}

}  // namespace
