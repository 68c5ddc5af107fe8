// Keyword and exact search over the corpus of tools/fixtures/make_search_corpus.py (the folder
// named by VANTOREL_SEARCH_CORPUS; skipped without it) and its queries:
//   - FTS5 (an in-memory fts5(body) over the same chunks) with each query in its AND form
//     (every word double-quoted, joined by spaces) and its OR form (joined by " OR "),
//     "SELECT rowid FROM chunks WHERE chunks MATCH ? ORDER BY bm25(chunks) LIMIT 20"
//     prepared once, against ours: SearchEngine::search in mode "keyword", limit 20, with a
//     current keyword cache, on all cores. One warm-up pass, then three timed passes; p50 and
//     p95 per pass, the median over the passes. FTS5 / ours, min_ratio 1.0 for each figure.
//   - Xapian (keyword_world.h: BM25, no stemming) with the same words joined by OP_AND and by
//     OP_OR, the best 20 of each, one query at a time: Xapian / ours for the four figures, with
//     ours on one thread and on all cores, min_ratio 1.0 for each.
//     Ours without the cache is printed for information, and whether every
//     query gives the same results with the channel's pruning off, and one digest of every
//     query's keyword and exact results (to compare two builds).
//   - exact mode over the same queries against a plain one-thread loop that lower-cases each
//     chunk's ASCII into a reused buffer and counts occurrences with find; max_ratio 2.0.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/search/bench_search
//     --benchmark_filter=KeywordSearch
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "db/database.h"
#include "keyword_world.h"
#include "ml/shared_vector_store.h"
#include "ml/tensor/compute_pool.h"
#include "search/search_engine.h"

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
    std::string error;
    bench::KeywordWorld* world = bench::keyword_world(error);
    if (world == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (!world->install_caches()) {
        state.SkipWithError("the keyword cache is not current");
        return;
    }
    search::SearchEngine& engine = *world->engine;
    const bench::Corpus* corpus = &world->corpus;
    const std::vector<std::string>& queries = world->queries;
    bench::Fts5Peer& fts = world->fts;
    bench::XapianPeer& xapian = world->xapian;
    const auto& chunks = world->chunks;
    const auto& file_list = world->file_list;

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
        const PassFigures fts_and = time_queries(queries, [&](const std::string& q) {
            benchmark::DoNotOptimize(fts.run(bench::fts_form(q, " ")));
        });
        const PassFigures fts_or = time_queries(queries, [&](const std::string& q) {
            benchmark::DoNotOptimize(fts.run(bench::fts_form(q, " OR ")));
        });
        // Xapian takes the query's words as they are: the queries are lower-case letters.
        const PassFigures xapian_and = time_queries(queries, [&](const std::string& q) {
            benchmark::DoNotOptimize(xapian.run(bench::words_of(q), Xapian::Query::OP_AND));
        });
        const PassFigures xapian_or = time_queries(queries, [&](const std::string& q) {
            benchmark::DoNotOptimize(xapian.run(bench::words_of(q), Xapian::Query::OP_OR));
        });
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

        auto line = [](const char* what, const char* peer, double peer_ms, double ours_ms) {
            const double ratio = peer_ms / ours_ms;
            std::printf("%s: %s %.3f ms, ours %.3f ms, ratio %.2f (min_ratio %.1f) %s\n", what,
                        peer, peer_ms, ours_ms, ratio, kMinKeywordRatio,
                        ratio >= kMinKeywordRatio ? "OK" : "BELOW LIMIT");
        };
        std::printf("corpus: %zu chunks, %zu queries, ours on %d threads\n", corpus->chunks.size(),
                    queries.size(), all_cores);
        line("keyword AND p50", "FTS5", fts_and.p50, mine.p50);
        line("keyword AND p95", "FTS5", fts_and.p95, mine.p95);
        line("keyword OR p50", "FTS5", fts_or.p50, mine.p50);
        line("keyword OR p95", "FTS5", fts_or.p95, mine.p95);
        std::printf("keyword, ours on one thread: p50 %.3f ms, p95 %.3f ms\n", mine_one.p50,
                    mine_one.p95);
        // Xapian answers a query on one thread; ours on one thread, then on all cores.
        for (const auto& [where, figures] :
             {std::pair{"one thread", mine_one}, std::pair{"all cores", mine}}) {
            const std::string at = std::string(" (ours on ") + where + ")";
            line(("keyword AND p50" + at).c_str(), "Xapian", xapian_and.p50, figures.p50);
            line(("keyword AND p95" + at).c_str(), "Xapian", xapian_and.p95, figures.p95);
            line(("keyword OR p50" + at).c_str(), "Xapian", xapian_or.p50, figures.p50);
            line(("keyword OR p95" + at).c_str(), "Xapian", xapian_or.p95, figures.p95);
        }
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
            same += bench::same_as_unpruned(engine, q, kLimit, keyword) ? 1 : 0;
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

        // Without the cache, for information: a few queries only (every chunk is tokenised twice;
        // minutes on a busy machine, skipped when VANTOREL_KEYWORD_BENCH_CACHED_ONLY is set).
        if (std::getenv("VANTOREL_KEYWORD_BENCH_CACHED_ONLY") != nullptr) continue;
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
