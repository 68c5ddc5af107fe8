// Folder removal and the wipe through the application's dispatcher, on generated data folders
// of 20,000 files in two folders with 200,000 chunks and a 384-d text vector for each chunk,
// each measured against a limit taken in the same run:
//   - remove_folder answers before its cleanup has done the slow work: the reply time / the
//     time to "folder-cleanup-complete" for one of the two folders <= 0.05;
//   - clear_all_data / deleting such a folder and opening a fresh database in it <= 10.
//
//   build/release/bench/commands/bench_commands_clearing
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <random>

#include "app/app_state_builder.h"
#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "core/waitable_event_sink.h"
#include "support/temp_dir.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Three data folders are generated with the same contents before timing starts, and each is then
// used up by one measurement: one loses half its files through a command, one is emptied through a
// command, and the last is deleted and recreated as the baseline. The two command measurements
// open their folder anew, so they work on what generation saved to disk. Failed commands and wrong
// row counts gather in one flag that marks the whole run as an error, while a missed target only
// changes the printed text.
constexpr int kFiles = 20'000;
constexpr int kChunksPerFile = 10;  // 200,000 chunks
constexpr size_t kDimension = 384;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Turns the dispatcher's callback into a blocking call: the callback fills the promise and get()
// waits for it. The callback holds a reference to this frame's promise, so the function must not
// return before the reply arrives. A command that never replied would block here for good.
Result<Json> call(CommandDispatcher& d, const std::string& name, Json args = Json::object()) {
    std::promise<Result<Json>> done;
    auto reply = done.get_future();
    d.dispatch(name, std::move(args), "main",
               [&done](Result<Json> r) { done.set_value(std::move(r)); });
    return reply.get();
}

Result<std::unique_ptr<HeadlessApp>> open(const fs::path& dir,
                                          std::shared_ptr<EventSink> events = nullptr) {
    HeadlessOptions options;
    options.missing = MissingDataFolder::Create;
    // Accepts each diagnostic text and drops it, so none of it mixes with the benchmark's output.
    options.search_diagnostics = [](std::string_view) {};
    // Without a sink from the caller, the options keep their own default.
    if (events) options.events = std::move(events);
    return HeadlessApp::open(dir, std::move(options));
}

// Folders /bench/a and /bench/b with half the files each, their chunks and vectors, saved.
Status generate(const fs::path& dir) {
    VANTOREL_ASSIGN_OR_RETURN(auto app, open(dir));
    const AppState& state = *app->state();
    const Database& db = *state.db;
    for (const char* folder : {"/bench/a", "/bench/b"}) VANTOREL_TRY(db.insert_folder(folder));
    // The seed is fixed and the generator is rebuilt on each call, so all three folders get
    // identical vectors and their times can be compared.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1, 1);
    ml::VectorStore store(kDimension);
    // Room for all 200,000 entries up front, so the vector never has to move them while growing.
    store.entries.reserve(size_t{kFiles} * kChunksPerFile);
    int64_t chunk_id = 0;
    for (int f = 0; f < kFiles; ++f) {
        FileRecord file;
        // Even numbers go to /bench/a and odd ones to /bench/b, 10,000 each; file 7 becomes
        // /bench/b/file7.txt.
        file.path =
            std::string(f % 2 ? "/bench/b/" : "/bench/a/") + "file" + std::to_string(f) + ".txt";
        file.filename = "file" + std::to_string(f) + ".txt";
        file.extension = "txt";
        file.indexed_at = file.modified_at = "2024-01-01T00:00:00Z";
        std::vector<ChunkRecord> chunks(kChunksPerFile);
        for (int c = 0; c < kChunksPerFile; ++c) {
            chunks[c].chunk_index = c;
            chunks[c].text = "chunk " + std::to_string(c) + " of the quarterly report number " +
                             std::to_string(f);
            chunks[c].created_at = file.indexed_at;
        }
        VANTOREL_ASSIGN_OR_RETURN(int64_t id, db.insert_file_with_chunks(file, chunks));
        for (int c = 0; c < kChunksPerFile; ++c) {
            std::vector<float> v(kDimension);
            for (float& x : v) x = value(rng);
            // Chunk ids are counted here, not read back, which relies on the new database
            // numbering chunks from 1 in insertion order: chunk 3 of file 2 gets 2 * 10 + 3 + 1 =
            // 24.
            store.entries.push_back(ml::VectorEntry{++chunk_id, id, std::move(v)});
        }
    }
    *state.vector_store->lock() = std::move(store);
    // The lock taken for the assignment ends with that statement, before the save. The app is
    // destroyed on return, so the vectors have to be on disk for the later open.
    return state.vector_store->save(app->key());
}

void BM_RemovalAndWipe(benchmark::State& state) {
    testing::TempDir tmp;
    const fs::path removal = tmp / "removal", wipe = tmp / "wipe", fresh = tmp / "fresh";
    for (const fs::path& dir : {removal, wipe, fresh}) {
        if (Status st = generate(dir); !st) {
            state.SkipWithError(st.error().message().c_str());
            return;
        }
    }
    double reply = 0, cleanup = 0, clear = 0, baseline = 0;
    bool ok = true;
    for (auto _ : state) {
        {
            // The sink goes in when the app is opened, before the command is sent, so the
            // completion event can't be missed.
            auto events = std::make_shared<WaitableEventSink>();
            auto app = open(removal, events);
            if (!app) {
                state.SkipWithError(app.error().message().c_str());
                return;
            }
            // Declared after the app, so it is destroyed first, while the state it was given still
            // exists.
            CommandDispatcher d(build_command_table(), (*app)->state(), (*app)->app(), 2);
            const auto start = Clock::now();
            ok = ok && call(d, "remove_folder", {{"path", "/bench/a"}}).ok();
            reply = seconds_since(start);
            // The && skips this wait when the command itself failed, which avoids ten idle
            // minutes. A timeout returns no value and clears the flag.
            ok = ok && events->wait_for("folder-cleanup-complete", 0, std::chrono::minutes(10))
                           .has_value();
            // Measured from the same start as the reply, so it includes the reply time and the
            // ratio can't exceed 1.
            cleanup = seconds_since(start);
            // Only /bench/a was removed, so the 10,000 files of /bench/b must remain.
            ok = ok && (*app)->state()->db->get_stats(removal)->file_count == kFiles / 2;
        }
        {
            auto app = open(wipe);
            if (!app) {
                state.SkipWithError(app.error().message().c_str());
                return;
            }
            CommandDispatcher d(build_command_table(), (*app)->state(), (*app)->app(), 2);
            const auto start = Clock::now();
            ok = ok && call(d, "clear_all_data").ok();
            clear = seconds_since(start);
            ok = ok && (*app)->state()->db->get_stats(wipe)->file_count == 0;
        }
        // The baseline covers both the deletion and the creation. The time is read while the
        // database is still open, so closing it isn't counted.
        const auto start = Clock::now();
        fs::remove_all(fresh);
        auto db = open_data_folder_database(fresh, MissingDataFolder::Create);
        baseline = seconds_since(start);
        ok = ok && db.ok();
    }
    if (!ok) state.SkipWithError("a command failed or left rows");
    // A reply after 5 ms with cleanup done at 200 ms gives 0.025, which meets the 0.05 limit.
    const double removal_ratio = reply / cleanup;
    const double wipe_ratio = clear / baseline;
    state.counters["reply_ms"] = reply * 1000;
    state.counters["cleanup_ms"] = cleanup * 1000;
    state.counters["clear_ms"] = clear * 1000;
    state.counters["fresh_ms"] = baseline * 1000;
    std::printf(
        "remove_folder (10,000 of 20,000 files): reply %.1f ms, cleanup done %.1f ms, "
        "ratio %.4f (target <= 0.05: %s)\n",
        reply * 1000, cleanup * 1000, removal_ratio, removal_ratio <= 0.05 ? "met" : "not met");
    std::printf(
        "clear_all_data (20,000 files, 200,000 chunks, 384-d vectors): %.1f ms; delete + "
        "fresh database %.1f ms; ratio %.2f (target <= 10: %s)\n",
        clear * 1000, baseline * 1000, wipe_ratio, wipe_ratio <= 10 ? "met" : "not met");
}

// One iteration only, because a second would find its folders already emptied. Real time is used
// since the calling thread spends the commands blocked on a reply.
BENCHMARK(BM_RemovalAndWipe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
