// The search command over the search corpus of tools/fixtures/make_search_corpus.py (the folder
// named by VANTOREL_SEARCH_CORPUS; skipped without it) in a data folder of its own, its rows
// written as a folder run stores them, one random vector per chunk and a query embedder that
// gives each text a fixed random vector, the keyword cache warm, the re-ranker off by the
// performance profile and the log written to a file as in the application.
//   - Overhead: the engine call alone (the engine's lock and `search` with the command's
//     engine limit, 60) ÷ the `search` command through the dispatcher, `topK` 50, in the
//     "keyword" and the "hybrid" mode: min_ratio 0.9.
//   - Typing burst, "hybrid": each query sent as 6 growing prefixes 30 ms apart without
//     waiting for the answers (each search cancels the one before it); the last prefix's
//     latency ÷ the same query's command alone: max_ratio 1.5.
// Each runs a warm-up pass over the 200 queries, then 3 passes, the two sides taking turns
// per query; the median of the three pass totals of each side counts.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/search_command/bench_search_command
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state_builder.h"
#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "ml/vector_store.h"
#include "search/query_embedder.h"
#include "search/search_corpus.h"
#include "search/search_engine.h"
#include "search/search_world.h"
#include "support/temp_dir.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr double kMinOverheadRatio = 0.9;
constexpr double kMaxBurstRatio = 1.5;
constexpr int kPasses = 3;
constexpr uint64_t kTopK = 50;
constexpr size_t kEngineLimit = 60;  // the command's engine limit for kTopK
constexpr int kPrefixes = 6;
constexpr auto kKeystrokeGap = std::chrono::milliseconds(30);
constexpr uint32_t kSeed = 20240501;

// A fixed random unit vector per text, derived from the text itself, so that every prefix of
// a burst has one without a table made in advance.
class HashEmbedder final : public search::QueryEmbedder {
  public:
    Result<std::vector<float>> embed(std::string_view text) const override {
        std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string_view>{}(text)));
        return bench::random_unit(rng, ml::kTextVectorDimension);
    }
};

Json search_args(const std::string& query, const std::string& mode) {
    return {{"query", query}, {"topK", kTopK}, {"filters", {{"mode", mode}}}};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct World {
    testing::TempDir tmp;
    std::unique_ptr<HeadlessApp> headless;
    // Declared after the application: it holds a copy of the state and goes first.
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::vector<std::string> queries;
    size_t chunks = 0;

    ~World() {
        dispatcher.reset();
        headless.reset();
        shutdown_global_logger();
    }

    static Result<std::unique_ptr<World>> make(const std::string& folder) {
        std::string error;
        auto corpus = bench::load_corpus(folder, error);
        if (!corpus || corpus->chunks.empty()) {
            return Error(error.empty() ? "the corpus holds no chunks" : error);
        }
        auto w = std::make_unique<World>();
        w->queries = bench::load_queries(folder);
        if (w->queries.empty()) return Error(folder + "/queries.txt holds no queries");
        w->chunks = corpus->chunks.size();

        Logger::Options log;
        log.folder = w->tmp / "logs";
        std::filesystem::create_directories(*log.folder);
        VANTOREL_TRY(install_global_logger(std::make_unique<Logger>(std::move(log))));

        HeadlessOptions options;
        options.missing = MissingDataFolder::Create;
        options.search_diagnostics = [](std::string_view) {};
        VANTOREL_ASSIGN_OR_RETURN(w->headless,
                                  HeadlessApp::open(w->tmp / "data", std::move(options)));
        const std::shared_ptr<AppState>& state = w->headless->state();
        VANTOREL_TRY(bench::write_corpus_rows(*state->db, *corpus));
        {
            std::mt19937 rng(kSeed);
            auto store = state->vector_store->lock();
            for (const ChunkRecord& c : corpus->chunks) {
                store->entries.push_back(
                    {c.id, c.file_id, bench::random_unit(rng, ml::kTextVectorDimension)});
            }
        }
        state->reranker->set_profile("lite");
        {
            auto engine = state->search_engine->lock();
            engine->set_embedder(std::make_shared<HashEmbedder>());
            engine->invalidate_caches();
            VANTOREL_TRY(engine->warm_bm25_cache());
        }
        w->dispatcher =
            std::make_unique<CommandDispatcher>(build_command_table(), state, w->headless->app());
        return w;
    }

    Result<Json> command(const std::string& query, const std::string& mode) {
        std::promise<Result<Json>> done;
        auto reply = done.get_future();
        dispatcher->dispatch("search", search_args(query, mode), "main",
                             [&done](Result<Json> r) { done.set_value(std::move(r)); });
        return reply.get();
    }

    Result<size_t> engine(const std::string& query, const std::string& mode) {
        search::SearchFilters filters;
        filters.mode = mode;
        auto engine = headless->state()->search_engine->lock();
        VANTOREL_ASSIGN_OR_RETURN(auto hits, engine->search(query, kEngineLimit, filters));
        return hits.size();
    }

    // The six prefixes of `query` sent 30 ms apart; the milliseconds from sending the last
    // (the whole query) to its answer.
    double burst(const std::string& query, const std::string& mode) {
        std::vector<std::promise<Clock::time_point>> answered(kPrefixes);
        std::vector<std::future<Clock::time_point>> replies;
        for (auto& p : answered) replies.push_back(p.get_future());
        const Clock::time_point start = Clock::now();
        Clock::time_point last_sent;
        for (int i = 0; i < kPrefixes; ++i) {
            std::this_thread::sleep_until(start + i * kKeystrokeGap);
            const size_t cut = floor_char_boundary(query, query.size() * (i + 1) / kPrefixes);
            last_sent = Clock::now();
            dispatcher->dispatch("search", search_args(query.substr(0, cut), mode), "main",
                                 [&answered, i](Result<Json>) {
                                     answered[static_cast<size_t>(i)].set_value(Clock::now());
                                 });
        }
        Clock::time_point last_answer;
        for (auto& r : replies) last_answer = r.get();
        return std::chrono::duration<double, std::milli>(last_answer - last_sent).count();
    }
};

World* world(benchmark::State& state) {
    static const bench::CorpusWorld<World> made = bench::make_corpus_world<World>(
        [](const std::string& folder) { return World::make(folder); });
    if (!made.world) state.SkipWithError(made.error.c_str());
    return made.world.get();
}

// The command and the engine agree on the first query: the engine's hits cut to topK.
bool answers_agree(World& w, const std::string& mode, benchmark::State& state) {
    auto hits = w.command(w.queries.front(), mode);
    auto engine = w.engine(w.queries.front(), mode);
    if (!hits.ok() || !engine.ok()) {
        state.SkipWithError((hits.ok() ? engine.error() : hits.error()).message().c_str());
        return false;
    }
    if (hits->size() != std::min<size_t>(*engine, kTopK) || hits->empty()) {
        state.SkipWithError("the command's answer is not the engine's");
        return false;
    }
    return true;
}

void BM_CommandOverhead(benchmark::State& state, const std::string& mode) {
    World* w = world(state);
    if (w == nullptr || !answers_agree(*w, mode, state)) return;
    std::vector<double> engine_passes, command_passes;
    for (auto _ : state) {
        for (int pass = -1; pass < kPasses; ++pass) {  // pass -1 warms up
            double engine_ms = 0, command_ms = 0;
            for (const std::string& q : w->queries) {
                Clock::time_point t = Clock::now();
                benchmark::DoNotOptimize(w->engine(q, mode));
                engine_ms += bench::ms_since(t);
                t = Clock::now();
                benchmark::DoNotOptimize(w->command(q, mode));
                command_ms += bench::ms_since(t);
            }
            if (pass < 0) continue;
            engine_passes.push_back(engine_ms);
            command_passes.push_back(command_ms);
        }
    }
    const double engine_ms = median(engine_passes);
    const double command_ms = median(command_passes);
    const double ratio = engine_ms / command_ms;
    state.counters["engine_ms"] = engine_ms;
    state.counters["command_ms"] = command_ms;
    state.counters["engine_over_command"] = ratio;
    std::printf(
        "search %s, topK %llu, %zu queries over %zu chunks: engine alone %.1f ms, "
        "command %.1f ms, ratio %.3f (min_ratio %.2f) %s\n",
        mode.c_str(), static_cast<unsigned long long>(kTopK), w->queries.size(), w->chunks,
        engine_ms, command_ms, ratio, kMinOverheadRatio,
        ratio >= kMinOverheadRatio ? "OK" : "BELOW LIMIT");
    std::fflush(stdout);
}

void BM_TypingBurst(benchmark::State& state) {
    const std::string mode = "hybrid";
    World* w = world(state);
    if (w == nullptr || !answers_agree(*w, mode, state)) return;
    std::vector<double> burst_passes, alone_passes;
    for (auto _ : state) {
        for (int pass = -1; pass < kPasses; ++pass) {  // pass -1 warms up
            double burst_ms = 0, alone_ms = 0;
            for (const std::string& q : w->queries) {
                burst_ms += w->burst(q, mode);
                const Clock::time_point t = Clock::now();
                benchmark::DoNotOptimize(w->command(q, mode));
                alone_ms += bench::ms_since(t);
            }
            if (pass < 0) continue;
            burst_passes.push_back(burst_ms);
            alone_passes.push_back(alone_ms);
        }
    }
    const double burst_ms = median(burst_passes);
    const double alone_ms = median(alone_passes);
    const double ratio = burst_ms / alone_ms;
    const double n = static_cast<double>(w->queries.size());
    state.counters["last_prefix_ms"] = burst_ms / n;
    state.counters["alone_ms"] = alone_ms / n;
    state.counters["burst_over_alone"] = ratio;
    std::printf(
        "typing burst, %s, %d prefixes %lld ms apart: last prefix %.2f ms, alone %.2f ms "
        "(mean per query), ratio %.3f (max_ratio %.2f) %s\n",
        mode.c_str(), kPrefixes, static_cast<long long>(kKeystrokeGap.count()), burst_ms / n,
        alone_ms / n, ratio, kMaxBurstRatio, ratio <= kMaxBurstRatio ? "OK" : "ABOVE LIMIT");
    std::fflush(stdout);
}

BENCHMARK_CAPTURE(BM_CommandOverhead, keyword, std::string("keyword"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandOverhead, hybrid, std::string("hybrid"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TypingBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
