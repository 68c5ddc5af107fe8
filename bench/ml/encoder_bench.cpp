// Speed of the text encoder with random weights in the published shapes (speed does not
// depend on the values):
//  - BM_Encoder: MiniLM-L12 (384 hidden, 12 layers, 12 heads, 1536 intermediate) on
//    batch × 128 tokens, on 1 thread and on all cores, with our AVX-512 kernels (where the
//    processor has them) and with our AVX2 kernels. Counters: sequences per second (the best
//    pass), the achieved GFLOP/s, and that rate over OpenBLAS's own sgemm at 1024³ on the
//    same number of threads with its AVX-512 kernels ("of_avx512_peak") and with its AVX2
//    kernels ("of_avx2_peak"), each peak the better of a measurement just before and just
//    after the case. Targets at batch 8 with the AVX-512 kernels: of_avx512_peak >= 0.8 on
//    one thread, >= 0.7 on all cores ("target", "target_met"). One summary line per case.
//  - BM_Rerank60: one forward pass over 60 query-passage pairs of 128 tokens with the
//    MiniLM-L6 shape (6 layers), in milliseconds.
// The default run takes batch 8 only, one pass each after a warm-up pass; `--full` adds
// batch 32 and takes the best of three passes:
//   build/release/bench/ml/bench_encoder [--full] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "ml/tensor/blas.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/float_level.h"
#include "ml/text_encoder.h"
#include "openblas_reference.h"
#include "random_encoder.h"

namespace vantorel::ml {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kHidden = 384, kInter = 1536, kHeads = 12, kTokens = 128;

TextEncoder build(const EncoderConfig& c) {
    auto bytes = random_encoder_weights(c);
    auto st = SafetensorsFile::parse(
        bytes,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
        "bench");
    return std::move(TextEncoder::load(c, *st, "").value());
}

double encoder_flops(const EncoderConfig& c, int64_t seqs, int64_t len) {
    const double h = static_cast<double>(c.hidden_size),
                 i = static_cast<double>(c.intermediate_size);
    const double l = static_cast<double>(len);
    const double per_layer = 2.0 * l * (4 * h * h + 2 * h * i) + 4.0 * l * l * h;
    return per_layer * static_cast<double>(c.num_layers) * static_cast<double>(seqs);
}

void run_forward(benchmark::State& state, const TextEncoder& enc, int64_t batch, int64_t len) {
    const auto n = static_cast<size_t>(batch * len);
    std::vector<uint32_t> ids(n), types(n, 0), mask(n, 1);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i % 997);
    for (auto _ : state) {
        auto out = enc.forward(ids, types, mask, batch, len);
        if (!out.ok()) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
}

// Args: batch, threads (0 = all cores), kernels (512 for AVX-512, 2 for AVX2).
void BM_Encoder(benchmark::State& state) {
    static const TextEncoder enc = build(minilm_config(12));
    const int64_t batch = state.range(0);
    const int saved = compute_threads();
    const int threads = state.range(1) == 0 ? saved : static_cast<int>(state.range(1));
    set_float_kernel_level(state.range(2) == 512 ? KernelLevel::Avx512 : KernelLevel::Avx2);
    const std::string kernels = sgemm_kernel_name();
    const bench::SgemmPeaks before = bench::sgemm_peaks(threads);
    set_compute_threads(threads);
    const auto n = static_cast<size_t>(batch * kTokens);
    std::vector<uint32_t> ids(n), types(n, 0), mask(n, 1);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i % 997);
    // One pass first: it grows the threads' scratch buffers.
    benchmark::DoNotOptimize(enc.forward(ids, types, mask, batch, kTokens));
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = enc.forward(ids, types, mask, batch, kTokens);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        if (!out.ok()) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
    set_compute_threads(saved);
    set_float_kernel_level(KernelLevel::Avx512);
    const bench::SgemmPeaks after = bench::sgemm_peaks(threads);
    const double peak512 = std::max(before.avx512, after.avx512);
    const double peak2 = std::max(before.avx2, after.avx2);
    const double rate = encoder_flops(enc.config(), batch, kTokens) / best;
    const bool avx512 = state.range(2) == 512;
    bench::report_against_sgemm_peaks(state, "encoder", "seq", batch, threads, kernels, avx512,
                                      best, rate, peak512, peak2);
}

void BM_Rerank60(benchmark::State& state) {
    static const TextEncoder enc = build(minilm_config(6));
    run_forward(state, enc, 60, kTokens);
}

void register_all(bool full) {
    const int64_t iterations = full ? 3 : 1;
    auto* encoder = benchmark::RegisterBenchmark("BM_Encoder", BM_Encoder);
    encoder->ArgNames({"batch", "threads", "kernels"});
    set_float_kernel_level(KernelLevel::Avx512);
    std::vector<int64_t> levels{2};
    if (float_kernel_level() == KernelLevel::Avx512) levels.insert(levels.begin(), 512);
    for (const int64_t level : levels) {
        encoder->Args({8, 1, level})->Args({8, 0, level});
        if (full) encoder->Args({32, 1, level})->Args({32, 0, level});
    }
    encoder->Iterations(iterations)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_Rerank60", BM_Rerank60)
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace
}  // namespace vantorel::ml

int main(int argc, char** argv) {
    bool full = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--full") == 0)
            full = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    vantorel::ml::register_all(full);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
