// The answer as a result tree: building it from the text against jsoncpp's parse
// alone, its size against the Json::Value, reads by path, and the peak heap one
// answer costs per byte of its body.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <malloc.h>

#include <limits>
#include <vector>

#include "Bench.h"
#include "session/RequestCycle.h"
#include "session/ResultTree.h"
#include "transport/Network.h"

namespace orqbench {

namespace {

// A session used only for its tree: it never sends. The speed rows parse answers
// of more nodes than an answer may have, so they lift the limit.
class CTreeSession : public ORQM::CSession {
public:
    explicit CTreeSession(bool limited = false) : CSession(0, ORQM::ManagerRef()) {
        if (!limited) resultNodeLimit = std::numeric_limits<uint32_t>::max();
    }
    bool Request(std::string&) override { return false; }
};

// A page of an order list of about `bytes` bytes.
std::string OrderPage(size_t bytes) {
    std::string records;
    for (size_t i = 0; records.size() + 200 < bytes || i == 0; ++i) {
        const std::string n = std::to_string(i);
        if (i) records += ',';
        records += "{\"orderSn\":\"O20261222" + std::string(8 - std::min<size_t>(8, n.size()), '0') + n +
                   "\",\"sn\":\"S" + n + "\",\"goodsName\":\"Monthly plan " + n +
                   "\",\"price\":12.5,\"quantity\":1,\"payStatus\":\"PAID\",\"createTime\":1766400000000,"
                   "\"memberId\":\"" + std::to_string(100000 + i) + "\",\"remark\":\"\",\"paid\":true}";
    }
    return orqtest::Envelope(200, "{\"records\":[" + records + "],\"total\":100000,\"size\":20,\"current\":1}");
}

size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

size_t CountValues(const Json::Value& value) {
    size_t n = 1;
    if (value.isArray() || value.isObject()) {
        for (const Json::Value& child : value) n += CountValues(child);
    }
    return n;
}

bool JsonParse(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

void BM_ParseTree(benchmark::State& state) {
    const std::string text = OrderPage(static_cast<size_t>(state.range(0)));
    CTreeSession session;
    {
        // Bytes the tree keeps, counted on a fresh session (the parse's own
        // Json::Value is gone by then).
        CTreeSession measured;
        const size_t before = HeapInUse();
        if (!ORQM::Succeeded(measured.ParseResponse(text), ORQM::Require::kCode200Or0)) {
            state.SkipWithError("answer not accepted");
            return;
        }
        const size_t nodes = ORQM::CountNodes(measured.resultRoot.get());
        state.counters["bytes_per_node"] = static_cast<double>(HeapInUse() - before) / static_cast<double>(nodes);
        state.counters["nodes"] = static_cast<double>(nodes);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.ParseResponse(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseJson(benchmark::State& state) {
    const std::string text = OrderPage(static_cast<size_t>(state.range(0)));
    {
        const size_t before = HeapInUse();
        Json::Value root;
        if (!JsonParse(text, root)) {
            state.SkipWithError("parse failed");
            return;
        }
        const size_t nodes = CountValues(root);
        state.counters["bytes_per_node"] = static_cast<double>(HeapInUse() - before) / static_cast<double>(nodes);
        state.counters["nodes"] = static_cast<double>(nodes);
    }
    for (auto _ : state) {
        Json::Value root;
        benchmark::DoNotOptimize(JsonParse(text, root));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Every element of a list of n, read by path.
void BM_ReadByPath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string list = "[";
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        if (i) list += ',';
        list += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\"}";
        paths.push_back("result/[" + std::to_string(i) + "]/name");
    }
    list += ']';
    CTreeSession session;
    if (!ORQM::Succeeded(session.ParseResponse(orqtest::Envelope(200, list)), ORQM::Require::kCode200Or0) ||
        !session.FindNode(paths.back().c_str())) {
        state.SkipWithError("tree not built");
        return;
    }
    for (auto _ : state) {
        for (const std::string& path : paths) {
            benchmark::DoNotOptimize(session.FindNode(path.c_str()));
        }
    }
    state.counters["n"] = n;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// The shapes that cost most per byte: a list of one-digit numbers (two bytes a
// value), a list of empty lists (three bytes a value, each a container), a list of
// lists nested as deep as the reader allows (two bytes a value, each a container),
// and an object of short texts (the text shape); and the list of numbers between two
// comments that hold a quote each (what a count that missed comments took for one text).
enum class Shape { kNumbers, kEmptyLists, kNestedLists, kTexts, kCommentedNumbers };

std::string ShapedResult(Shape shape, size_t count) {
    if (shape == Shape::kNestedLists) {
        // Runs of lists, each nested one level less deep than the reader's limit
        // (the envelope and the result take two levels), side by side in one list.
        const size_t depth = ORQM::kJsonDepthLimit - 3;
        std::string run = std::string(depth, '[') + std::string(depth, ']');
        std::string out = "[";
        for (size_t made = 0; made + depth <= count; made += depth) {
            if (made) out += ',';
            out += run;
        }
        return out + "]";
    }
    std::string out(1, shape == Shape::kTexts ? '{' : '[');
    if (shape == Shape::kCommentedNumbers) out += "/*\"*/";
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        switch (shape) {
            case Shape::kNumbers:
            case Shape::kCommentedNumbers: out += static_cast<char>('0' + i % 10); break;
            case Shape::kEmptyLists: out += "[]"; break;
            case Shape::kNestedLists: break;
            case Shape::kTexts: out += "\"k" + std::to_string(i) + "\":\"abcdefghijklmnop\""; break;
        }
    }
    if (shape == Shape::kCommentedNumbers) out += "/*\"*/";
    out += shape == Shape::kTexts ? '}' : ']';
    return out;
}

// Peak heap of ParseResponse (JSON parse and tree together) for one answer of
// `count` values of `shape`, as bytes per body byte.
void BM_AnswerPeak(benchmark::State& state, Shape shape, size_t count) {
    const std::string text = orqtest::Envelope(200, ShapedResult(shape, count));
    int32_t result = 0;
    size_t peak = 0;
    for (auto _ : state) {
        CTreeSession session(true);
        StartHeapWatch();
        result = ORQM::HostResult(session.ParseResponse(text));
        peak = StopHeapWatch();
    }
    state.counters["peak_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
    state.counters["peak_mib"] = static_cast<double>(peak) / (1 << 20);
    state.counters["body_bytes"] = static_cast<double>(text.size());
    state.counters["result"] = result;
}

}  // namespace

void RegisterTreeBenchmarks() {
    // The largest answers of each shape that are read (one value under the node
    // limit with the result itself), and the largest bodies of the two list shapes,
    // which are refused by the node limit after the parse: the worst peak there is.
    // (The envelope around the result takes less than 100 bytes.)
    const size_t read = ORQM::kResultNodeLimit - 1;
    const size_t room = ORQM::kAnswerBodyLimit - 100;
    benchmark::RegisterBenchmark("answer_peak/numbers", BM_AnswerPeak, Shape::kNumbers, read)->Iterations(1);
    benchmark::RegisterBenchmark("answer_peak/texts", BM_AnswerPeak, Shape::kTexts, read)->Iterations(1);
    benchmark::RegisterBenchmark("answer_peak/numbers_at_body_limit", BM_AnswerPeak, Shape::kNumbers, room / 2)
        ->Iterations(1);
    benchmark::RegisterBenchmark("answer_peak/empty_lists_at_body_limit", BM_AnswerPeak, Shape::kEmptyLists, room / 3)
        ->Iterations(1);
    benchmark::RegisterBenchmark("answer_peak/nested_lists_at_body_limit", BM_AnswerPeak, Shape::kNestedLists, room / 2)
        ->Iterations(1);
    benchmark::RegisterBenchmark("answer_peak/commented_numbers_at_body_limit", BM_AnswerPeak, Shape::kCommentedNumbers,
                                 (room - 10) / 2)
        ->Iterations(1);
    // The most values an answer may have (the envelope around the result has six):
    // the costliest answers the JSON library still reads.
    const size_t values = ORQM::kAnswerValueLimit - 6;
    benchmark::RegisterBenchmark("answer_peak/nested_lists_at_value_limit", BM_AnswerPeak, Shape::kNestedLists, values)
        ->Iterations(1);
    benchmark::RegisterBenchmark("answer_peak/empty_lists_at_value_limit", BM_AnswerPeak, Shape::kEmptyLists, values - 1)
        ->Iterations(1);

    // Each size's pair runs back to back, so both see the machine alike.
    for (int64_t bytes : {int64_t(1) << 10, int64_t(100) << 10, int64_t(10) << 20}) {
        benchmark::RegisterBenchmark("parse/tree", BM_ParseTree)->Arg(bytes)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
        benchmark::RegisterBenchmark("parse/jsoncpp", BM_ParseJson)->Arg(bytes)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
    }
    benchmark::RegisterBenchmark("read/by_path", BM_ReadByPath)->Arg(10)->Arg(1000)->Arg(100000)->MinTime(0.3);
}

}  // namespace orqbench
