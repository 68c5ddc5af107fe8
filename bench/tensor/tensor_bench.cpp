// Speed of the tensor layer's hot paths, each held against a limit measured in the same run:
//  - BM_Sgemm: `linear` (our sgemm, tiled over the compute pool) at the MiniLM-L12 layer
//    shapes for a batch of 8 × 128 tokens; "vs_openblas" is its GFLOP/s over OpenBLAS's
//    sgemm of the same call with its AVX-512 kernels (AVX2 where the processor lacks them) on
//    its own threads, as many as ours.
//  - BM_Matvec: quantised matrix-vector products (Q4_K, Q8_0) at Qwen2-0.5B and 1.5B layer
//    shapes on all cores; "of_bandwidth" is weight bytes per second over the bandwidth of a
//    STREAM-like triad measured around each case (target >= 0.7). The weights are cycled
//    through copies larger than the caches, so they stream from memory as in a real decode
//    step.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ml/tensor/compute_pool.h"
#include "ml/tensor/linear.h"
#include "ml/tensor/quant.h"
#include "openblas_reference.h"

namespace vantorel::ml {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Bytes per second of a[i] = b[i] + s * c[i] over arrays far larger than the caches, in
// parallel on all compute threads, counted as STREAM does (12 bytes an element); the best
// of a few runs. Measured again for every case, so that a case and its limit see the same
// machine load.
double triad_bandwidth() {
    const int64_t n = 16LL << 20;  // three arrays of 64 MiB, kept for the whole run
    static std::vector<float> a(static_cast<size_t>(n)), b(static_cast<size_t>(n), 1.0f),
        c(static_cast<size_t>(n), 2.0f);
    double best = 0;
    for (int rep = 0; rep < 4; ++rep) {
        const auto t0 = Clock::now();
        parallel_for(n, 1 << 16, [&](int64_t s, int64_t e) {
            float* pa = a.data();
            const float* pb = b.data();
            const float* pc = c.data();
            for (int64_t i = s; i < e; ++i) pa[i] = pb[i] + 3.0f * pc[i];
        });
        best = std::max(best, 12.0 * static_cast<double>(n) / seconds_since(t0));
    }
    benchmark::DoNotOptimize(a.data());
    return best;
}

// Args: outputs, inputs of one MiniLM-L12 layer product (hidden 384, intermediate 1536).
void BM_Sgemm(benchmark::State& state) {
    const int64_t m = 8 * 128, n = state.range(0), k = state.range(1);
    const auto x = random_floats(static_cast<size_t>(m * k), 1);
    const auto w = random_floats(static_cast<size_t>(n * k), 2);
    const Tensor xt = Tensor::from_f32({m, k}, x), wt = Tensor::from_f32({n, k}, w);
    std::vector<float> out(static_cast<size_t>(m * n));
    const double flops = 2.0 * static_cast<double>(m * n * k);
    double ours = 0, direct = 0;
    for (auto _ : state) {
        // Alternate the two so that both see the same machine conditions, each the best of
        // three calls in a row (the first wakes the threads). The direct call runs on
        // OpenBLAS's own threads, one per compute thread.
        for (int call = 0; call < 3; ++call) {
            const auto t0 = Clock::now();
            auto y = linear(xt, wt);
            benchmark::DoNotOptimize(y->raw());
            ours = std::max(ours, flops / seconds_since(t0));
        }
        state.PauseTiming();  // the table's time is ours alone
        for (int call = 0; call < 3; ++call) {
            const auto t0 = Clock::now();
            bench::OpenBlasReference::best().sgemm_nt(m, n, k, x.data(), w.data(), out.data(),
                                                      compute_threads());
            benchmark::DoNotOptimize(out.data());
            direct = std::max(direct, flops / seconds_since(t0));
        }
        // OpenBLAS's threads poll for a while after a call; let them go idle first.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        state.ResumeTiming();
    }
    state.counters["GFLOP/s"] = ours * 1e-9;
    state.counters["openblas_GFLOP/s"] = direct * 1e-9;
    state.counters["vs_openblas"] = ours / direct;
}
BENCHMARK(BM_Sgemm)
    ->ArgNames({"out", "in"})
    ->Args({384, 384})
    ->Args({1152, 384})
    ->Args({1536, 384})
    ->Args({384, 1536})
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Args: dtype, outputs, inputs.
void BM_Matvec(benchmark::State& state) {
    const auto type = static_cast<DType>(state.range(0));
    const int64_t n = state.range(1), k = state.range(2);
    const size_t bytes = dtype_bytes(type, n * k).value();
    const size_t copies = std::max<size_t>(2, (160u << 20) / bytes);
    std::vector<uint8_t> weights(bytes * copies);
    const auto src = random_floats(static_cast<size_t>(n * k), 3);
    quantize_row(type, src.data(), weights.data(), n * k);
    for (size_t i = 1; i < copies; ++i)
        std::copy(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(bytes),
                  weights.begin() + static_cast<std::ptrdiff_t>(i * bytes));
    const auto x = random_floats(static_cast<size_t>(k), 4);
    std::vector<float> out(static_cast<size_t>(n));
    // One pass multiplies every copy once, so each pass streams them from memory; the
    // rate is the best pass (the machine is shared, so the best is the least disturbed).
    const double triad_before = triad_bandwidth();
    double rate = 0;
    size_t next = 0;
    auto pass_start = Clock::now();
    for (auto _ : state) {
        linear_rows(type, weights.data() + next * bytes, n, k, x.data(), 1, nullptr, out.data());
        benchmark::DoNotOptimize(out.data());
        if (++next == copies) {
            rate = std::max(rate, static_cast<double>(bytes * copies) / seconds_since(pass_start));
            next = 0;
            pass_start = Clock::now();
        }
    }
    if (rate == 0 && next > 0)  // fewer calls than copies: the one partial pass
        rate = static_cast<double>(bytes * next) / seconds_since(pass_start);
    const double triad = std::max(triad_before, triad_bandwidth());
    state.counters["GB/s"] = rate * 1e-9;
    state.counters["triad_GB/s"] = triad * 1e-9;
    state.counters["of_bandwidth"] = rate / triad;
    state.SetLabel(std::string(dtype_name(type)));
}

void matvec_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"dtype", "out", "in"});
    for (DType t : {DType::Q4_K, DType::Q8_0}) {
        const auto id = static_cast<int64_t>(t);
        // Qwen2-0.5B: hidden 896, intermediate 4864; Qwen2-1.5B: 1536, 8960. Rows of 896
        // values are not whole Q4_K blocks (model files store those matrices otherwise).
        for (auto [n, k] :
             {std::pair<int64_t, int64_t>{4864, 896}, {896, 4864}, {8960, 1536}, {1536, 8960}})
            if (k % dtype_info(t).block_size == 0) b->Args({id, n, k});
    }
}
BENCHMARK(BM_Matvec)->Apply(matvec_args)->MinTime(0.1)->Unit(benchmark::kMicrosecond);

// Prints, after the usual table, each matrix-vector case as a fraction of the triad.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const auto it = r.counters.find("of_bandwidth");
            if (it != r.counters.end())
                lines_.push_back(r.benchmark_name() + " " + r.report_label + ": " +
                                 std::to_string(it->second.value));
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (lines_.empty()) return;
        std::printf("\nMatrix-vector weight bandwidth / triad bandwidth (target >= 0.70):\n");
        for (const auto& l : lines_) std::printf("  %s\n", l.c_str());
    }

  private:
    std::vector<std::string> lines_;
};

}  // namespace
}  // namespace vantorel::ml

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    vantorel::ml::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
