// Question retrieval over the search corpus of tools/fixtures/make_search_corpus.py (the folder
// named by VANTOREL_SEARCH_CORPUS; skipped without it): one qa_retrieve_context pass (re-ranker
// off) ÷ the two searches it runs, the semantic and the fused one at 32 hits each with the same
// filters under one engine lock, in the same run. Query vectors come from a fake embedder (a
// fixed random vector per search text, made before timing), one random unit vector of 384
// dimensions per chunk, the file and chunk rows in the database (the pass reads the top hit's
// neighbours from there). Each query of queries.txt is a question; each runs 3 times, the pass
// and the bare searches timed alone and taking turns per query: p50 and p95 max_ratio 1.15.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/chat/bench_chat_retrieval
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chat/chat_context.h"
#include "chat/qa_context.h"
#include "core/task_runtime.h"
#include "db/bench_support.h"
#include "llm/llm_handle.h"
#include "search/search_corpus.h"
#include "search/search_engine.h"
#include "search/search_filters.h"
#include "search/search_world.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr double kMaxRatio = 1.15;
constexpr int kPasses = 3;
constexpr size_t kHitsPerMode = 32;
constexpr size_t kTextVectors = 100'000;
constexpr uint32_t kSeed = 20240502;

using bench::ms_since;
using bench::percentile;

// A question as the retrieval pass receives it.
struct Question {
    std::string typed;
    std::string search_text;  // qa_expand_query of the question
};

// The filters the pass gives each of its two searches.
search::SearchFilters pass_filters(const std::string& mode, const std::string& typed) {
    search::SearchFilters f;
    f.mode = mode;
    f.no_auto_type_filter = true;
    f.raw_query = typed;
    f.skip_expansion = true;
    return f;
}

struct World {
    std::unique_ptr<bench::BenchDir> dir;
    Database db;
    ml::SharedVectorStore store;
    std::vector<Question> questions;
    search::SharedSearchEngine engine;
    std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>(TaskRuntime::Options{});
    std::unique_ptr<chat::ChatContext> ctx;

    World(std::unique_ptr<bench::BenchDir> folder, Database database)
        : dir(std::move(folder)),
          db(std::move(database)),
          store(ml::VectorStore(ml::kTextVectorDimension), dir->path() / "v.bin"),
          engine(search::SearchEngine(db, store)) {}

    static Result<std::unique_ptr<World>> make(const std::string& folder) {
        std::string error;
        auto corpus = bench::load_corpus(folder, error);
        if (!corpus || corpus->chunks.empty())
            return Error(error.empty() ? "the corpus holds no chunks" : error);
        auto dir = std::make_unique<bench::BenchDir>();
        VANTOREL_ASSIGN_OR_RETURN(Database db,
                                  Database::open(dir->path() / "vantorel.db", bench::bench_key()));
        VANTOREL_TRY(bench::write_corpus_rows(db, *corpus));
        auto w = std::make_unique<World>(std::move(dir), db);
        std::vector<std::string> texts;
        for (const std::string& q : bench::load_queries(folder)) {
            Question question{q, chat::qa_expand_query(q)};
            texts.push_back(question.search_text);
            w->questions.push_back(std::move(question));
        }
        if (w->questions.empty()) return Error("queries.txt holds no queries");
        {
            std::mt19937 rng(kSeed);
            auto locked = w->store.lock();
            for (size_t i = 0; i < corpus->chunks.size() && i < kTextVectors; ++i) {
                const ChunkRecord& c = corpus->chunks[i];
                locked->entries.push_back(
                    {c.id, c.file_id, bench::random_unit(rng, ml::kTextVectorDimension)});
            }
        }
        {
            auto engine = w->engine.lock();
            engine->set_diagnostic_sink([](std::string_view) {});
            engine->set_embedder(
                std::make_shared<bench::TableEmbedder>(texts, ml::kTextVectorDimension, kSeed + 1));
            VANTOREL_TRY(engine->warm_bm25_cache());
        }
        // The language models are never asked for: the pass alone generates nothing.
        llm::LlmHandle idle("/nonexistent", true, "lite");
        w->ctx = std::make_unique<chat::ChatContext>(chat::ChatContext{
            .db = w->db,
            .engine = w->engine,
            .rerank = {},
            .chat_llm = idle,
            .summary_llm = idle,
            .events = nullptr,
            .runtime = w->runtime,
            .mode = AppModeState(),
            .activity = chat::new_activity(),
            .followups = std::make_shared<chat::FollowupsCache>(),
            .total_ram_mb = {},
            .overlay_shown = {},
            .clock = system_clock(),
            .recommended_profile = [] { return PerformanceProfile::Balanced; },
            .chunk_words = 0,
        });
        return w;
    }
};

// Made on first use and kept for the process (see make_corpus_world).
World* world(benchmark::State& state) {
    static const bench::CorpusWorld<World> made = bench::make_corpus_world<World>(
        [](const std::string& folder) { return World::make(folder); });
    if (!made.world) state.SkipWithError(made.error.c_str());
    return made.world.get();
}

void BM_Retrieval(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) return;
    size_t sink = 0;
    std::string failure;
    auto pass = [&](const Question& q) {
        auto hits = chat::qa_retrieve_context(*w->ctx, std::nullopt, q.typed, q.search_text, {});
        if (!hits.ok()) failure = hits.error().message();
        sink += hits.ok() ? hits->size() : 0;
    };
    auto bare = [&](const Question& q) {
        const search::SearchFilters semantic = pass_filters("semantic", q.typed);
        const search::SearchFilters fused = pass_filters("hybrid", q.typed);
        auto engine = w->engine.lock();
        sink += engine->search(q.search_text, kHitsPerMode, semantic)->size();
        sink += engine->search(q.search_text, kHitsPerMode, fused)->size();
    };
    // One untimed round warms the embedding cache and the file list of both sides.
    for (const Question& q : w->questions) {
        pass(q);
        bare(q);
    }
    for (auto _ : state) {
        std::vector<double> ours;
        std::vector<double> base;
        for (int p = 0; p < kPasses; ++p) {
            for (const Question& q : w->questions) {
                auto start = Clock::now();
                pass(q);
                ours.push_back(ms_since(start));
                start = Clock::now();
                bare(q);
                base.push_back(ms_since(start));
            }
        }
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        for (double p : {0.50, 0.95}) {
            const double o = percentile(ours, p);
            const double b = percentile(base, p);
            const int pct = static_cast<int>(p * 100);
            state.counters["p" + std::to_string(pct) + "_ms"] = o;
            state.counters["bare_p" + std::to_string(pct) + "_ms"] = b;
            state.counters["ratio_p" + std::to_string(pct)] = o / b;
            std::printf(
                "qa_retrieve_context: p%d ours %.2f ms, bare searches %.2f ms, ratio %.3f "
                "(max_ratio %.2f) %s\n",
                pct, o, b, o / b, kMaxRatio, o / b <= kMaxRatio ? "OK" : "ABOVE LIMIT");
        }
        std::printf("%zu questions x %d passes\n", w->questions.size(), kPasses);
        std::fflush(stdout);
    }
    benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_Retrieval)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
