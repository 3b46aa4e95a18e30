// IEvtCommit::Commit against the bare work it has to do: lock, append to a list,
// release a semaphore. Module and bare chunks alternate, so the event worker's sending
// in the background weighs on both alike; all threads run the same kind of chunk at
// once (a barrier between chunks), so each figure is that path under full contention.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <list>
#include <mutex>

#include "Bench.h"
#include "ORQPort.h"
#include "module/AppManager.h"

namespace orqbench {

namespace {

constexpr int kChunk = 500;

ORQM::IORQManager* g_manager = nullptr;
std::once_flag g_managerOnce;

struct BareQueue {
    ZelLib::platform::Lock lock;
    std::list<uint32_t> list;
    std::unique_ptr<ZelLib::platform::Semaphore> signal =
        ZelLib::platform::MakeSemaphore(0, ORQM::kEventSignalMaximum);
};

// Lets the benchmark's threads start each chunk together.
class Barrier {
public:
    void Arrive(int parties) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t generation = generation_;
        if (++waiting_ == parties) {
            waiting_ = 0;
            ++generation_;
            changed_.notify_all();
            return;
        }
        changed_.wait(lock, [&] { return generation_ != generation; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    uint64_t generation_ = 0;
};

Barrier g_barrier;

BareQueue& Bare() {
    static BareQueue* queue = new BareQueue;
    return *queue;
}

void BM_Commit(benchmark::State& state) {
    std::call_once(g_managerOnce, [] {
        UseSystemClock();
        g_manager = ORQInit("bench");
        Bare();
    });
    if (!g_manager) {
        state.SkipWithError("ORQInit failed");
        return;
    }
    ORQM::IEvtCommit* commit = g_manager->CreateEvtCommit();
    BareQueue& bare = Bare();
    double moduleSeconds = 0, bareSeconds = 0;
    bool moduleFirst = true;
    auto runModule = [&] {
        g_barrier.Arrive(state.threads());
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChunk; ++i) commit->Commit(0);
        moduleSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    auto runBare = [&] {
        g_barrier.Arrive(state.threads());
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChunk; ++i) {
            ZelLib::platform::LockGuard guard(bare.lock);
            bare.list.push_back(ZelLib::platform::TickCount());
            bare.signal->Release(1);
        }
        bareSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        if (moduleFirst) {
            runModule();
            runBare();
        } else {
            runBare();
            runModule();
        }
        moduleFirst = !moduleFirst;
    }
    commit->Release();
    const double ops = static_cast<double>(state.iterations()) * kChunk;
    state.counters["module_ns"] = benchmark::Counter(moduleSeconds * 1e9 / ops, benchmark::Counter::kAvgThreads);
    state.counters["bare_ns"] = benchmark::Counter(bareSeconds * 1e9 / ops, benchmark::Counter::kAvgThreads);
}

}  // namespace

void RegisterCommitBenchmarks() {
    // Kept small: Release sends every queued event, eleven to an exchange.
    benchmark::RegisterBenchmark("commit", BM_Commit)->Threads(1)->Iterations(40);
    benchmark::RegisterBenchmark("commit", BM_Commit)->Threads(8)->Iterations(8);
}

double ReleaseCommitManager() {
    if (!g_manager) {
        return 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    g_manager->Release();
    g_manager = nullptr;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace orqbench
