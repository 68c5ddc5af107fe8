// Speed of the quantised Qwen2 decoder on random-weight GGUF files in the published 0.5B and
// 1.5B shapes and the Q4_K_M mix (speed does not depend on the values), on one thread and on
// all cores, each held against a limit measured in the same run at the same thread count:
//  - BM_Decode: 128 one-token steps from an empty cache. "of_triad" is the bytes a step reads
//    (every weight matrix it multiplies and the key/value cache, averaged over the steps)
//    times the steps per second, over the bandwidth of a STREAM-like triad (target >= 0.6).
//  - BM_Prompt: 512 random ids in slices of 128. "of_sgemm" is its FLOP/s (2 × weights × rows
//    for each product, 4 × head dimension for each query, visible key and head) over
//    OpenBLAS's own sgemm at 1024³ on as many of its own threads (target >= 0.9).
// The files are made on first use (tools/fixtures/make_qwen2_bench_gguf.py, a minute or two)
// in the build folder, or read from VANTOREL_LLM_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "llm/quantized_qwen2_patched.h"
#include "ml/tensor/compute_pool.h"
#include "openblas_reference.h"

namespace vantorel::llm {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const char* const kShapes[] = {"0.5b", "1.5b"};

std::filesystem::path data_dir() {
    const char* dir = std::getenv("VANTOREL_LLM_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::path(VANTOREL_BENCH_DATA_DIR);
}

// The model of a shape, its file made first when missing; loaded once per run.
Result<ModelWeights*> model(int shape) {
    static std::map<int, std::unique_ptr<ModelWeights>> loaded;
    if (auto it = loaded.find(shape); it != loaded.end()) return it->second.get();
    const std::string name = kShapes[shape];
    const std::filesystem::path file = data_dir() / ("qwen2-" + name + "-q4_k_m.gguf");
    if (!std::filesystem::exists(file)) {
        std::filesystem::create_directories(file.parent_path());
        // Debian's interpreter, into which python3-numpy installs.
        const std::vector<std::string> argv = {
            "/usr/bin/python3",
            std::string(VANTOREL_SOURCE_DIR) + "/tools/fixtures/make_qwen2_bench_gguf.py",
            "--shape", name, file.string()};
        std::fprintf(stderr, "making %s (a minute or two)\n", file.c_str());
        auto made = run_child(argv, {.max_output = 4096, .timeout = std::chrono::minutes(30)});
        if (!made.ok()) return made.error();
        if (!made->succeeded() || !std::filesystem::exists(file))
            return make_error("{} {} --shape {} {} failed; run it by hand to see why", argv[0],
                              argv[1], name, file.string());
    }
    VANTOREL_ASSIGN_OR_RETURN(ml::GgufFile gguf, ml::GgufFile::open(file));
    VANTOREL_ASSIGN_OR_RETURN(
        ModelWeights m,
        ModelWeights::from_gguf(std::make_shared<const ml::GgufFile>(std::move(gguf))));
    auto owned = std::make_unique<ModelWeights>(std::move(m));
    ModelWeights* p = owned.get();
    loaded.emplace(shape, std::move(owned));
    return p;
}

int threads_of(int64_t arg) {
    return arg > 0 ? static_cast<int>(arg)
                   : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Bytes per second of a[i] = b[i] + s · c[i] over arrays far larger than the caches on the
// current compute threads, counted as STREAM does (12 bytes an element); the best of a few.
double triad_bandwidth() {
    const int64_t n = 16LL << 20;
    static std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n), 1.0f),
        c(static_cast<size_t>(n), 2.0f);
    double best = 0;
    for (int rep = 0; rep < 4; ++rep) {
        const auto t0 = Clock::now();
        ml::parallel_for(n, 1 << 16, [&](int64_t s, int64_t e) {
            for (int64_t i = s; i < e; ++i) a[i] = b[i] + 3.0f * c[i];
        });
        best = std::max(best, 12.0 * static_cast<double>(n) / seconds_since(t0));
    }
    benchmark::DoNotOptimize(a.data());
    return best;
}

// FLOP/s of OpenBLAS's own sgemm at 1024³ on `threads` of its own threads, the best of a few
// warm calls.
double sgemm_peak(int threads) {
    return bench::OpenBlasReference::best().peak(1024, 1024, 1024, threads, 4);
}

size_t bytes_of(const ml::Tensor& t) {
    return t.nbytes();
}

// Bytes of every weight matrix a step multiplies.
double matrix_bytes(const ModelWeights& m) {
    double total = static_cast<double>(bytes_of(m.output_matrix()));
    for (const LayerWeights& l : m.layers())
        for (const ml::Tensor* t :
             {&l.query, &l.key, &l.value, &l.output, &l.mlp.gate, &l.mlp.down, &l.mlp.up})
            total += static_cast<double>(bytes_of(*t));
    return total;
}

// Multiply-adds of the layer matrices for one row.
double layer_macs(const ModelWeights& m) {
    double macs = 0;
    for (const LayerWeights& l : m.layers())
        for (const ml::Tensor* t :
             {&l.query, &l.key, &l.value, &l.output, &l.mlp.gate, &l.mlp.down, &l.mlp.up})
            macs += static_cast<double>(t->dim(0)) * static_cast<double>(t->dim(1));
    return macs;
}

std::vector<uint32_t> random_ids(size_t n, int64_t vocab, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> d(0, vocab - 1);
    std::vector<uint32_t> ids(n);
    for (uint32_t& id : ids) id = static_cast<uint32_t>(d(rng));
    return ids;
}

// Args: shape (0: 0.5B, 1: 1.5B), threads (0: all cores).
void BM_Decode(benchmark::State& state) {
    auto m = model(static_cast<int>(state.range(0)));
    if (!m.ok()) {
        state.SkipWithError(m.error().message().c_str());
        return;
    }
    ModelWeights& w = **m;
    const int threads = threads_of(state.range(1));
    ml::set_compute_threads(threads);
    const Qwen2Config& c = w.config();
    std::vector<float> logits(static_cast<size_t>(c.vocab));
    const auto warm = random_ids(16, c.vocab, 1);
    (void)w.forward_into(warm, 0, logits);  // pages the weights in
    constexpr int kSteps = 128;
    const auto ids = random_ids(kSteps, c.vocab, 2);
    const double triad_before = triad_bandwidth();
    double best = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int s = 0; s < kSteps; ++s) {
            auto r = w.forward_into(std::span<const uint32_t>(&ids[static_cast<size_t>(s)], 1), s,
                                    logits);
            if (!r.ok()) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
        }
        best = std::max(best, kSteps / seconds_since(t0));
    }
    const double triad = std::max(triad_before, triad_bandwidth());
    // Step s reads the keys and values of s + 1 positions in every layer.
    const double cache_per_position =
        2.0 * static_cast<double>(c.blocks * c.kv_heads * c.head_dim()) * sizeof(float);
    const double bytes = matrix_bytes(w) + cache_per_position * (kSteps + 1) / 2.0;
    state.counters["tok/s"] = best;
    state.counters["GB/s"] = bytes * best * 1e-9;
    state.counters["triad_GB/s"] = triad * 1e-9;
    state.counters["of_triad"] = bytes * best / triad;
    state.SetLabel(std::string(kShapes[state.range(0)]) + ", " + std::to_string(threads) +
                   (threads == 1 ? " thread" : " threads"));
    ml::set_compute_threads(threads_of(0));
}

void BM_Prompt(benchmark::State& state) {
    auto m = model(static_cast<int>(state.range(0)));
    if (!m.ok()) {
        state.SkipWithError(m.error().message().c_str());
        return;
    }
    ModelWeights& w = **m;
    const int threads = threads_of(state.range(1));
    ml::set_compute_threads(threads);
    const Qwen2Config& c = w.config();
    std::vector<float> logits(static_cast<size_t>(c.vocab));
    constexpr int64_t kIds = 512, kSlice = 128;
    const auto ids = random_ids(kIds, c.vocab, 3);
    (void)w.forward_into(std::span<const uint32_t>(ids).first(16), 0, logits);
    double flops = 0;
    for (int64_t at = 0; at < kIds; at += kSlice) {
        flops += 2.0 * layer_macs(w) * kSlice +
                 2.0 * static_cast<double>(c.vocab) * static_cast<double>(c.hidden);
        // Query i of the slice sees at + i + 1 keys.
        const double keys = static_cast<double>(kSlice) * static_cast<double>(at) +
                            static_cast<double>(kSlice * (kSlice + 1) / 2);
        flops += 4.0 * static_cast<double>(c.head_dim() * c.heads * c.blocks) * keys;
    }
    const double peak_before = sgemm_peak(threads);
    double best = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int64_t at = 0; at < kIds; at += kSlice) {
            auto r = w.forward_into(std::span<const uint32_t>(ids).subspan(
                                        static_cast<size_t>(at), static_cast<size_t>(kSlice)),
                                    at, logits);
            if (!r.ok()) {
                state.SkipWithError(r.error().message().c_str());
                return;
            }
        }
        best = std::max(best, flops / seconds_since(t0));
    }
    const double peak = std::max(peak_before, sgemm_peak(threads));
    state.counters["tok/s"] = best / flops * kIds;
    state.counters["GFLOP/s"] = best * 1e-9;
    state.counters["sgemm_GFLOP/s"] = peak * 1e-9;
    state.counters["of_sgemm"] = best / peak;
    state.SetLabel(std::string(kShapes[state.range(0)]) + ", " + std::to_string(threads) +
                   (threads == 1 ? " thread" : " threads"));
    ml::set_compute_threads(threads_of(0));
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"shape", "threads"});
    for (int64_t shape : {0, 1})
        for (int64_t threads : {1, 0}) b->Args({shape, threads});
}
BENCHMARK(BM_Decode)->Apply(cases)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Prompt)->Apply(cases)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// Prints, after the usual table, each case's ratio against its target.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            for (const auto& [counter, target] :
                 {std::pair<std::string, double>{"of_triad", 0.6}, {"of_sgemm", 0.9}}) {
                const auto it = r.counters.find(counter);
                if (it == r.counters.end()) continue;
                char line[256];
                std::snprintf(line, sizeof line, "  %-10s %-16s %s %.2f (target >= %.1f)%s",
                              r.benchmark_name().rfind("BM_Decode", 0) == 0 ? "decode" : "prompt",
                              r.report_label.c_str(), counter.c_str(), it->second.value, target,
                              it->second.value >= target ? "" : "  BELOW");
                lines_.push_back(line);
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (lines_.empty()) return;
        std::printf("\nDecoding against the triad, prompts against OpenBLAS's sgemm:\n");
        for (const auto& l : lines_) std::printf("%s\n", l.c_str());
    }

  private:
    std::vector<std::string> lines_;
};

}  // namespace
}  // namespace vantorel::llm

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("OpenBLAS core %s\n",
                vantorel::bench::OpenBlasReference::best().core_name().c_str());
    vantorel::llm::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
