// Shared parts of the benchmarks: the loopback service every exchange talks to and
// the timing of one measured step.
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/Fixtures.h"

namespace orqbench {

// The loopback service (ORQ_SERVICE_URL points at it) with the routes every
// benchmark uses. Made by the bench main before any benchmark runs.
orqtest::TlsServer& Service();
void StartService();
void StopService();

extern const char kGetPath[];
extern const char kPostPath[];
extern const char kProductPrefix[];  // + the application name

// Wall and client-thread CPU time of the steps measured with it, in seconds. The
// CPU time is the calling thread's only: in a loopback exchange the server's work
// runs on other threads and is the same for both sides of a comparison.
class Stopwatch {
public:
    template <typename Step>
    bool Measure(Step&& step) {
        const double cpu0 = ThreadCpu();
        const auto wall0 = std::chrono::steady_clock::now();
        const bool ok = step();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        cpu += ThreadCpu() - cpu0;
        ++count;
        return ok;
    }
    double WallPer() const { return count ? wall / count : 0; }
    double CpuPer() const { return count ? cpu / count : 0; }

    double wall = 0;
    double cpu = 0;
    long count = 0;

private:
    static double ThreadCpu() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
};

// Switches what the process trusts to the system bundle plus the test CA, and ages
// the module's cached roots so the next exchange rebuilds them from it. False when
// the system has no bundle.
bool UseSystemBundle();
// Back to the system clock once the exchanges that need the aged store are done.
void UseSystemClock();

// The most heap the process (every thread) held above the start between
// StartHeapWatch and StopHeapWatch, chunk headers included.
void StartHeapWatch();
size_t StopHeapWatch();

// In the order they run: each group leaves the process as the next expects it.
void RegisterExchangeBenchmarks();
void RegisterHeadBenchmarks();
void RegisterTreeBenchmarks();
void RegisterStartupBenchmarks();
void RegisterCommitBenchmarks();

// Releases the manager the commit benchmarks queued into (it sends what is still
// queued first); the seconds that took.
double ReleaseCommitManager();

}  // namespace orqbench
