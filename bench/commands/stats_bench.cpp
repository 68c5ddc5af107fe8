// get_stats through the application's dispatcher on an index of 1,000,000 chunks, once while
// another thread holds the text vector store's lock and once with the lock free, in the same
// run. The command only tries the lock, so a busy store must cost it nothing: the busy call's
// time / the free call's time <= 1.5. Each side runs alternately, the median of each counts.
//
//   build/release/bench/commands/bench_commands_stats
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <thread>

#include "app/app_state_builder.h"
#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "support/temp_dir.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

// The index is filled directly through the database, then each round times one call with the lock
// free and one while a helper thread holds it. Two latches fix the order: the lock is taken before
// the busy call starts and given up only after its reply. The chunk count from the busy replies is
// checked at the end, so a fast but incomplete answer fails the run.
constexpr int kFiles = 10'000;
constexpr int kChunksPerFile = 100;  // 1,000,000 chunks
constexpr int kRounds = 9;

// Blocks until the callback has delivered the result, which keeps the promise it refers to alive
// and lets the caller time the whole round trip.
Result<Json> call(CommandDispatcher& d, const std::string& name) {
    std::promise<Result<Json>> done;
    auto reply = done.get_future();
    d.dispatch(name, Json::object(), "main",
               [&done](Result<Json> r) { done.set_value(std::move(r)); });
    return reply.get();
}

// Works on its own copy, so the caller's list keeps its order. The list must not be empty. With
// nine rounds, index 9 / 2 = 4 is the true middle; an even count would give the upper of the two
// middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_StatsWithTheStoreBusy(benchmark::State& state) {
    testing::TempDir tmp;
    HeadlessOptions options;
    options.missing = MissingDataFolder::Create;
    options.search_diagnostics = [](std::string_view) {};
    auto opened = HeadlessApp::open(tmp / "data", std::move(options));
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    HeadlessApp& headless = **opened;
    const Database& db = *headless.state()->db;
    (void)db.insert_folder("/bench");
    for (int f = 0; f < kFiles; ++f) {
        FileRecord file;
        file.path = "/bench/file" + std::to_string(f) + ".txt";
        file.filename = "file" + std::to_string(f) + ".txt";
        file.extension = "txt";
        std::vector<ChunkRecord> chunks(kChunksPerFile);
        for (int c = 0; c < kChunksPerFile; ++c) {
            chunks[c].chunk_index = c;
            chunks[c].text = "chunk text " + std::to_string(c);
        }
        // A partly filled index would make the times meaningless, so the first failed insert ends
        // the benchmark.
        if (!db.insert_file_with_chunks(file, chunks)) {
            state.SkipWithError("cannot fill the index");
            return;
        }
    }
    CommandDispatcher dispatcher(build_command_table(), headless.state(), headless.app(), 2);
    const ml::SharedVectorStore store = *headless.state()->vector_store;
    (void)call(dispatcher, "get_stats");  // warm the database's pages

    std::vector<double> free_times, busy_times;
    uint64_t busy_count = 0;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto start = Clock::now();
            benchmark::DoNotOptimize(call(dispatcher, "get_stats"));
            free_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());

            // A latch can't be reset once it reaches zero, so each round makes a new pair.
            std::latch held(1), release(1);
            std::thread holder([&] {
                // The guard lives until the lambda ends, so the lock stays held through the wait
                // below.
                auto guard = store.lock();
                held.count_down();
                release.wait();
            });
            // Without this wait the call could run before the helper has the lock and would
            // measure the free case again.
            held.wait();
            start = Clock::now();
            // The lock is released only after this returns, so a command that waited for it would
            // hang the benchmark instead of just looking slow.
            auto busy = call(dispatcher, "get_stats");
            busy_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            // Must come before join(), as the helper can't finish until it is released.
            release.count_down();
            holder.join();
            // A failed call leaves the previous count; if no call succeeds it stays 0 and the
            // check after the loop reports it.
            if (busy.ok()) busy_count = (*busy)["chunk_count"].get<uint64_t>();
        }
    }
    // The braces make the product 64-bit: 10,000 * 100 = 1,000,000 expected chunks.
    if (busy_count != uint64_t{kFiles} * kChunksPerFile) state.SkipWithError("wrong chunk count");
    // Medians of 4 ms free and 5 ms busy give 1.25, within the target.
    const double ratio = median(busy_times) / median(free_times);
    state.counters["free_ms"] = median(free_times) * 1000;
    state.counters["busy_ms"] = median(busy_times) * 1000;
    state.counters["busy_over_free"] = ratio;
    std::printf("get_stats on %d chunks: lock free %.1f ms, lock held %.1f ms, ratio %.2f "
                "(target <= 1.5: %s)\n",
                kFiles * kChunksPerFile, median(free_times) * 1000, median(busy_times) * 1000,
                ratio, ratio <= 1.5 ? "met" : "not met");
}

// Wall time, because the measuring thread mostly waits for the dispatcher's reply.
BENCHMARK(BM_StatsWithTheStoreBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
