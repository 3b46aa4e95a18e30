// One exchange whose answer head stands at every bound the module reads within,
// against one with a head of a few bytes: the time and the peak heap of each, and
// their ratios.
#include <benchmark/benchmark.h>

#include <string>

#include "Bench.h"
#include "common/AnswerHeads.h"
#include "common/RawServer.h"
#include "transport/Network.h"

namespace orqbench {

namespace {

const char kSmallAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

struct Measured {
    Stopwatch time;
    size_t peakHeap = 0;  // the most of all exchanges
};

bool Exchange(const orqtest::RawServer& server, Measured& into) {
    const std::string url = server.Url("https", "/bench/head");
    bool ok = false;
    StartHeapWatch();
    into.time.Measure([&] {
        CHttp http;
        const ResponseBlock* block = http.Get(url.c_str(), nullptr);
        ok = block && std::string(block->body, block->length) == "{}";
        return ok;
    });
    const size_t peak = StopHeapWatch();
    into.peakHeap = peak > into.peakHeap ? peak : into.peakHeap;
    return ok;
}

void BM_WorstAcceptedHead(benchmark::State& state) {
    const std::string worst = orqtest::HeadAtItsBounds();
    const auto serve = [](const std::string& answer) {
        return [answer](orqtest::RawConnection& c) {
            if (c.AcceptTls() && c.ReadUntil("\r\n\r\n") && c.Write(answer)) c.WaitForHangUp();
        };
    };
    orqtest::RawServer worstServer(serve(worst));
    orqtest::RawServer smallServer(serve(kSmallAnswer));
    Measured worstRun, smallRun;
    for (auto _ : state) {
        if (!Exchange(worstServer, worstRun) || !Exchange(smallServer, smallRun)) {
            state.SkipWithError("an exchange failed");
            return;
        }
    }
    state.counters["worst_head_bytes"] = static_cast<double>(worst.find("\r\n\r\n") + 4);
    state.counters["worst_wall_us"] = worstRun.time.WallPer() * 1e6;
    state.counters["small_wall_us"] = smallRun.time.WallPer() * 1e6;
    state.counters["wall_ratio"] = worstRun.time.WallPer() / smallRun.time.WallPer();
    state.counters["worst_cpu_us"] = worstRun.time.CpuPer() * 1e6;
    state.counters["small_cpu_us"] = smallRun.time.CpuPer() * 1e6;
    state.counters["cpu_ratio"] = worstRun.time.CpuPer() / smallRun.time.CpuPer();
    state.counters["worst_peak_heap_kib"] = static_cast<double>(worstRun.peakHeap) / 1024;
    state.counters["small_peak_heap_kib"] = static_cast<double>(smallRun.peakHeap) / 1024;
    state.counters["heap_ratio"] = static_cast<double>(worstRun.peakHeap) / static_cast<double>(smallRun.peakHeap);
}

}  // namespace

void RegisterHeadBenchmarks() {
    benchmark::RegisterBenchmark("exchange/worst_accepted_head", BM_WorstAcceptedHead)
        ->Iterations(100)
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace orqbench
