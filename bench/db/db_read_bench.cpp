// The keyword cache's start-up read (every chunk of a 1,000,000-chunk database through
// get_all_chunks) and the folder-statistics query on 200,000 files, with rows per second.
// Each is held against the bare engine stepping the same statement in the same run: the
// "ratio" counter is our rows/s over the bare rows/s (1.0 means no overhead).
// VANTOREL_BENCH_CHUNKS and VANTOREL_BENCH_FILES change the sizes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_support.h"

namespace vantorel::bench {
namespace {

struct Fixture {
    BenchDir dir;
    Database db;
    static Fixture& get() {
        static Fixture f;
        return f;
    }

  private:
    Fixture() : db(Database::open(dir.path() / "vantorel.db", bench_key()).value()) {
        size_t chunks = env_count("VANTOREL_BENCH_CHUNKS", 1000000);
        size_t files = env_count("VANTOREL_BENCH_FILES", 200000);
        if (!db.insert_folder("/bench").ok()) std::abort();
        PooledConnection conn = db.connection().value();
        // The chunk-heavy part: files of 5 chunks each, then chunk-less files up to `files`.
        size_t chunk_files = chunks / 5;
        load_rows(*conn, chunk_files, 5, "/bench");
        if (files > chunk_files) load_rows(*conn, files - chunk_files, 0, "/bench/more");
    }
};

// Bare engine throughput for a statement: rows per second of stepping it and touching each
// column.
double bare_rows_per_second(const std::string& sql, const SqlParams& params, size_t* rows) {
    PooledConnection conn = Fixture::get().db.connection().value();
    auto start = std::chrono::steady_clock::now();
    size_t n = 0;
    if (!conn->query(sql, params,
                     [&](RowReader& r) {
                         for (int i = 0; i < r.column_count(); ++i)
                             benchmark::DoNotOptimize(r.is_null(i));
                         ++n;
                         return Status();
                     })
             .ok())
        std::abort();
    *rows = n;
    return static_cast<double>(n) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoadAllChunks(benchmark::State& state) {
    Database& db = Fixture::get().db;
    size_t rows = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto chunks = db.get_all_chunks();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rows = chunks.value().size();
        benchmark::DoNotOptimize(chunks);
    }
    size_t bare_rows = 0;
    double bare = bare_rows_per_second(std::string("SELECT ") + kChunkColumns + " FROM chunks", {},
                                       &bare_rows);
    double ours = static_cast<double>(rows) * static_cast<double>(state.iterations()) / seconds;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["rows_per_s"] = ours;
    state.counters["bare_rows_per_s"] = bare;
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_LoadAllChunks)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_FolderStatistics(benchmark::State& state) {
    Database& db = Fixture::get().db;
    int64_t files = 0;
    double seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto breakdown = db.get_folder_extension_breakdown("/bench");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        files = 0;
        for (const auto& e : breakdown.value()) files += e.cnt;
    }
    size_t bare_rows = 0;
    double bare = bare_rows_per_second("SELECT extension, size_bytes FROM files", {}, &bare_rows);
    double ours = static_cast<double>(files) * static_cast<double>(state.iterations()) / seconds;
    state.counters["files"] = static_cast<double>(files);
    state.counters["rows_per_s"] = ours;
    state.counters["bare_scan_rows_per_s"] = bare;
    state.counters["ratio"] = ours / bare;
}
BENCHMARK(BM_FolderStatistics)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorel::bench

BENCHMARK_MAIN();
