// Image thumbnails of a 24-megapixel JPEG and PNG (a noisy gradient) made at the start, against
// `vipsthumbnail -s 256` (libvips-tools, a whole process) on the same files in the same run, the
// best of alternate runs each:
//   - vips ÷ ours for the JPEG: target >= 1.0;
//   - vips ÷ ours for the PNG: target >= 0.7;
//   - 40 requests of distinct 12-megapixel JPEGs through the four permits, for information.
//
//   build/release/bench/previews/bench_thumbnails
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench_common.h"
#include "previews/image_fixtures.h"
#include "previews/image_thumbnail.h"
#include "previews/jpeg_codec.h"
#include "process_timing.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using Clock = std::chrono::steady_clock;

// Each iteration times the two programs one after the other and keeps the fastest run of each, so
// a passing load spike spoils neither figure. The ratio is vips time over our time, so higher is
// better: 240 ms against 200 ms gives 1.2, which meets a target of 1.0.
void compare(benchmark::State& state, const fs::path& file, const char* label, double target) {
    const fs::path out_dir = file.parent_path() / "vips-out";
    fs::create_directories(out_dir);
    bench::BestTime vips;
    double ours = 1e9;
    bool ran = true;
    for (auto _ : state) {
        // vipsthumbnail replaces %s with the input's base name, so each iteration overwrites the
        // same output file.
        auto t = bench::time_program(
            {"vipsthumbnail", "-s", "256", "-o", (out_dir / "%s.jpg").string(), file.string()});
        if (t) {
            vips.add(*t);
        } else {
            // One failed run is enough to drop the whole comparison after the loop, even if other
            // runs were timed.
            ran = false;
        }
        const auto start = Clock::now();
        auto url = previews::render_data_url(file);
        ours = std::min(ours, bench::seconds_since(start));
        if (!url.ok()) {
            state.SkipWithError(url.error().message().c_str());
            return;
        }
    }
    if (!ran) {
        state.SkipWithError("vipsthumbnail (libvips-tools) is not installed or failed");
        return;
    }
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["vips_ms"] = vips.wall * 1e3;
    state.counters["ratio"] = vips.wall / ours;
    std::printf(
        "%s thumbnail: ours %.1f ms, vipsthumbnail %.1f ms, vips/ours %.3f (target >= %.1f: %s)\n",
        label, ours * 1e3, vips.wall * 1e3, vips.wall / ours, target,
        vips.wall / ours >= target ? "met" : "not met");
}

// The member order matters: both paths are built from dir, so dir has to be declared first.
struct Files {
    fs::path dir = bench::scratch_dir();
    fs::path jpeg = dir / "photo.jpg";
    fs::path png = dir / "photo.png";
    Files() {
        // A gradient with noise, so that neither format compresses it unrealistically well.
        ml::RgbImage img = testing::gradient(6000, 4000);
        uint32_t seed = 12345;
        for (uint8_t& p : img.pixels) {
            // Unsigned arithmetic wraps, and the fixed seed gives the same noise on each run. The
            // top four bits are 0 to 15, so the offset is -8 to 7: a pixel of 250 with top bits 15
            // becomes 257 and is clamped to 255.
            seed = seed * 1664525u + 1013904223u;
            p = static_cast<uint8_t>(std::clamp(int{p} + static_cast<int>(seed >> 28) - 8, 0, 255));
        }
        auto jpg = previews::encode_jpeg(img, 85);
        FILE* f = std::fopen(jpeg.c_str(), "wb");
        std::fwrite(jpg->data(), 1, jpg->size(), f);
        std::fclose(f);
        const std::string p = testing::png_bytes(img);
        f = std::fopen(png.c_str(), "wb");
        std::fwrite(p.data(), 1, p.size(), f);
        std::fclose(f);
    }
    // Also removes the vips-out and many folders, which the benchmarks create under dir.
    ~Files() { fs::remove_all(dir); }
};

// Built on the first call and shared by the benchmarks, so the slow encoding happens once, before
// the caller's timed loop.
Files& files() {
    static Files f;
    return f;
}

void BM_Jpeg24Mp(benchmark::State& state) {
    compare(state, files().jpeg, "JPEG 24 MP", 1.0);
}
void BM_Png24Mp(benchmark::State& state) {
    compare(state, files().png, "PNG 24 MP", 0.7);
}

void BM_FortyRequestsThroughFourPermits(benchmark::State& state) {
    const fs::path dir = files().dir / "many";
    fs::create_directories(dir);
    // Encoded once and written under 40 names: the paths differ, the bytes do not.
    auto jpg = previews::encode_jpeg(testing::gradient(4000, 3000), 85);
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back((dir / ("p" + std::to_string(i) + ".jpg")).string());
        FILE* f = std::fopen(paths.back().c_str(), "wb");
        std::fwrite(jpg->data(), 1, jpg->size(), f);
        std::fclose(f);
    }
    double seconds = 0;
    for (auto _ : state) {
        previews::ImageThumbnails thumbs;  // a cold cache each round
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        // All 40 threads start without waiting for one another, and the joins below finish before
        // thumbs goes out of scope.
        for (const auto& p : paths) threads.emplace_back([&, p] { (void)thumbs.thumbnail(p); });
        for (auto& t : threads) t.join();
        // Overwritten each round, so the last round is the one reported.
        seconds = bench::seconds_since(start);
    }
    state.counters["total_ms"] = seconds * 1e3;
    // The figure for each is total wall time over 40, not one request's latency: 2000 ms in total
    // prints as 50 ms.
    std::printf("40 requests of 12 MP JPEGs through 4 permits: %.1f ms (%.1f ms each)\n",
                seconds * 1e3, seconds * 1e3 / 40);
}

BENCHMARK(BM_Jpeg24Mp)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png24Mp)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FortyRequestsThroughFourPermits)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
