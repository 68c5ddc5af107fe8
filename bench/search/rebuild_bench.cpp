// Searches beside cache rebuilds, over the corpus of tools/fixtures/make_search_corpus.py (the
// folder named by VANTOREL_SEARCH_CORPUS; skipped without it) written into an encrypted
// database, with one random vector per chunk in the text store and a fake query embedder. Each
// query of queries.txt runs in mode "keyword" and in the fused mode at limit 20, each search
// taking the engine's lock as the search command does. Passes take turns: quiet (no rebuild),
// then busy (another thread at background priority, as the watcher's and the sweep's follow-ups
// run, calls warm_search_caches back to back), three of each. Printed: p95 of the busy passes'
// searches ÷ p95 of the quiet passes' (max_ratio 1.5), the rebuilds done meanwhile, and for
// information the same with a follow-up that holds the lock through its whole rebuild.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus build/release/bench/search/bench_search
//     --benchmark_filter=Rebuild
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "core/thread_priority.h"
#include "db/bench_support.h"
#include "ml/shared_vector_store.h"
#include "search/engine_warm_up.h"
#include "search/search_engine.h"
#include "search_corpus.h"
#include "search_world.h"

namespace {

using namespace vantorel;
using namespace vantorel::search;
using Clock = std::chrono::steady_clock;

constexpr double kMaxRebuildRatio = 1.5;
constexpr int kRounds = 3;
constexpr size_t kLimit = 20;
constexpr uint32_t kSeed = 20240501;

using bench::ms_since;
using bench::percentile;

// Calls `rebuild` back to back on its own thread at background priority until stopped.
class RebuildLoop {
  public:
    explicit RebuildLoop(std::function<void()> rebuild)
        : thread_([this, rebuild = std::move(rebuild)](std::stop_token stop) {
              enter_background_priority();
              while (!stop.stop_requested()) {
                  const auto start = Clock::now();
                  rebuild();
                  took_ms_ += ms_since(start);
                  ++done_;
              }
          }) {}
    // Stops after the rebuild under way; the rebuilds done and their mean duration.
    std::pair<int, double> stop() {
        thread_.request_stop();
        thread_.join();
        return {done_, done_ == 0 ? 0.0 : took_ms_ / done_};
    }

  private:
    int done_ = 0;
    double took_ms_ = 0;
    std::jthread thread_;
};

void BM_RebuildBesideSearches(benchmark::State& state) {
    const char* folder = std::getenv("VANTOREL_SEARCH_CORPUS");
    if (folder == nullptr) {
        state.SkipWithError(
            "VANTOREL_SEARCH_CORPUS is not set (make one with "
            "tools/fixtures/make_search_corpus.py)");
        return;
    }
    std::string error;
    auto corpus = bench::load_corpus(folder, error);
    if (!corpus || corpus->chunks.empty()) {
        state.SkipWithError(error.empty() ? "the corpus holds no chunks" : error.c_str());
        return;
    }
    bench::BenchDir dir;
    auto db = Database::open(dir.path() / "vantorel.db", bench::bench_key());
    if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return;
    }
    if (Status st = bench::write_corpus_rows(*db, *corpus); !st.ok()) {
        state.SkipWithError(st.error().message().c_str());
        return;
    }
    std::vector<bench::PreparedQuery> queries;
    std::vector<std::string> texts;
    for (const std::string& q : bench::load_queries(folder)) {
        queries.push_back(bench::prepare_query(q));
        texts.push_back(queries.back().expanded);
    }
    ml::SharedVectorStore store(ml::VectorStore(ml::kTextVectorDimension), dir.path() / "v.bin");
    {
        std::mt19937 rng(kSeed);
        auto locked = store.lock();
        for (const ChunkRecord& c : corpus->chunks) {
            locked->entries.push_back(
                {c.id, c.file_id, bench::random_unit(rng, ml::kTextVectorDimension)});
        }
    }
    SearchEngine built(*db, store);
    built.set_diagnostic_sink([](std::string_view) {});
    built.set_embedder(
        std::make_shared<bench::TableEmbedder>(texts, ml::kTextVectorDimension, kSeed + 1));
    SharedSearchEngine engine(std::move(built));
    if (Status st = build_and_install_warm_cache(engine); !st.ok()) {
        state.SkipWithError(st.error().message().c_str());
        return;
    }

    size_t sink = 0;
    auto pass = [&](std::vector<double>& took) {
        for (const bench::PreparedQuery& q : queries) {
            for (const char* mode : {"keyword", "hybrid"}) {
                SearchFilters f;
                f.mode = mode;
                const auto start = Clock::now();
                auto r = engine.lock()->search(q.raw, kLimit, f);
                took.push_back(ms_since(start));
                sink += r.ok() ? r->size() : 0;
            }
        }
    };
    // Quiet and busy passes in turn, so a change in the machine's load meets both alike.
    struct Figures {
        double quiet_p95, busy_p95;
        int rebuilds;
        double rebuild_ms;
    };
    auto measure = [&](const std::function<void()>& rebuild) {
        std::vector<double> quiet, busy;
        int rebuilds = 0;
        double rebuild_ms = 0;
        for (int round = 0; round < kRounds; ++round) {
            pass(quiet);
            RebuildLoop loop(rebuild);
            pass(busy);
            const auto [done, mean_ms] = loop.stop();
            rebuild_ms = (rebuild_ms * rebuilds + mean_ms * done) / std::max(1, rebuilds + done);
            rebuilds += done;
        }
        return Figures{percentile(quiet, 0.95), percentile(busy, 0.95), rebuilds, rebuild_ms};
    };

    for (auto _ : state) {
        std::vector<double> warm;
        pass(warm);
        const Figures beside = measure([&] { warm_search_caches(engine); });
        const Figures held = measure([&] {
            auto locked = engine.lock();
            locked->invalidate_caches();
            benchmark::DoNotOptimize(locked->warm_bm25_cache().ok());
        });
        std::printf("corpus: %zu chunks, %zu files, %zu queries x 2 modes, %d rounds\n",
                    corpus->chunks.size(), corpus->paths.size(), queries.size(), kRounds);
        const double ratio = beside.busy_p95 / beside.quiet_p95;
        std::printf(
            "rebuilds beside searches: p95 %.2f ms with rebuilds back to back (%d rebuilds of "
            "%.0f ms), %.2f ms without, ratio %.2f (max_ratio %.1f) %s\n",
            beside.busy_p95, beside.rebuilds, beside.rebuild_ms, beside.quiet_p95, ratio,
            kMaxRebuildRatio, ratio <= kMaxRebuildRatio ? "OK" : "ABOVE LIMIT");
        std::printf(
            "rebuilds holding the lock (for information): p95 %.2f ms with rebuilds back to "
            "back (%d rebuilds of %.0f ms), %.2f ms without, ratio %.2f\n",
            held.busy_p95, held.rebuilds, held.rebuild_ms, held.quiet_p95,
            held.busy_p95 / held.quiet_p95);
        state.counters["rebuild_ratio"] = ratio;
    }
    benchmark::DoNotOptimize(sink);
}

}  // namespace

BENCHMARK(BM_RebuildBesideSearches)->Unit(benchmark::kMillisecond)->Iterations(1);
