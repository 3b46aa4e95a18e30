// Start-up: ORQInit until it has the first answer (the product information), against
// one bare exchange of the same request that trusts only the test CA. The module runs
// with the system bundle, already parsed: what the bundle costs once is the
// difference of the bare client's figures in the exchange rows.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include "Bench.h"
#include "ORQPort.h"

namespace orqbench {

namespace {

bool BareProductExchange() {
    httplib::SSLClient client("localhost", Service().Port());
    client.set_ca_cert_path(orqtest::TestPki().caCert.c_str());
    client.enable_server_certificate_verification(true);
    auto result = client.Get(std::string(kProductPrefix) + "app");
    return result && result->status == 200 && !result->body.empty();
}

void BM_Startup(benchmark::State& state) {
    UseSystemBundle();  // the trust a host has
    UseSystemClock();
    Stopwatch init, bare;
    bool ok = true;
    for (auto _ : state) {
        ORQM::IORQManager* manager = nullptr;
        ok &= init.Measure([&] { return (manager = ORQInit("app")) != nullptr; });
        if (manager) {
            manager->Release();
        }
        ok &= bare.Measure(BareProductExchange);
    }
    if (!ok) {
        state.SkipWithError("start-up failed");
        return;
    }
    state.counters["module_wall_us"] = init.WallPer() * 1e6;
    state.counters["module_cpu_us"] = init.CpuPer() * 1e6;
    state.counters["bare_wall_us"] = bare.WallPer() * 1e6;
    state.counters["bare_cpu_us"] = bare.CpuPer() * 1e6;
}

}  // namespace

void RegisterStartupBenchmarks() {
    benchmark::RegisterBenchmark("startup/init_to_first_answer", BM_Startup)->Iterations(100)->Unit(benchmark::kMicrosecond);
}

}  // namespace orqbench
