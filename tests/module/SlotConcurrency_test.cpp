// The header lets several threads call the manager's operations at once. Each test
// runs real threads against the loopback service and waits for them with a deadline;
// the thread-sanitizer job runs this suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ORQPort.h"
#include "common/Fixtures.h"
#include "module/SlotDrivers.h"

namespace {

using orqtest::Same;

constexpr auto kDeadline = std::chrono::seconds(120);

bool Light() { return std::getenv("ORQ_TEST_LIGHT") != nullptr; }

// Threads that meet at each round; a wait that outlasts the deadline releases
// everyone and reports it, so a stuck thread fails the test instead of hanging it.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}
    bool Meet() {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t generation = generation_;
        if (++waiting_ == parties_) {
            waiting_ = 0;
            ++generation_;
            met_.notify_all();
            return true;
        }
        if (!met_.wait_for(lock, kDeadline, [&] { return generation_ != generation || broken_; })) {
            broken_ = true;
            met_.notify_all();
        }
        return !broken_;
    }

private:
    std::mutex mutex_;
    std::condition_variable met_;
    const int parties_;
    int waiting_ = 0;
    uint64_t generation_ = 0;
    bool broken_ = false;
};

// Starts `count` threads running `body(index)` and joins them once all have ended,
// or reports the ones still running at the deadline.
template <typename Body>
void RunThreads(int count, Body body) {
    std::mutex mutex;
    std::condition_variable ended;
    int running = count;
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            body(t);
            std::lock_guard<std::mutex> guard(mutex);
            --running;
            ended.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended.wait_for(lock, kDeadline, [&] { return running == 0; })) {
            ADD_FAILURE() << running << " threads still running at the deadline";
        }
    }
    for (std::thread& thread : threads) thread.join();
}

// Retries never wait: the threads meet at each round, not at the pauses.
class SlotConcurrency : public orqtest::SignedInServiceTest {
protected:
    orqtest::TestClock clock;
};

// Each thread looks up its own key and keeps the text while all others look up
// theirs: every text is the caller's own answer and stays so until its next lookup.
TEST_F(SlotConcurrency, EachThreadKeepsItsOwnHashKeyText) {
    constexpr int kThreads = 16;
    const int rounds = Light() ? 3 : 10;
    Rendezvous rendezvous(kThreads);
    std::atomic<int> wrongAnswers{0};
    std::atomic<int> changedTexts{0};
    RunThreads(kThreads, [&](int t) {
        for (int round = 0; round < rounds; ++round) {
            const std::string keyA = "t" + std::to_string(t) + "r" + std::to_string(round);
            const std::string expected = "B-" + keyA;
            const char* keyB = manager->QueryHashKey(keyA.c_str());
            if (!Same(keyB, expected.c_str())) ++wrongAnswers;
            if (!rendezvous.Meet()) return;  // everyone has looked up once more
            if (!Same(keyB, expected.c_str())) ++changedTexts;
            if (!rendezvous.Meet()) return;  // everyone has checked before the next round
        }
    });
    EXPECT_EQ(0, wrongAnswers.load());
    EXPECT_EQ(0, changedTexts.load());
}

// A failed lookup gives the last successful answer of the same thread, never one
// another thread got.
TEST_F(SlotConcurrency, AFailedLookupFallsBackToTheThreadsOwnLastAnswer) {
    constexpr int kThreads = 4;
    Rendezvous rendezvous(kThreads + 1);
    std::atomic<int> wrong{0};
    std::atomic<int> ownEmptyBeforeAnySuccess{0};
    RunThreads(kThreads + 1, [&](int t) {
        if (t == kThreads) {
            // The coordinator turns the service's answers into failures between phases.
            if (!rendezvous.Meet()) return;
            server.RouteEnvelope("GET", "/api/buyer/filehash/kgg/hashkeys", 500, "");
            rendezvous.Meet();
            return;
        }
        const std::string keyA = "k" + std::to_string(t);
        if (t == 0) {
            // Thread 0 looks nothing up before the failures: its fallback is empty.
        } else if (!Same(manager->QueryHashKey(keyA.c_str()), ("B-" + keyA).c_str())) {
            ++wrong;
        }
        if (!rendezvous.Meet() || !rendezvous.Meet()) return;
        const char* fallback = manager->QueryHashKey("other");
        if (t == 0) {
            if (Same(fallback, "")) ++ownEmptyBeforeAnySuccess;
        } else if (!Same(fallback, ("B-" + keyA).c_str())) {
            ++wrong;
        }
    });
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(1, ownEmptyBeforeAnySuccess.load());
}

// An agent of GetLoginInfo reads the login it was made from, also after logins on
// other threads replaced that login.
TEST_F(SlotConcurrency, LoginInfoAgentOutlivesTheLoginsThatReplaceIt) {
    ORQM::IDataAgent* before = manager->GetLoginInfo();
    ASSERT_NE(nullptr, before);
    RunThreads(2, [&](int) {
        ORQM::ISmsLogin* login = manager->CreateSmsLogin("13800000000");
        if (!login) return;
        login->SetSmsCode("1");
        EXPECT_EQ(0, login->Login(false));
        login->Release();
    });
    EXPECT_STREQ("auto", before->GetString("result/accessToken"));
    before->Release();

    ORQM::IDataAgent* after = manager->GetLoginInfo();
    ASSERT_NE(nullptr, after);
    EXPECT_STREQ("sms", after->GetString("result/accessToken"));
    after->Release();

    // Readers and logins at once: every read is the text some login installed.
    const int reads = Light() ? 50 : 500;
    std::atomic<bool> reading{true};
    std::atomic<int> unknown{0};
    RunThreads(4, [&](int t) {
        if (t == 0) {
            while (reading.load()) {
                ORQM::ILoginBusiness* login = manager->CreateAutoLogin(orqtest::kAutoLoginToken);
                if (!login) break;
                login->Login(false);
                login->Release();
            }
            return;
        }
        for (int i = 0; i < reads; ++i) {
            ORQM::IDataAgent* info = manager->GetLoginInfo();
            if (!info || !orqtest::KnownToken(info->GetString("result/accessToken"))) ++unknown;
            if (info) info->Release();
        }
        if (t == 1) reading.store(false);
    });
    EXPECT_EQ(0, unknown.load());
}

// Every slot, and every operation of what it hands out, from several threads at
// once, each thread starting at another slot so that different slots overlap.
TEST_F(SlotConcurrency, EverySlotFromSeveralThreadsAtOnce) {
    size_t count = 0;
    const orqtest::SlotDriver* drivers = orqtest::EverySlot(count);
    constexpr int kThreads = 4;
    const int rounds = Light() ? 1 : 3;
    std::mutex failedLock;
    std::vector<std::string> failed;
    RunThreads(kThreads, [&](int t) {
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = 0; i < count; ++i) {
                const orqtest::SlotDriver& driver = drivers[(i + static_cast<size_t>(t) * 4) % count];
                if (!driver.run(*manager)) {
                    std::lock_guard<std::mutex> guard(failedLock);
                    failed.push_back(driver.name);
                }
            }
        }
    });
    for (const std::string& name : failed) ADD_FAILURE() << name;
}

}  // namespace
