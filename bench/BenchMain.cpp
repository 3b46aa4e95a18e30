// Bench main: the test environment (private HOME, run-time PKI, trust file), the
// loopback service, every benchmark in its order, then one table of ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "Bench.h"

namespace {

using Run = benchmark::BenchmarkReporter::Run;

// Console output as usual, and every run kept for the table.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    // Colour codes are written only when standard output is a terminal, so a redirected table
    // stays plain text.
    KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    // The key leaves out settings such as the iteration count or minimum time: "parse/tree" with
    // argument 1024 becomes "parse/tree/1024", and "commit" on 8 threads becomes
    // "commit/threads:8". PrintTable spells out these same strings, so a renamed benchmark or
    // changed argument must be changed there too.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            if (run.threads > 1) key += "/threads:" + std::to_string(run.threads);
            // A later run with the same key replaces the earlier one.
            kept[key] = run;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Null covers both a benchmark that a filter left out and one that ended in SkipWithError, so
    // callers print one "not run or failed" row for either. The pointer leads into the map and
    // holds as long as the entry does.
    const Run* Find(const std::string& key) const {
        auto it = kept.find(key);
        return it == kept.end() || it->second.error_occurred ? nullptr : &it->second;
    }
    // An absent counter reads as 0. As a divisor that gives infinity or NaN, and neither passes a
    // "<=" goal.
    double Counter(const Run& run, const char* name) const {
        auto it = run.counters.find(name);
        return it == run.counters.end() ? 0 : it->second.value;
    }

    std::map<std::string, Run> kept;
};

// Seconds, whatever display unit the benchmark was registered with, because the accumulated time
// is not scaled by it. Find drops failed runs, so the iteration count is not zero here.
double CpuPerIteration(const Run& run) { return run.cpu_accumulated_time / static_cast<double>(run.iterations); }

class Table {
public:
    explicit Table(const KeepingReporter& r) : runs(r) {}

    // The goal is only text and the verdict comes from the caller, so a changed limit has to be
    // changed in both. The column widths match the heading that PrintTable writes.
    void Row(const char* what, const char* measure, double ratio, const char* goal, bool met, const std::string& context) {
        std::printf("%-40s %-26s %7.3f  %-18s %-4s %s\n", what, measure, ratio, goal, met ? "ok" : "MISS", context.c_str());
    }
    void Missing(const char* what) { std::printf("%-40s (not run or failed)\n", what); }
    // Unused trailing values are ignored by the format, but every conversion must be a floating
    // one since all arguments are doubles. Text past 255 characters is cut off.
    static std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0,
                              double e = 0) {
        char text[256];
        std::snprintf(text, sizeof text, format, a, b, c, d, e);
        return text;
    }

    const KeepingReporter& runs;
};

void PrintTable(const KeepingReporter& r, double drainSeconds) {
    Table t(r);
    std::printf("\n%-40s %-26s %7s  %-18s %-4s %s\n", "row", "ratio of", "ratio", "goal", "", "absolute figures");
    std::printf("%s\n", std::string(150, '-').c_str());

    const Run* oneCaGet = r.Find("exchange/get_test_ca");
    for (const char* key : {"exchange/get_test_ca", "exchange/post_test_ca", "exchange/get_system_bundle"}) {
        const Run* run = r.Find(key);
        if (!run) {
            t.Missing(key);
            continue;
        }
        const double mw = r.Counter(*run, "module_wall_us"), bw = r.Counter(*run, "bare_wall_us");
        const double mc = r.Counter(*run, "module_cpu_us"), bc = r.Counter(*run, "bare_cpu_us");
        t.Row(key, "module/bare wall", mw / bw, "<= 1.05", mw / bw <= 1.05,
              Table::Format("wall %.0f/%.0f us, client cpu %.0f/%.0f us (module/bare)", mw, bw, mc, bc));
    }
    if (const Run* bundle = r.Find("exchange/get_system_bundle")) {
        if (oneCaGet) {
            const double many = r.Counter(*bundle, "module_cpu_us"), one = r.Counter(*oneCaGet, "module_cpu_us");
            const double bareMany = r.Counter(*bundle, "bare_cpu_us"), bareOne = r.Counter(*oneCaGet, "bare_cpu_us");
            t.Row("roots parsed once (module cpu)", "bundle/one CA", many / one, "<= 1.2", many / one <= 1.2,
                  Table::Format("module %.0f/%.0f us; bare client %.0f/%.0f us (bundle/one CA), so the module's "
                                "one parse of the bundle costs about %.0f us",
                                many, one, bareMany, bareOne, bareMany - bareOne));
        }
    }

    for (const char* size : {"1024", "102400", "10485760"}) {
        const Run* tree = r.Find(std::string("parse/tree/") + size);
        const Run* json = r.Find(std::string("parse/jsoncpp/") + size);
        const std::string what = std::string("answer to tree, ") + size + " B";
        if (!tree || !json) {
            t.Missing(what.c_str());
            continue;
        }
        const double ratio = CpuPerIteration(*tree) / CpuPerIteration(*json);
        t.Row(what.c_str(), "ParseResponse/jsoncpp", ratio, "<= 1.3", ratio <= 1.3,
              Table::Format("%.0f/%.0f MB/s; %.1f/%.1f bytes per node (tree/Json::Value)",
                            r.Counter(*tree, "bytes_per_second") / 1e6, r.Counter(*json, "bytes_per_second") / 1e6,
                            r.Counter(*tree, "bytes_per_node"), r.Counter(*json, "bytes_per_node")));
    }

    // Peak heap of one answer through ParseResponse. The worst must leave a 32-bit
    // host wide room: well under 512 MiB (this 64-bit build's figures are the upper
    // bound; the 32-bit build's values and nodes are smaller).
    for (const char* key : {"answer_peak/numbers", "answer_peak/texts"}) {
        const Run* run = r.Find(key);
        if (!run) {
            t.Missing(key);
            continue;
        }
        t.Row(key, "peak heap / body byte", r.Counter(*run, "peak_per_byte"), "(measured)", true,
              Table::Format("%.1f MiB for a %.0f-byte answer that is read (result %.0f)", r.Counter(*run, "peak_mib"),
                            r.Counter(*run, "body_bytes"), r.Counter(*run, "result")));
    }
    for (const char* key : {"answer_peak/numbers_at_body_limit", "answer_peak/empty_lists_at_body_limit",
                            "answer_peak/nested_lists_at_body_limit", "answer_peak/commented_numbers_at_body_limit",
                            "answer_peak/nested_lists_at_value_limit",
                            "answer_peak/empty_lists_at_value_limit"}) {
        const Run* run = r.Find(key);
        if (!run) {
            t.Missing(key);
            continue;
        }
        const double share = r.Counter(*run, "peak_mib") / 512;
        t.Row(key, "peak heap / 512 MiB", share, "<= 0.5", share <= 0.5,
              Table::Format("%.1f MiB, %.1f per body byte, for a %.0f-byte answer (result %.0f)",
                            r.Counter(*run, "peak_mib"), r.Counter(*run, "peak_per_byte"), r.Counter(*run, "body_bytes"),
                            r.Counter(*run, "result")));
    }

    const Run* smallList = r.Find("read/by_path/10");
    for (const char* n : {"10", "1000", "100000"}) {
        const Run* run = r.Find(std::string("read/by_path/") + n);
        const std::string what = std::string("read by path, n = ") + n;
        if (!run || !smallList) {
            t.Missing(what.c_str());
            continue;
        }
        const double ns = CpuPerIteration(*run) * 1e9 / r.Counter(*run, "n");
        const double base = CpuPerIteration(*smallList) * 1e9 / 10;
        t.Row(what.c_str(), "ns per read / same at n=10", ns / base, "constant (<= 2)", ns / base <= 2,
              Table::Format("%.1f ns per read", ns));
    }

    const Run* startup = r.Find("startup/init_to_first_answer");
    if (startup) {
        const double mw = r.Counter(*startup, "module_wall_us"), bw = r.Counter(*startup, "bare_wall_us");
        t.Row("start-up: ORQInit to first answer", "ORQInit/one bare exchange", mw / bw, "(none given)", true,
              Table::Format("wall %.0f/%.0f us, client cpu %.0f/%.0f us", mw, bw, r.Counter(*startup, "module_cpu_us"),
                            r.Counter(*startup, "bare_cpu_us")));
    } else {
        t.Missing("startup");
    }

    for (const char* key : {"commit", "commit/threads:8"}) {
        const Run* run = r.Find(key);
        if (!run) {
            t.Missing(key);
            continue;
        }
        const double m = r.Counter(*run, "module_ns"), b = r.Counter(*run, "bare_ns");
        t.Row(run->threads > 1 ? "Commit, 8 threads" : "Commit, 1 thread", "Commit/lock+append+release", m / b,
              "<= 1.5", m / b <= 1.5, Table::Format("%.0f/%.0f ns per call", m, b));
    }
    if (drainSeconds > 0) {
        std::printf("(releasing the commit manager sent the events still queued in %.1f s)\n", drainSeconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!orqtest::SetUpTestProcess()) return 2;
    orqbench::StartService();
    orqbench::RegisterExchangeBenchmarks();
    orqbench::RegisterHeadBenchmarks();
    orqbench::RegisterTreeBenchmarks();
    orqbench::RegisterStartupBenchmarks();
    orqbench::RegisterCommitBenchmarks();
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double drain = orqbench::ReleaseCommitManager();
    orqbench::UseSystemClock();
    PrintTable(reporter, drain);
    orqbench::StopService();
    benchmark::Shutdown();
    orqtest::CleanUpTestProcess();
    return 0;
}
