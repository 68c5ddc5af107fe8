// Speed of the image-text model's vision tower with random weights at the published ViT-B/32
// shape (speed does not depend on the values): batches of 1 image (a query) and of 8 (a
// back-fill pass), on one thread and on all cores, with our AVX-512 kernels (where the
// processor has them) and with our AVX2 kernels. Counters: images per second (the best pass),
// the achieved GFLOP/s, and that rate over OpenBLAS's own sgemm at 1024³ on the same number
// of threads with its AVX-512 kernels ("of_avx512_peak") and with its AVX2 kernels
// ("of_avx2_peak"), each peak the better of a measurement just before and just after the
// case, and the share of the best pass's processor time a virtual machine's host took
// ("stolen"). Targets at batch 8 with the AVX-512 kernels: of_avx512_peak >= 0.8 on one
// thread, >= 0.7 on all cores. One summary line per case.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "ml/clip_model.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tensor/float_level.h"
#include "openblas_reference.h"
#include "stolen_time.h"

namespace vantorel::ml {
namespace {

using Clock = std::chrono::steady_clock;

// Every tensor of the published table filled with small pseudo-random values.
const ClipModel& vit_b_32() {
    static const ClipModel model = [] {
        const ClipConfig c = ClipConfig::vit_b_32();
        std::vector<std::pair<std::string, Tensor>> named;
        uint32_t state = 12345;
        for (const auto& [name, shape] : clip_tensor_table(c)) {
            Tensor t = Tensor::empty(DType::F32, shape);
            float* v = t.mutable_f32();
            for (int64_t i = 0; i < t.numel(); ++i) {
                state = state * 1664525u + 1013904223u;
                v[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.04f;
            }
            named.emplace_back(name, std::move(t));
        }
        return std::move(ClipModel::from_tensors(c, named).value());
    }();
    return model;
}

double vision_flops(const ClipConfig& c) {
    const double n = static_cast<double>(c.vision_positions()), d = c.vision.width,
                 f = c.vision.ff_width;
    const double patch = 2.0 * (n - 1) * (c.channels * c.patch_size * c.patch_size) * d;
    const double per_layer = 2.0 * n * (4 * d * d + 2 * d * f) + 4.0 * n * n * d;
    return patch + per_layer * static_cast<double>(c.vision.layers) + 2.0 * d * c.projection_dim;
}

// Args: images per pass, threads (0 = all cores), kernels (512 for AVX-512, 2 for AVX2).
void BM_ClipImageTower(benchmark::State& state) {
    const ClipModel& model = vit_b_32();
    const ClipConfig& c = model.config();
    const int64_t batch = state.range(0);
    const int saved = compute_threads();
    const int threads = state.range(1) == 0 ? saved : static_cast<int>(state.range(1));
    const bool avx512 = state.range(2) == 512;
    set_float_kernel_level(avx512 ? KernelLevel::Avx512 : KernelLevel::Avx2);
    const std::string kernels = sgemm_kernel_name();
    const bench::SgemmPeaks before = bench::sgemm_peaks(threads);
    set_compute_threads(threads);
    std::vector<std::vector<float>> pixels(static_cast<size_t>(batch));
    std::vector<std::span<const float>> images;
    for (int64_t b = 0; b < batch; ++b) {
        auto& p = pixels[static_cast<size_t>(b)];
        p.resize(static_cast<size_t>(3 * c.image_size * c.image_size));
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<float>((i + b) % 255) / 128 - 1;
        images.emplace_back(p);
    }
    // One pass first: it grows the threads' scratch buffers.
    benchmark::DoNotOptimize(model.image_features_batch(images));
    double best = 1e30, best_stolen = 0;
    for (auto _ : state) {
        const bench::CpuTicks ticks = bench::read_cpu_ticks();
        const auto t0 = Clock::now();
        auto v = model.image_features_batch(images);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (seconds < best) {
            best = seconds;
            best_stolen = bench::stolen_share(ticks, bench::read_cpu_ticks());
        }
        if (!v.ok()) state.SkipWithError(v.error().message().c_str());
        benchmark::DoNotOptimize(v);
    }
    set_compute_threads(saved);
    set_float_kernel_level(KernelLevel::Avx512);
    const bench::SgemmPeaks after = bench::sgemm_peaks(threads);
    const double peak512 = std::max(before.avx512, after.avx512);
    const double peak2 = std::max(before.avx2, after.avx2);
    const double rate = vision_flops(c) * static_cast<double>(batch) / best;
    bench::report_against_sgemm_peaks(state, "image tower", "images", batch, threads, kernels,
                                      avx512, best, rate, peak512, peak2);
    // A pass waits for any thread the host holds: the share tells a slow machine from slow code.
    state.counters["stolen"] = best_stolen;
    std::printf("  (%.0f%% of the best pass's processor time stolen by the host)\n",
                100.0 * best_stolen);
}

void register_all() {
    auto* tower = benchmark::RegisterBenchmark("BM_ClipImageTower", BM_ClipImageTower);
    tower->ArgNames({"images", "threads", "kernels"});
    std::vector<int64_t> levels{2};
    if (float_kernel_level() == KernelLevel::Avx512) levels.insert(levels.begin(), 512);
    for (const int64_t level : levels)
        for (const int64_t images : {1, 8})
            tower->Args({images, 1, level})->Args({images, 0, level});
    // The best of six passes: a slow stretch of the shared machine lasts a few passes.
    tower->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace
}  // namespace vantorel::ml

int main(int argc, char** argv) {
    vantorel::ml::register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
