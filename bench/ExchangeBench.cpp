// One exchange through a session against one bare TLS client doing the same request,
// interleaved so drift of the machine hits both alike.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

#include "Bench.h"
#include "session/RequestCycle.h"
#include "transport/TrustStore.h"

namespace orqbench {

const char kGetPath[] = "/bench/get";
const char kPostPath[] = "/bench/post";
const char kProductPrefix[] = "/api/buyer/goods/goods/get/";

namespace {

std::unique_ptr<orqtest::TlsServer> g_service;
std::unique_ptr<orqtest::TestClock> g_clock;

class CGetSession : public ORQM::CSession {
public:
    CGetSession() : CSession(0, ORQM::ManagerRef()) {}
    bool Request(std::string& response) override { return Send(BuildUrl("bench/get"), response, nullptr); }
};

class CPostSession : public ORQM::CSession {
public:
    CPostSession() : CSession(ORQM::usePost, ORQM::ManagerRef()) {}
    bool Request(std::string& response) override {
        return SendJson(BuildUrl("bench/post"), response, {{"orderSn", "O2026122200000001"}, {"skuId", "S17"}});
    }
};

// The body the POST session writes, sent as is by the bare client.
const char kPostBody[] = "{\"orderSn\":\"O2026122200000001\",\"skuId\":\"S17\"}\n";

template <typename Session>
bool ModuleExchange() {
    Session session;
    return ORQM::Succeeded(session.Execute(), ORQM::Require::kCode200Or0);
}

// caFile empty: OpenSSL's default verify paths, read by each new context.
bool BareExchange(bool post, const std::string& caFile) {
    httplib::SSLClient client("localhost", Service().Port());
    if (!caFile.empty()) {
        client.set_ca_cert_path(caFile.c_str());
    }
    client.enable_server_certificate_verification(true);
    auto result = post ? client.Post(kPostPath, kPostBody, "application/json") : client.Get(kGetPath);
    return result && result->status == 200 && !result->body.empty();
}

enum class Trust { kTestCa, kSystemBundle };

void BM_Exchange(benchmark::State& state, bool post, Trust trust) {
    if (trust == Trust::kSystemBundle && !UseSystemBundle()) {
        state.SkipWithError("no system bundle");
        return;
    }
    const std::string caFile = trust == Trust::kTestCa ? orqtest::TestPki().caCert : std::string();
    auto module = [post] { return post ? ModuleExchange<CPostSession>() : ModuleExchange<CGetSession>(); };
    auto bare = [post, &caFile] { return BareExchange(post, caFile); };
    // One of each first, so neither side pays for building the trusted roots.
    if (!module() || !bare()) {
        state.SkipWithError("warm-up exchange failed");
        return;
    }
    Stopwatch moduleTime, bareTime;
    bool ok = true;
    bool moduleFirst = true;
    for (auto _ : state) {
        if (moduleFirst) {
            ok &= moduleTime.Measure(module);
            ok &= bareTime.Measure(bare);
        } else {
            ok &= bareTime.Measure(bare);
            ok &= moduleTime.Measure(module);
        }
        moduleFirst = !moduleFirst;
    }
    if (!ok) {
        state.SkipWithError("an exchange failed");
        return;
    }
    state.counters["module_wall_us"] = moduleTime.WallPer() * 1e6;
    state.counters["module_cpu_us"] = moduleTime.CpuPer() * 1e6;
    state.counters["bare_wall_us"] = bareTime.WallPer() * 1e6;
    state.counters["bare_cpu_us"] = bareTime.CpuPer() * 1e6;
}

constexpr int kExchanges = 300;

}  // namespace

orqtest::TlsServer& Service() { return *g_service; }

void StartService() {
    g_service = std::make_unique<orqtest::TlsServer>();
    const std::string answer = orqtest::Envelope(200, "{\"name\":\"bench\",\"id\":7}");
    g_service->RouteReply("GET", kGetPath, {200, answer});
    g_service->RouteReply("POST", kPostPath, {200, answer});
    g_service->RouteEnvelope("GET", std::string(kProductPrefix) + "*", 200, "{\"appId\":\"42\",\"name\":\"App\"}");
    g_service->RouteEnvelope("POST", "/api/common/point/save", 200, "");
    g_service->UseAsService();
}

void StopService() { g_service.reset(); }

bool UseSystemBundle() {
    static int state = 0;  // 0 not yet, 1 in use, -1 no bundle
    if (state != 0) {
        return state > 0;
    }
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    std::ifstream testCa(orqtest::TestPki().caCert, std::ios::binary);
    if (!system || !testCa) {
        state = -1;
        return false;
    }
    const std::string bundle = orqtest::TempDir() + "/system-and-test.pem";
    {
        std::ofstream out(bundle, std::ios::binary);
        out << system.rdbuf() << "\n" << testCa.rdbuf();
    }
    orqtest::SetEnv("SSL_CERT_FILE", bundle.c_str());
    // The module keeps its roots for an hour of ticks: a test clock ages them now.
    g_clock = std::make_unique<orqtest::TestClock>(ZelLib::platform::SystemTickCount());
    g_clock->Advance(ORQM::kTrustStoreMaxAgeMs);
    state = 1;
    return true;
}

void UseSystemClock() {
    // The store was built an hour ahead of the system ticks, so it stays fresh.
    g_clock.reset();
}

void RegisterExchangeBenchmarks() {
    struct Row {
        const char* name;
        bool post;
        Trust trust;
    } rows[] = {
        {"exchange/get_test_ca", false, Trust::kTestCa},
        {"exchange/post_test_ca", true, Trust::kTestCa},
        {"exchange/get_system_bundle", false, Trust::kSystemBundle},
    };
    for (const Row& r : rows) {
        benchmark::RegisterBenchmark(r.name, BM_Exchange, r.post, r.trust)
            ->Iterations(kExchanges)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace orqbench
