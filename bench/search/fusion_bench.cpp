// Semantic, fused and file-name search over the search corpus of
// tools/fixtures/make_search_corpus.py (the folder named by VANTOREL_SEARCH_CORPUS; skipped
// without it), each held against a bare loop in the same run. Query vectors come from a fake
// embedder (a fixed random vector per text, made before timing); nothing is re-ranked; all
// cores. Each query of queries.txt, prepared as the search entry prepares it, runs 3 times,
// ours and the bare loop taking turns per query; percentiles are over those 600 runs.
//   - semantic_search at limit 20 and 60 over 100,000 random unit vectors of 384 dimensions
//     (one per chunk) ÷ the bare search_filtered with the same vector and 2 x limit hits; and
//     with a narrowing fileTypes filter ÷ the bare filtered scan with the same allowed set:
//     p95 max_ratio 1.25;
//   - the search entry in the fused mode at limit 20 (keyword, file name, semantic, fusion; no
//     image channel) ÷ (the keyword channel at 60 + the bare scan for 120 hits): p95
//     max_ratio 1.3; then with a fake image embedder over 20,000 random 512-dimension
//     vectors, for information;
//   - filename_search over the 1,000,000 paths of names.txt ÷ a find of the lower-cased raw
//     query in each prepared lower-cased path over the same pool: p50 and p95 max_ratio 3.0.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/search/bench_search
//     --benchmark_filter='Semantic|Fused|FileName'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <unordered_set>

#include "core/text_case.h"
#include "core/utf8.h"
#include "db/bench_support.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/query_analysis.h"
#include "search/query_expansion.h"
#include "search/search_engine.h"
#include "search_corpus.h"
#include "search_world.h"

namespace {

using namespace vantorel;
using namespace vantorel::search;
using Clock = std::chrono::steady_clock;

constexpr double kMaxSemanticRatio = 1.25;
constexpr double kMaxFusedRatio = 1.3;
constexpr double kMaxFileNameRatio = 3.0;
constexpr int kPasses = 3;
constexpr size_t kTextVectors = 100'000;
constexpr size_t kImageVectors = 20'000;
constexpr uint32_t kSeed = 20240501;

using bench::ms_since;
using bench::percentile;
using bench::PreparedQuery;
using bench::random_unit;
using bench::TableEmbedder;

// Times `ours` and `bare` in turn for every query, kPasses times.
struct Timings {
    std::vector<double> ours;
    std::vector<double> bare;
};
Timings take_turns(size_t queries, const std::function<void(size_t)>& ours,
                   const std::function<void(size_t)>& bare) {
    Timings t;
    for (int pass = 0; pass < kPasses; ++pass) {
        for (size_t q = 0; q < queries; ++q) {
            auto start = Clock::now();
            ours(q);
            t.ours.push_back(ms_since(start));
            start = Clock::now();
            bare(q);
            t.bare.push_back(ms_since(start));
        }
    }
    return t;
}

void report(benchmark::State& state, const std::string& name, const Timings& t, double limit,
            bool p50_too, bool informational = false) {
    const double ours95 = percentile(t.ours, 0.95);
    const double bare95 = percentile(t.bare, 0.95);
    const double ours50 = percentile(t.ours, 0.50);
    const double bare50 = percentile(t.bare, 0.50);
    state.counters[name + "_p95_ms"] = ours95;
    state.counters[name + "_bare_p95_ms"] = bare95;
    auto verdict = [&](double r) {
        return informational ? "(for information)" : r <= limit ? "OK" : "ABOVE LIMIT";
    };
    std::printf("%s: p95 ours %.2f ms, bare %.2f ms, ratio %.2f (max_ratio %.2f) %s\n",
                name.c_str(), ours95, bare95, ours95 / bare95, limit, verdict(ours95 / bare95));
    if (p50_too) {
        std::printf("%s: p50 ours %.2f ms, bare %.2f ms, ratio %.2f (max_ratio %.2f) %s\n",
                    name.c_str(), ours50, bare50, ours50 / bare50, limit, verdict(ours50 / bare50));
    }
    std::fflush(stdout);
}

// The corpus in an engine: its files and chunks installed as the warm-up installs them, the
// keyword cache built, one random vector per chunk in the text store.
struct World {
    World(std::unique_ptr<bench::BenchDir> folder, Database database)
        : dir(std::move(folder)),
          db(std::move(database)),
          store(ml::VectorStore(ml::kTextVectorDimension), dir->path() / "v.bin") {}

    std::unique_ptr<bench::BenchDir> dir;
    Database db;
    std::vector<PreparedQuery> queries;
    std::shared_ptr<TableEmbedder> embedder;
    ml::SharedVectorStore store;
    std::unique_ptr<SearchEngine> engine;
    std::vector<int64_t> file_ids;

    static Result<std::unique_ptr<World>> make(const std::string& folder) {
        std::string error;
        auto corpus = bench::load_corpus(folder, error);
        if (!corpus || corpus->chunks.empty()) {
            return Error(error.empty() ? "the corpus holds no chunks" : error);
        }
        auto dir = std::make_unique<bench::BenchDir>();
        VANTOREL_ASSIGN_OR_RETURN(Database db,
                                  Database::open(dir->path() / "vantorel.db", bench::bench_key()));
        auto w = std::make_unique<World>(std::move(dir), std::move(db));
        std::vector<std::string> texts;
        for (const std::string& q : bench::load_queries(folder)) {
            w->queries.push_back(bench::prepare_query(q));
            texts.push_back(w->queries.back().expanded);
        }
        w->embedder = std::make_shared<TableEmbedder>(texts, ml::kTextVectorDimension, kSeed);

        std::vector<FileRecord> files;
        for (size_t i = 0; i < corpus->paths.size(); ++i) {
            files.push_back(bench::corpus_file_row(static_cast<int64_t>(i + 1), corpus->paths[i]));
        }
        w->file_ids.reserve(files.size());
        for (const FileRecord& f : files) w->file_ids.push_back(f.id);
        {
            std::mt19937 rng(kSeed + 1);
            auto locked = w->store.lock();
            for (size_t i = 0; i < corpus->chunks.size() && i < kTextVectors; ++i) {
                const ChunkRecord& c = corpus->chunks[i];
                locked->entries.push_back(
                    {c.id, c.file_id, random_unit(rng, ml::kTextVectorDimension)});
            }
        }
        auto chunks = std::make_shared<const ChunkList>(std::move(corpus->chunks));
        auto file_list = std::make_shared<const FileList>(std::move(files));
        file_list->prepare();
        w->engine = std::make_unique<SearchEngine>(w->db, w->store);
        w->engine->set_diagnostic_sink([](std::string_view) {});
        w->engine->set_embedder(w->embedder);
        w->engine->install_chunk_file_cache(chunks, file_list, 0);
        w->engine->install_bm25_cache(build_bm25_cache_from_chunks(chunks->records(), 0), 0);
        return w;
    }

    // Writes the file rows, so that the image channel finds its hits' files.
    Status write_file_rows() {
        VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, engine->get_files());
        VANTOREL_ASSIGN_OR_RETURN(auto conn, db.connection());
        VANTOREL_TRY(conn->execute("BEGIN"));
        VANTOREL_ASSIGN_OR_RETURN(
            auto stmt, conn->prepare("INSERT INTO files (id, path, filename, extension, "
                                     "size_bytes, modified_at, indexed_at, chunk_count) VALUES "
                                     "(?, ?, ?, ?, ?, ?, ?, 1)"));
        for (const FileRecord& f : *files) {
            SqlParams p = {f.id,         f.path,        f.filename,  f.extension,
                           f.size_bytes, f.modified_at, f.indexed_at};
            VANTOREL_TRY(stmt.bind(p));
            VANTOREL_TRY(stmt.step());
            stmt.reset();
        }
        VANTOREL_TRY(conn->execute("COMMIT"));
        return {};
    }
};

// Made on first use and kept for the process (see make_corpus_world).
World* world(benchmark::State& state) {
    static const bench::CorpusWorld<World> made = bench::make_corpus_world<World>(
        [](const std::string& folder) { return World::make(folder); });
    if (!made.world) state.SkipWithError(made.error.c_str());
    return made.world.get();
}

void BM_Semantic(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) return;
    const size_t n = w->queries.size();
    // A narrowing type filter that admits a share of the files: html pages.
    SearchFilters narrowed;
    narrowed.file_types = {"html"};
    std::unordered_set<int64_t> allowed;
    {
        SharedFiles files = *w->engine->get_files();
        for (const FileRecord& f : *files) {
            if (passes_filters(f, narrowed)) allowed.insert(f.id);
        }
    }
    size_t sink = 0;
    for (auto _ : state) {
        for (size_t limit : {size_t{20}, size_t{60}}) {
            const Timings t = take_turns(
                n,
                [&](size_t q) {
                    SearchFilters f;
                    f.raw_query = w->queries[q].raw;
                    sink += w->engine->semantic_search(w->queries[q].expanded, limit, f)->size();
                },
                [&](size_t q) {
                    sink += w->store.lock()
                                ->search_filtered(w->embedder->at(w->queries[q].expanded),
                                                  2 * limit, nullptr)
                                .size();
                });
            report(state, "semantic_limit_" + std::to_string(limit), t, kMaxSemanticRatio, false);
        }
        const Timings t = take_turns(
            n,
            [&](size_t q) {
                SearchFilters f = narrowed;
                f.raw_query = w->queries[q].raw;
                sink += w->engine->semantic_search(w->queries[q].expanded, 20, f)->size();
            },
            [&](size_t q) {
                sink += w->store.lock()
                            ->search_filtered(w->embedder->at(w->queries[q].expanded), 40, &allowed)
                            .size();
            });
        std::printf("narrowing filter: fileTypes html, %zu of %zu files\n", allowed.size(),
                    w->file_ids.size());
        report(state, "semantic_file_types", t, kMaxSemanticRatio, false);
    }
    benchmark::DoNotOptimize(sink);
}

void BM_Fused(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) return;
    const size_t n = w->queries.size();
    size_t sink = 0;
    auto fused = [&](size_t q) {
        SearchFilters f;
        f.mode = "hybrid";
        sink += w->engine->search(w->queries[q].raw, 20, f)->size();
    };
    auto bare = [&](size_t q) {
        const PreparedQuery& p = w->queries[q];
        sink += w->engine->keyword_search(p.expanded, 60, p.filters)->size();
        sink += w->store.lock()->search_filtered(w->embedder->at(p.expanded), 120, nullptr).size();
    };
    for (auto _ : state) {
        report(state, "fused_limit_20", take_turns(n, fused, bare), kMaxFusedRatio, false);

        if (Status st = w->write_file_rows(); !st.ok()) {
            state.SkipWithError(st.error().message().c_str());
            return;
        }
        std::vector<std::string> texts;
        for (const PreparedQuery& p : w->queries) texts.push_back(p.expanded);
        ml::SharedVectorStore images(ml::VectorStore(ml::kImageVectorDimension),
                                     w->dir->path() / "clip.bin");
        {
            std::mt19937 rng(kSeed + 2);
            auto locked = images.lock();
            for (size_t i = 0; i < kImageVectors; ++i) {
                const int64_t file = w->file_ids[i % w->file_ids.size()];
                locked->entries.push_back({0, file, random_unit(rng, ml::kImageVectorDimension)});
            }
        }
        w->engine->set_clip_store(images);
        w->engine->set_clip_embedder(
            std::make_shared<TableEmbedder>(texts, ml::kImageVectorDimension, kSeed + 3));
        report(state, "fused_limit_20_with_images", take_turns(n, fused, bare), kMaxFusedRatio,
               false, true);
        w->engine->set_clip_embedder(std::shared_ptr<const QueryEmbedder>());
    }
    benchmark::DoNotOptimize(sink);
}

void BM_FileName(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) return;
    const char* folder = std::getenv("VANTOREL_SEARCH_CORPUS");
    std::ifstream in(std::string(folder) + "/names.txt");
    std::vector<FileRecord> rows;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            rows.push_back(bench::corpus_file_row(static_cast<int64_t>(rows.size() + 1), line));
    }
    if (rows.empty()) {
        state.SkipWithError("names.txt holds no paths");
        return;
    }
    // The bare loop's own copy of the prepared paths.
    std::vector<std::string> lowered(rows.size());
    ml::parallel_for(static_cast<int64_t>(rows.size()), 1024, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            std::string& s = lowered[static_cast<size_t>(i)];
            append_lower(s, rows[static_cast<size_t>(i)].path);
            std::replace(s.begin(), s.end(), '\\', '/');
        }
    });
    auto files = std::make_shared<const FileList>(std::move(rows));
    const auto built = Clock::now();
    const size_t table_bytes = files->name_table().memory_bytes();
    const double build_ms = ms_since(built);
    SearchEngine engine(w->db, w->store);
    engine.set_diagnostic_sink([](std::string_view) {});
    engine.install_chunk_file_cache(std::make_shared<const ChunkList>(), files, 0);

    std::vector<std::string> needles;
    for (const PreparedQuery& p : w->queries) needles.push_back(to_lower(p.raw));
    const int64_t parts = (static_cast<int64_t>(lowered.size()) + 4095) / 4096;
    size_t sink = 0;
    for (auto _ : state) {
        const Timings t = take_turns(
            w->queries.size(),
            [&](size_t q) {
                const PreparedQuery& p = w->queries[q];
                sink += engine.filename_search(p.expanded, 60, p.filters)->size();
            },
            [&](size_t q) {
                std::atomic<size_t> hits{0};
                const std::string& needle = needles[q];
                ml::parallel_for(parts, 1, [&](int64_t b, int64_t e) {
                    size_t local = 0;
                    const size_t end = std::min(lowered.size(), static_cast<size_t>(e) * 4096);
                    for (size_t i = static_cast<size_t>(b) * 4096; i < end; ++i) {
                        local += lowered[i].find(needle) != std::string::npos;
                    }
                    hits += local;
                });
                sink += hits.load();
            });
        std::printf("file names: %zu paths, prepared in %.0f ms into %.1f MB, %d threads\n",
                    files->size(), build_ms, static_cast<double>(table_bytes) / 1048576.0,
                    ml::compute_threads());
        report(state, "filename_search", t, kMaxFileNameRatio, true);
    }
    benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_Semantic)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Fused)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FileName)->Unit(benchmark::kMillisecond)->Iterations(1);
