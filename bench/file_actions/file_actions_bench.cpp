// trash_files of 20 indexed files in a data folder of 100,000 chunks (5,000 files of 20), each
// chunk with its 384-float text vector, against one warm_search_caches of the same folder in
// the same run: trash ÷ warm, target <= 2.0. The trash includes the vector file's encrypted
// save, as the application's does. The files go to the freedesktop trash of a scratch
// XDG_DATA_HOME through the real desktop layer.
//
//   build/release/bench/file_actions/bench_file_actions
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "commands/files.h"
#include "platform/file_actions.h"
#include "search/engine_warm_up.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using Clock = std::chrono::steady_clock;

// mkdtemp overwrites the X characters in the buffer it is given, so after the call tmpl holds the
// path of the new directory.
fs::path scratch_dir() {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Members initialise in declaration order: folder is derived from dir, and both exist before the
// constructor body uses them.
struct Index {
    fs::path dir = scratch_dir();
    fs::path folder = dir / "docs";
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    int next_batch = 0;

    Index() {
        // Set before the desktop layer is created or used, and with overwrite on, so that a value
        // already in the environment does not send the files to the user's own trash.
        setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
        fs::create_directories(folder);
        DatabaseKey::Bytes b{};
        b.fill(7);
        const DatabaseKey key(b);
        auto db = Database::open(dir / "vantorel.db", key);
        if (!db.ok()) std::abort();
        (void)db->insert_folder(folder.string());
        const char* words[] = {"invoice", "quarterly", "garden",  "river", "ledger",
                               "orbit",   "violet",    "harbour", "maple", "signal"};
        ml::VectorStore vectors(ml::kTextVectorDimension);
        vectors.entries.reserve(100'000);
        // A fixed seed gives the same vectors on every run.
        uint32_t seed = 12345;
        for (int f = 0; f < 5000; ++f) {
            FileRecord r;
            r.path = (folder / ("f" + std::to_string(f) + ".txt")).string();
            r.filename = "f" + std::to_string(f) + ".txt";
            r.extension = "txt";
            r.indexed_at = r.modified_at = "2024-01-01T00:00:00Z";
            std::vector<ChunkRecord> chunks(20);
            for (int c = 0; c < 20; ++c) {
                std::string text;
                // The start word shifts with file and chunk, and 40 words go round the list four
                // times: file 1, chunk 2 starts at (1 + 6 + 0) % 10 = 7, "harbour". Chunks ten
                // apart in one file get equal text; the file number added below tells files apart.
                for (int w = 0; w < 40; ++w) text += std::string(words[(f + c * 3 + w) % 10]) + " ";
                chunks[c].text = text + std::to_string(f);
                chunks[c].created_at = r.indexed_at;
                chunks[c].chunk_index = c;
            }
            auto id = db->insert_file_with_chunks(r, chunks);
            if (!id.ok()) std::abort();
            for (int c = 0; c < 20; ++c) {
                ml::VectorEntry e{0, *id, std::vector<float>(ml::kTextVectorDimension)};
                for (float& x : e.vector) {
                    // The multiplication wraps modulo 2^32, which unsigned arithmetic defines. The
                    // top 24 bits, which a float holds exactly, are scaled to [0, 1) and shifted
                    // to [-0.5, 0.5): the first draw gives 342300 / 16777216 - 0.5, about -0.48.
                    seed = seed * 1664525u + 1013904223u;
                    x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
                }
                vectors.entries.push_back(std::move(e));
            }
            // The trash moves real files, so each indexed path must exist on disk; the chunk text
            // comes from the records above, not from this byte.
            std::ofstream(r.path) << "x";
        }
        state->db = *db;
        state->app_data_dir = dir;
        state->database_key = key;
        state->vector_store.emplace(std::move(vectors), dir / "vectors.bin");
        state->clip_vector_store.emplace(ml::VectorStore(ml::kImageVectorDimension),
                                         dir / "clip_vectors.bin");
        // Built from the stored vectors, so vector_store must be filled first.
        state->search_engine.emplace(search::SearchEngine(*db, *state->vector_store));
        state->file_actions = make_desktop_file_actions();
        // One untimed pass, so that the first timed warm-up is not the engine's first.
        search::warm_search_caches(*state->search_engine);
    }
    ~Index() { fs::remove_all(dir); }

    // The paths of 20 files not trashed yet.
    Json batch() {
        // Batch 0 names f0 to f19, batch 1 f20 to f39. A trashed file cannot be moved again, so no
        // batch repeats a path; the 5,000 files last for 250 batches.
        Json paths = Json::array();
        for (int i = 0; i < 20; ++i) {
            paths.push_back(
                (folder / ("f" + std::to_string(next_batch * 20 + i) + ".txt")).string());
        }
        ++next_batch;
        return paths;
    }
};

void BM_TrashTwentyFiles(benchmark::State& state) {
    Index index;
    double trash = 1e9, warm = 1e9;
    for (auto _ : state) {
        auto start = Clock::now();
        search::warm_search_caches(*index.state->search_engine);
        warm = std::min(warm, seconds_since(start));
        const Json paths = index.batch();
        // The clock restarts after the path list is built, so only trash_files is timed.
        start = Clock::now();
        auto r = trash_files(*index.state, paths);
        trash = std::min(trash, seconds_since(start));
        // A partial move would do less work and make the time look better than it is, so anything
        // but 20 ends the benchmark without figures.
        if (!r.ok() || (*r)["trashed"] != 20) {
            state.SkipWithError("trash_files did not move the 20 files");
            return;
        }
    }
    state.counters["trash_ms"] = trash * 1e3;
    state.counters["warm_ms"] = warm * 1e3;
    std::printf(
        "trash_files of 20 files: %.1f ms, warm_search_caches %.1f ms, trash/warm %.3f "
        "(target <= 2.0: %s)\n",
        trash * 1e3, warm * 1e3, trash / warm, trash / warm <= 2.0 ? "met" : "not met");
}

// The fixed count also spares the trial runs that would each rebuild the whole index.
BENCHMARK(BM_TrashTwentyFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
