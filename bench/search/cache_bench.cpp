// Keyword-cache build over the corpus that tools/fixtures/make_search_corpus.py makes from this
// machine's documentation (the folder named by VANTOREL_SEARCH_CORPUS; skipped without it),
// held against SQLite's FTS5 from the project's own database engine in the same run:
//   - FTS5: an unkeyed in-memory database, journal_mode=OFF, fts5(body) with the default
//     tokeniser, every row in one transaction, then 'optimize';
//   - ours: build_bm25_cache_from_chunks over the same chunks, in memory.
// Three runs of each, taking turns; medians. Printed: FTS5 ÷ ours with both on one thread
// (min_ratio 1.0), the same with ours on all cores, and the cache's resident growth ÷ the corpus's
// text bytes (max_ratio 2.0), measured on the first build, before any other.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/search/bench_search
//     --benchmark_filter=CacheBuild
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "ml/tensor/compute_pool.h"
#include "search/bm25_cache.h"
#include "search_corpus.h"

namespace {

using namespace vantorel;
using vantorel::bench::Corpus;
using vantorel::bench::load_corpus;

constexpr double kMinBuildRatio = 1.0;
constexpr double kMaxMemoryRatio = 2.0;
constexpr int kRuns = 3;

uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        unsigned long kb = 0;
        if (std::sscanf(line.c_str(), "VmRSS: %lu kB", &kb) == 1) return uint64_t{kb} * 1024;
    }
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "fts5: %s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return false;
}

bool engine_has_fts5(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "PRAGMA compile_options", -1, &stmt, nullptr) != SQLITE_OK)
        return false;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* option = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        if (option && std::string(option) == "ENABLE_FTS5") found = true;
    }
    sqlite3_finalize(stmt);
    return found;
}

// Seconds for one FTS5 index of the chunks; a negative value on failure.
double fts5_build(const std::vector<ChunkRecord>& chunks) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK)
        return -1;
    double took = -1;
    sqlite3_stmt* insert = nullptr;
    if (engine_has_fts5(db) && exec(db, "PRAGMA journal_mode=OFF") &&
        exec(db, "CREATE VIRTUAL TABLE chunks USING fts5(body)") &&
        sqlite3_prepare_v2(db, "INSERT INTO chunks(rowid, body) VALUES (?, ?)", -1, &insert,
                           nullptr) == SQLITE_OK) {
        const auto start = std::chrono::steady_clock::now();
        bool ok = exec(db, "BEGIN");
        for (size_t i = 0; ok && i < chunks.size(); ++i) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
            sqlite3_bind_text(insert, 2, chunks[i].text.data(),
                              static_cast<int>(chunks[i].text.size()), SQLITE_STATIC);
            ok = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
        }
        ok = ok && exec(db, "COMMIT") && exec(db, "INSERT INTO chunks(chunks) VALUES('optimize')");
        if (ok) took = seconds_since(start);
    } else {
        std::fprintf(stderr, "fts5: the database engine has no FTS5 or refused the table\n");
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return took;
}

double ours_build(const std::vector<ChunkRecord>& chunks) {
    const auto start = std::chrono::steady_clock::now();
    search::BM25Cache cache = search::build_bm25_cache_from_chunks(chunks, 0);
    const double took = seconds_since(start);
    benchmark::DoNotOptimize(cache.unique_terms());
    return took;
}

void BM_CacheBuild(benchmark::State& state) {
    const char* folder = std::getenv("VANTOREL_SEARCH_CORPUS");
    if (folder == nullptr) {
        state.SkipWithError(
            "VANTOREL_SEARCH_CORPUS is not set (make one with "
            "tools/fixtures/make_search_corpus.py)");
        return;
    }
    std::string error;
    auto corpus = load_corpus(folder, error);
    if (!corpus || corpus->chunks.empty()) {
        state.SkipWithError(error.empty() ? "the corpus holds no chunks" : error.c_str());
        return;
    }
    const std::vector<ChunkRecord>& chunks = corpus->chunks;
    const int all_cores = vantorel::ml::compute_threads();

    for (auto _ : state) {
        // Memory first, before any other build could leave freed pages behind to reuse.
        malloc_trim(0);
        const uint64_t before = resident_bytes();
        double memory_ratio = 0;
        size_t array_bytes = 0;
        {
            search::BM25Cache cache = search::build_bm25_cache_from_chunks(chunks, 0);
            malloc_trim(0);
            const uint64_t after = resident_bytes();
            memory_ratio = static_cast<double>(after > before ? after - before : 0) /
                           static_cast<double>(corpus->text_bytes);
            array_bytes = cache.memory_bytes();
            state.counters["unique_terms"] = static_cast<double>(cache.unique_terms());
        }

        // The runs take turns, so a change in the machine's load meets all three alike.
        std::vector<double> fts5, ours_one, ours_all;
        for (int run = 0; run < kRuns; ++run) {
            const double t = fts5_build(chunks);
            if (t < 0) {
                state.SkipWithError("the FTS5 build failed");
                return;
            }
            fts5.push_back(t);
            vantorel::ml::set_compute_threads(1);
            ours_one.push_back(ours_build(chunks));
            vantorel::ml::set_compute_threads(all_cores);
            ours_all.push_back(ours_build(chunks));
        }

        const double f = median(fts5);
        const double one = median(ours_one);
        const double all = median(ours_all);
        state.counters["fts5_s"] = f;
        state.counters["ours_1t_s"] = one;
        state.counters["ours_all_s"] = all;
        state.counters["memory_ratio"] = memory_ratio;

        const Json& m = corpus->manifest;
        const std::string sha = m.is_object() && m.contains("sha256")
                                    ? m["sha256"].value("chunks.jsonl", std::string("?"))
                                    : std::string("?");
        std::printf("corpus: %zu chunks, %llu text bytes, %s sources, chunks.jsonl sha256 %s\n",
                    chunks.size(), static_cast<unsigned long long>(corpus->text_bytes),
                    m.is_object() && m.contains("sources") ? m["sources"].dump().c_str() : "?",
                    sha.c_str());
        std::printf(
            "cache build, one thread: FTS5 %.2f s, ours %.2f s, ratio %.2f (min_ratio %.1f) %s\n",
            f, one, f / one, kMinBuildRatio, f / one >= kMinBuildRatio ? "OK" : "BELOW LIMIT");
        std::printf("cache build, ours on %d threads: FTS5 %.2f s, ours %.2f s, ratio %.2f\n",
                    all_cores, f, all, f / all);
        std::printf(
            "cache memory: resident growth %.2f x the text bytes (arrays %.2f x; "
            "max_ratio %.1f) %s\n",
            memory_ratio, static_cast<double>(array_bytes) / double(corpus->text_bytes),
            kMaxMemoryRatio, memory_ratio <= kMaxMemoryRatio ? "OK" : "ABOVE LIMIT");
    }
}

}  // namespace

BENCHMARK(BM_CacheBuild)->Unit(benchmark::kMillisecond)->Iterations(1);
