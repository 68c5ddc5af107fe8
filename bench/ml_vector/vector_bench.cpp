// Vector-store benchmarks. Search: milliseconds per top-20 query over N vectors of 384
// dimensions; "GB/s" is the vector bytes streamed per second and "of_bandwidth" its share of
// the all-core read bandwidth measured in this run ("target" 0.6). Save/load: MB/s of the
// encrypted file against writing and reading a plain file of the same size ("of_plain_*").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <thread>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/file_io.h"
#include "ml/vector_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantorel::DatabaseKey;
using vantorel::ml::VectorEntry;
using vantorel::ml::VectorStore;
namespace fs = std::filesystem;

// Times search, save and load over deterministic stores that are built once per size and then
// shared, so the cost of filling them stays outside every measured loop. Each benchmark keeps its
// own clock around the single call it measures and divides the resulting rate by a limit measured
// in the same process: memory bandwidth for search, plain file I/O for save and load. Both limits
// are cached after their first use. Save and load use the same per-process path and remove it when
// done, so they have to run one after the other.
constexpr size_t kDim = 384;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Bytes per second of summing a buffer far larger than the caches, split over every core:
// the limit a memory-bound scan cannot beat. The best of a few runs.
double read_bandwidth() {
    static const double bw = [] {
        const size_t n = size_t{256} << 20;  // 1 GiB of floats
        // Writing 1.0f touches every page up front, so the timed passes read resident memory and
        // don't pay for page faults.
        std::vector<float> data(n, 1.0f);
        // hardware_concurrency() may return 0 when the count is unknown; the floor of 1 keeps the
        // slice division valid.
        const size_t threads = std::max(1u, std::thread::hardware_concurrency());
        std::vector<float> sums(threads);
        double best = 0;
        for (int rep = 0; rep < 5; ++rep) {
            const auto t0 = Clock::now();
            {
                // The jthreads join when this vector goes out of scope, so the clock is read only
                // after every slice is summed. Thread start and join count in the time.
                std::vector<std::jthread> pool;
                for (size_t t = 0; t < threads; ++t) {
                    pool.emplace_back([&, t] {
                        // Multiplying before dividing makes neighbouring slices meet without gaps:
                        // 10 floats over 3 threads give 0-3, 3-6 and 6-10.
                        const float* p = data.data() + n * t / threads;
                        const float* end = data.data() + n * (t + 1) / threads;
#if defined(__AVX2__)
                        // Eight independent sums, so the adds never limit the loads.
                        __m256 acc[8];
                        for (auto& a : acc) a = _mm256_setzero_ps();
                        for (; p + 64 <= end; p += 64) {
                            for (int k = 0; k < 8; ++k) {
                                acc[k] = _mm256_add_ps(acc[k], _mm256_loadu_ps(p + 8 * k));
                            }
                        }
                        for (int k = 1; k < 8; ++k) acc[0] = _mm256_add_ps(acc[0], acc[k]);
                        float lanes[8];
                        _mm256_storeu_ps(lanes, acc[0]);
                        float s = 0;
                        for (float v : lanes) s += v;
#else
                        float s = 0;
#endif
                        // Adds the fewer than 64 floats the vector loop leaves, or the whole slice
                        // when built without AVX2.
                        for (; p < end; ++p) s += *p;
                        sums[t] = s;
                    });
                }
            }
            best = std::max(best, 4.0 * static_cast<double>(n) / seconds_since(t0));
        }
        // Makes the sums observable, so the compiler cannot drop the reads being timed.
        benchmark::DoNotOptimize(sums.data());
        return best;
    }();
    return bw;
}

// Random unit vectors, one store per size, made once.
const VectorStore& store_of(size_t n) {
    // The map holds pointers, so a returned reference stays valid when other sizes are added.
    // Stores live until exit; a million vectors take about 1.5 GB for the floats alone.
    static std::map<size_t, std::unique_ptr<VectorStore>> stores;
    auto& slot = stores[n];
    if (!slot) {
        slot = std::make_unique<VectorStore>(kDim);
        // The generator restarts from the same seed for each size, so runs are repeatable and a
        // larger store begins with the same vectors as a smaller one.
        std::mt19937 rng(42);
        std::normal_distribution<float> dist;
        slot->entries.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            VectorEntry e{static_cast<int64_t>(i), static_cast<int64_t>(i / 8),
                          std::vector<float>(kDim)};
            float norm = 0;
            for (auto& x : e.vector) {
                x = dist(rng);
                norm += x * x;
            }
            for (auto& x : e.vector) x /= std::sqrt(norm);
            slot->entries.push_back(std::move(e));
        }
    }
    return *slot;
}

void BM_Search(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const VectorStore& store = store_of(n);
    const double bandwidth = read_bandwidth();
    // A slightly shifted copy of a stored vector, so the query has one very close match without
    // being identical to it.
    std::vector<float> query(store.entries[n / 2].vector);
    query[0] += 0.01f;
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto hits = store.search_filtered(query, 20, nullptr);
        seconds += seconds_since(t0);
        ++runs;
        benchmark::DoNotOptimize(hits.data());
    }
    // Counts each stored float once per query: 100,000 vectors are 153.6 MB, so 10 ms per query
    // means 15.36 GB/s.
    const double bytes = static_cast<double>(n) * kDim * sizeof(float);
    const double rate = bytes * static_cast<double>(runs) / seconds;
    state.counters["ms"] = seconds * 1e3 / static_cast<double>(runs);
    state.counters["GB/s"] = rate * 1e-9;
    state.counters["bandwidth_GB/s"] = bandwidth * 1e-9;
    state.counters["of_bandwidth"] = rate / bandwidth;
    state.counters["target"] = 0.6;
}
BENCHMARK(BM_Search)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

DatabaseKey bench_key() {
    DatabaseKey::Bytes b{};
    // A fixed pattern (3, 10, 17, ...), so every call yields the same key and a saved file can be
    // loaded again.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return DatabaseKey(b);
}

fs::path bench_file() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = tmp != nullptr ? fs::path(tmp) : fs::path("/tmp");
    return dir / ("vantorel-bench-vectors-" + std::to_string(::getpid()) + ".bin");
}

// MB/s of writing (atomically, with the flush) and of reading back a plain file of `bytes`:
// the storage limit a save or load is held against. Measured once per size.
struct PlainIo {
    // Both rates stay 0 if their step fails, and plain_io caches that result too.
    double write_mb_s = 0;
    double read_mb_s = 0;
};
PlainIo plain_io(uint64_t bytes) {
    static std::map<uint64_t, PlainIo> cache;
    auto it = cache.find(bytes);
    if (it != cache.end()) return it->second;
    const fs::path path = bench_file().string() + ".plain";
    // Filled before the clock starts, so only the file write is timed.
    const std::string data(bytes, '\x5a');
    const double mb = static_cast<double>(bytes) / 1048576.0;
    PlainIo io;
    auto t0 = Clock::now();
    if (vantorel::write_file_atomic(path, data).ok()) io.write_mb_s = mb / seconds_since(t0);
    t0 = Clock::now();
    auto back = vantorel::read_file_bounded(path, bytes);
    if (back.ok()) io.read_mb_s = mb / seconds_since(t0);
    fs::remove(path);
    return cache[bytes] = io;
}

void BM_Save(benchmark::State& state) {
    const VectorStore& store = store_of(static_cast<size_t>(state.range(0)));
    const fs::path path = bench_file();
    const DatabaseKey key = bench_key();
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!store.save(path, key).ok()) state.SkipWithError("save failed");
        seconds += seconds_since(t0);
    }
    // The size on disk, encryption included; plain_io gets the same size, so both rates cover
    // equal bytes.
    const uint64_t size = fs::file_size(path);
    const double mb_s =
        static_cast<double>(size) / 1048576.0 * static_cast<double>(state.iterations()) / seconds;
    const PlainIo io = plain_io(size);
    state.counters["MB/s"] = mb_s;
    state.counters["plain_write_MB/s"] = io.write_mb_s;
    state.counters["of_plain_write"] = mb_s / io.write_mb_s;
    fs::remove(path);
}
BENCHMARK(BM_Save)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Load(benchmark::State& state) {
    const VectorStore& store = store_of(static_cast<size_t>(state.range(0)));
    const fs::path path = bench_file();
    const DatabaseKey key = bench_key();
    // One untimed save provides the file that every iteration reads.
    if (!store.save(path, key).ok()) {
        state.SkipWithError("save failed");
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto loaded = VectorStore::load(path, key);
        // Taken before `loaded` is destroyed, so freeing its vectors is not in the MB/s figure.
        seconds += seconds_since(t0);
        if (!loaded.ok()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    const uint64_t size = fs::file_size(path);
    // For example, a 1500 MB file loaded twice in 3 s gives 1000 MB/s.
    const double mb_s =
        static_cast<double>(size) / 1048576.0 * static_cast<double>(state.iterations()) / seconds;
    const PlainIo io = plain_io(size);
    state.counters["MB/s"] = mb_s;
    state.counters["plain_read_MB/s"] = io.read_mb_s;
    state.counters["of_plain_read"] = mb_s / io.read_mb_s;
    fs::remove(path);
}
BENCHMARK(BM_Load)->Arg(1000000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
