// Keyword and exact search over the corpus of tools/fixtures/make_search_corpus.py (the folder
// named by VANTOREL_SEARCH_CORPUS; skipped without it) and its queries:
//   - FTS5 (an in-memory fts5(body) over the same chunks) with each query in its AND form
//     (every word double-quoted, joined by spaces) and its OR form (joined by " OR "),
//     "SELECT rowid FROM chunks WHERE chunks MATCH ? ORDER BY bm25(chunks) LIMIT 20"
//     prepared once, against ours: SearchEngine::search in mode "keyword", limit 20, with a
//     current keyword cache, on all cores. One warm-up pass, then three timed passes; p50 and
//     p95 per pass, the median over the passes. FTS5 / ours, min_ratio 1.0 for each figure.
//     Ours on one thread and without the cache are printed for information, and whether every
//     query gives the same results with the channel's pruning off, and one digest of every
//     query's keyword and exact results (to compare two builds).
//   - exact mode over the same queries against a plain one-thread loop that lower-cases each
//     chunk's ASCII into a reused buffer and counts occurrences with find; max_ratio 2.0.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/search/bench_search
//     --benchmark_filter=KeywordSearch
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "db/database.h"
#include "ml/shared_vector_store.h"
#include "ml/tensor/compute_pool.h"
#include "search/search_engine.h"
#include "search_corpus.h"

namespace {

using namespace vantorel;

constexpr double kMinKeywordRatio = 1.0;
constexpr double kMaxExactRatio = 2.0;
constexpr int kPasses = 3;
constexpr size_t kLimit = 20;
constexpr ptrdiff_t kExactQueries = 20;

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct PassFigures {
    double p50 = 0;
    double p95 = 0;
};

// One warm-up pass, then kPasses timed passes over the queries; the median p50 and p95.
PassFigures time_queries(const std::vector<std::string>& queries,
                         const std::function<void(const std::string&)>& run) {
    for (const auto& q : queries) run(q);
    std::vector<double> p50s, p95s;
    for (int pass = 0; pass < kPasses; ++pass) {
        std::vector<double> took;
        for (const auto& q : queries) {
            const auto start = Clock::now();
            run(q);
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        p50s.push_back(percentile(took, 0.5));
        p95s.push_back(percentile(took, 0.95));
    }
    return {median(p50s), median(p95s)};
}

std::vector<std::string> words_of(const std::string& q) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < q.size()) {
        while (i < q.size() && q[i] == ' ') ++i;
        size_t j = i;
        while (j < q.size() && q[j] != ' ') ++j;
        if (j > i) out.push_back(q.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string fts_form(const std::string& q, const char* joiner) {
    std::string out;
    for (const auto& w : words_of(q)) {
        if (!out.empty()) out += joiner;
        std::string quoted = "\"";
        for (char c : w) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += quoted + "\"";
    }
    return out;
}

struct Fts5 {
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    ~Fts5() {
        sqlite3_finalize(query);
        sqlite3_close(db);
    }
    bool build(const std::vector<ChunkRecord>& chunks) {
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            return false;
        sqlite3_stmt* insert = nullptr;
        bool ok = sqlite3_exec(db, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) == 0 &&
                  sqlite3_exec(db, "CREATE VIRTUAL TABLE chunks USING fts5(body)", nullptr, nullptr,
                               nullptr) == 0 &&
                  sqlite3_prepare_v2(db, "INSERT INTO chunks(rowid, body) VALUES (?, ?)", -1,
                                     &insert, nullptr) == 0 &&
                  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == 0;
        for (size_t i = 0; ok && i < chunks.size(); ++i) {
            sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
            sqlite3_bind_text(insert, 2, chunks[i].text.data(),
                              static_cast<int>(chunks[i].text.size()), SQLITE_STATIC);
            ok = sqlite3_step(insert) == SQLITE_DONE;
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == 0 &&
             sqlite3_prepare_v2(db,
                                "SELECT rowid FROM chunks WHERE chunks MATCH ? ORDER BY "
                                "bm25(chunks) LIMIT 20",
                                -1, &query, nullptr) == 0;
        return ok;
    }
    void run(const std::string& match) {
        sqlite3_bind_text(query, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
        int64_t sum = 0;
        while (sqlite3_step(query) == SQLITE_ROW) sum += sqlite3_column_int64(query, 0);
        benchmark::DoNotOptimize(sum);
        sqlite3_reset(query);
    }
};

// The reference of the exact mode: ASCII lower-casing into a reused buffer and find.
[[gnu::noinline]] size_t plain_exact(const std::vector<ChunkRecord>& chunks, std::string needle,
                                     std::string& buffer) {
    for (char& c : needle) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    size_t hits = 0;
    for (const ChunkRecord& chunk : chunks) {
        buffer.assign(chunk.text);
        for (char& c : buffer) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        for (size_t at = buffer.find(needle); at != std::string::npos;
             at = buffer.find(needle, at + needle.size()))
            ++hits;
    }
    return hits;
}

void BM_KeywordSearch(benchmark::State& state) {
    const char* folder = std::getenv("VANTOREL_SEARCH_CORPUS");
    if (folder == nullptr) {
        state.SkipWithError("VANTOREL_SEARCH_CORPUS is not set");
        return;
    }
    std::string error;
    auto corpus = bench::load_corpus(folder, error);
    const std::vector<std::string> queries = bench::load_queries(folder);
    if (!corpus || corpus->chunks.empty() || queries.empty()) {
        state.SkipWithError(error.empty() ? "the corpus holds no chunks or queries"
                                          : error.c_str());
        return;
    }
    std::vector<FileRecord> files;
    for (size_t i = 0; i < corpus->paths.size(); ++i) {
        FileRecord f;
        f.id = static_cast<int64_t>(i + 1);
        f.path = corpus->paths[i];
        f.filename = f.path.substr(f.path.rfind('/') + 1);
        const size_t dot = f.filename.rfind('.');
        f.extension = dot == std::string::npos ? "" : f.filename.substr(dot + 1);
        files.push_back(std::move(f));
    }

    Fts5 fts;
    if (!fts.build(corpus->chunks)) {
        state.SkipWithError("the FTS5 index could not be built");
        return;
    }
    // The engine wants a database; every read of this run is served by the installed lists.
    char dir_template[] = "/tmp/vantorel-keyword-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path dir(dir_template);
    struct RemoveDir {
        std::filesystem::path path;
        ~RemoveDir() { std::filesystem::remove_all(path); }
    } remove_dir{dir};
    auto key = generate_database_key();
    if (!key) {
        state.SkipWithError(key.error().message().c_str());
        return;
    }
    auto db = Database::open(dir / "vantorel.db", *key);
    if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return;
    }
    search::SearchEngine engine(*db, ml::SharedVectorStore(ml::VectorStore(), dir / "v.bin"));
    engine.set_diagnostic_sink([](std::string_view) {});
    auto chunks = std::make_shared<const search::ChunkList>(corpus->chunks);
    auto file_list = std::make_shared<const search::FileList>(files);
    engine.install_chunk_file_cache(chunks, file_list, engine.cache_generation());
    engine.install_bm25_cache(search::build_bm25_cache_from_chunks(chunks->records(), 0), 0);

    search::SearchFilters keyword;
    keyword.mode = "keyword";
    search::SearchFilters exact;
    exact.mode = "exact";
    auto ours = [&](const search::SearchFilters& f) {
        return [&engine, &f](const std::string& q) {
            auto r = engine.search(q, kLimit, f);
            benchmark::DoNotOptimize(r);
        };
    };
    const int all_cores = ml::compute_threads();

    for (auto _ : state) {
        const PassFigures fts_and =
            time_queries(queries, [&](const std::string& q) { fts.run(fts_form(q, " ")); });
        const PassFigures fts_or =
            time_queries(queries, [&](const std::string& q) { fts.run(fts_form(q, " OR ")); });
        const PassFigures mine = time_queries(queries, ours(keyword));
        ml::set_compute_threads(1);
        const PassFigures mine_one = time_queries(queries, ours(keyword));
        ml::set_compute_threads(all_cores);
        // Both sides of the exact figure read every chunk per query: a fixed subset keeps the
        // passes short.
        const std::vector<std::string> exact_queries(
            queries.begin(),
            queries.begin() + std::min<ptrdiff_t>(kExactQueries, std::ssize(queries)));
        const PassFigures mine_exact = time_queries(exact_queries, ours(exact));
        std::string buffer;
        const PassFigures plain = time_queries(exact_queries, [&](const std::string& q) {
            benchmark::DoNotOptimize(plain_exact(corpus->chunks, q, buffer));
        });

        auto line = [](const char* what, double fts_ms, double ours_ms) {
            const double ratio = fts_ms / ours_ms;
            std::printf("%s: FTS5 %.3f ms, ours %.3f ms, ratio %.2f (min_ratio %.1f) %s\n", what,
                        fts_ms, ours_ms, ratio, kMinKeywordRatio,
                        ratio >= kMinKeywordRatio ? "OK" : "BELOW LIMIT");
        };
        std::printf("corpus: %zu chunks, %zu queries, ours on %d threads\n", corpus->chunks.size(),
                    queries.size(), all_cores);
        line("keyword AND p50", fts_and.p50, mine.p50);
        line("keyword AND p95", fts_and.p95, mine.p95);
        line("keyword OR p50", fts_or.p50, mine.p50);
        line("keyword OR p95", fts_or.p95, mine.p95);
        std::printf("keyword, ours on one thread: p50 %.3f ms, p95 %.3f ms\n", mine_one.p50,
                    mine_one.p95);
        const double exact_ratio = mine_exact.p50 / plain.p50;
        std::printf(
            "exact p50 (first %zu queries): ours %.3f ms, plain loop %.3f ms, ratio %.2f "
            "(max_ratio %.1f) %s\n",
            exact_queries.size(), mine_exact.p50, plain.p50, exact_ratio, kMaxExactRatio,
            exact_ratio <= kMaxExactRatio ? "OK" : "ABOVE LIMIT");

        // The pruned channel against its unpruned reference over every query: the same hits,
        // order, scores (bit for bit) and snippets.
        size_t same = 0;
        for (const auto& q : queries) {
            auto pruned = engine.search(q, kLimit, keyword);
            engine.set_keyword_pruning(false);
            auto full = engine.search(q, kLimit, keyword);
            engine.set_keyword_pruning(true);
            bool equal = pruned.ok() && full.ok() && pruned->size() == full->size();
            for (size_t i = 0; equal && i < full->size(); ++i) {
                const search::SearchResult& a = (*pruned)[i];
                const search::SearchResult& b = (*full)[i];
                equal = a.file_id == b.file_id && a.chunk_index == b.chunk_index &&
                        std::bit_cast<uint64_t>(a.score) == std::bit_cast<uint64_t>(b.score) &&
                        a.chunk_text == b.chunk_text;
            }
            same += equal ? 1 : 0;
        }
        std::printf("keyword results as the unpruned reference's: %zu of %zu queries %s\n", same,
                    queries.size(), same == queries.size() ? "OK" : "DIFFERENT");

        // One digest of every query's keyword and exact results (ids, scores bit for bit,
        // texts), so that two builds can be shown to give the same answers over the corpus.
        uint64_t digest = 0xcbf29ce484222325ULL;
        auto mix = [&digest](std::string_view bytes) {
            for (const char c : bytes) {
                digest ^= static_cast<unsigned char>(c);
                digest *= 0x100000001b3ULL;
            }
            digest ^= 0xFF;  // a field separator no text byte sequence can forge alone
            digest *= 0x100000001b3ULL;
        };
        auto mix_number = [&mix](uint64_t v) {
            mix(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
        };
        size_t digested = 0;
        for (const search::SearchFilters* f : {&keyword, &exact}) {
            for (const auto& q : queries) {
                auto r = engine.search(q, kLimit, *f);
                if (!r.ok()) {
                    mix(r.error().message());
                    continue;
                }
                mix_number(r->size());
                for (const search::SearchResult& hit : *r) {
                    mix_number(static_cast<uint64_t>(hit.file_id));
                    mix_number(static_cast<uint64_t>(hit.chunk_index));
                    mix_number(std::bit_cast<uint64_t>(hit.score));
                    mix(hit.chunk_text);
                    ++digested;
                }
            }
        }
        std::printf("keyword and exact results over %zu queries: %zu hits, digest %016llx\n",
                    queries.size(), digested, static_cast<unsigned long long>(digest));

        // Without the cache, for information: a few queries only (every chunk is tokenised twice).
        engine.invalidate_caches();
        engine.install_chunk_file_cache(chunks, file_list, engine.cache_generation());
        const std::vector<std::string> few(
            queries.begin(), queries.begin() + std::min<ptrdiff_t>(10, std::ssize(queries)));
        const PassFigures cold = time_queries(few, ours(keyword));
        std::printf("keyword without the cache (10 queries): p50 %.1f ms, p95 %.1f ms\n", cold.p50,
                    cold.p95);
    }
}

}  // namespace

BENCHMARK(BM_KeywordSearch)->Unit(benchmark::kMillisecond)->Iterations(1);
