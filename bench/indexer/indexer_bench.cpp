// Folder-run benchmarks, each measured against its limit in the same run:
// - Run: files/s of the keyword-only folder run (governor factors 0, no models) over 10,000
//   generated text, Markdown and HTML files, against a plain loop that only extracts, chunks
//   and writes each file's rows with `insert_file_with_chunks` over the same walked list (the
//   least any indexer must do). Fresh database for every pass; passes alternate, best of each.
//   Target: ratio >= 0.8.
// - PeakMemory: VmHWM of a fresh child running the folder run over 10,000 files against one over
//   2,000 files of the same kind. Target: ratio <= 1.2.
// - Hash: MB/s of `compute_file_hash` over 1 MiB files against `sha256sum` over the same files,
//   both on a warm cache. Target: ratio >= 0.9.
// - SaveLockHold: time the store's lock is held during a save of 1,000,000 vectors of 384
//   dimensions, as a share of the whole save. Target: <= 0.4.
//
//   build/release/bench/indexer/bench_indexer
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/task_runtime.h"
#include "db/database.h"
#include "extract/chunker.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"
#include "indexer/content_hash.h"
#include "indexer/indexing_pipeline.h"
#include "ml/shared_vector_store.h"
#include "scope/file_walker.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantorel;

std::string self_path;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

int rounds() {
    const char* v = ::getenv("VANTOREL_BENCH_ROUNDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 3;
}

DatabaseKey bench_key() {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x5a ^ i);
    return DatabaseKey(b);
}

fs::path temp_folder(const char* name) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// `files` text, Markdown and HTML files of 40 to 1,200 words in 50 folders.
void make_corpus(const fs::path& root, int files) {
    std::mt19937 rng(7);
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 5000; ++i) {
        std::string w;
        const int len = 2 + static_cast<int>(rng() % 9);
        for (int c = 0; c < len; ++c) w += static_cast<char>('a' + rng() % 26);
        vocabulary.push_back(std::move(w));
    }
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("folder" + std::to_string(i % 50));
        fs::create_directories(dir);
        std::string words;
        const int n = 40 + static_cast<int>(rng() % 1160);
        for (int w = 0; w < n; ++w) {
            words += vocabulary[rng() % vocabulary.size()];
            words += (w % 17 == 16) ? ".\n" : " ";
        }
        const std::string stem = dir / ("doc" + std::to_string(i));
        switch (i % 3) {
            case 0:
                std::ofstream(stem + ".txt") << words;
                break;
            case 1:
                std::ofstream(stem + ".md") << "# Heading " << i << "\n\n" << words;
                break;
            default:
                std::ofstream(stem + ".html")
                    << "<html><head><title>Page " << i << "</title></head><body><p>" << words
                    << "</p></body></html>";
        }
    }
}

struct DataFolder {
    fs::path dir;
    Database db;
};

DataFolder fresh_data(const fs::path& root) {
    const fs::path dir = temp_folder("vantorel-index-bench-data");
    auto db = Database::open(dir / "vantorel.db", bench_key());
    if (!db) std::abort();
    if (!db->insert_folder(root.string()).ok()) std::abort();
    return {dir, std::move(db).value()};
}

// One keyword-only folder run over `root` into a fresh data folder; the files processed.
uint64_t folder_run(const fs::path& root, TaskRuntime& runtime) {
    DataFolder data = fresh_data(root);
    ml::SharedVectorStore text(ml::VectorStore(), data.dir / "vectors.bin");
    ml::SharedVectorStore image(ml::VectorStore(ml::kImageVectorDimension),
                                data.dir / "clip_vectors.bin");
    indexer::PipelineHost host;
    host.extraction_factor = [] { return 0.0f; };
    host.diagnostics = [](std::string_view) {};
    indexer::IndexingPipeline pipeline(data.db, indexer::ModelSlots(), text, image, bench_key(),
                                       runtime, host);
    IndexingControl control;
    const indexer::RunSummary s =
        pipeline.index_directory(root.string(), control, [](indexer::IndexingProgress) {});
    std::error_code ec;
    fs::remove_all(data.dir, ec);
    return s.files_processed;
}

// The least an indexer must do for each file: extract, chunk, write the rows.
uint64_t plain_loop(const fs::path& root, const std::vector<scope::FileInfo>& files) {
    DataFolder data = fresh_data(root);
    const extract::ChunkParams params = extract::chunker::default_chunk_params();
    uint64_t written = 0;
    for (const scope::FileInfo& f : files) {
        auto content = extract::extract_with_metadata(f.path, {});
        if (!content) continue;
        auto chunks = extract::chunker::chunk(content->text, params.words, params.overlap);
        FileRecord record;
        const fs::path path(f.path);
        record.path = f.path;
        record.filename = path.filename().string();
        record.extension = path.extension().string();
        record.size_bytes = static_cast<int64_t>(f.size);
        record.modified_at = record.indexed_at = "2024-01-01T00:00:00Z";
        record.chunk_count = static_cast<int64_t>(chunks.size());
        record.metadata_json = "{}";
        std::vector<ChunkRecord> rows;
        for (size_t i = 0; i < chunks.size(); ++i) {
            ChunkRecord c;
            c.chunk_index = static_cast<int64_t>(i);
            c.text = std::move(chunks[i].text);
            c.created_at = record.indexed_at;
            rows.push_back(std::move(c));
        }
        if (data.db.insert_file_with_chunks(record, rows).ok()) ++written;
    }
    std::error_code ec;
    fs::remove_all(data.dir, ec);
    return written;
}

void BM_RunAgainstPlainLoop(benchmark::State& state) {
    constexpr int kFiles = 10'000;
    const fs::path root = temp_folder("vantorel-index-bench-corpus");
    make_corpus(root, kFiles);
    const auto files =
        scope::FileWalker::walk_with_scope(root, nullptr, nullptr, scope::WalkScope::Picked);
    TaskRuntime runtime;
    double best_run = 1e9, best_loop = 1e9;
    for (auto _ : state) {
        for (int r = 0; r < rounds(); ++r) {
            auto t = Clock::now();
            if (plain_loop(root, files) != kFiles) state.SkipWithError("the loop missed files");
            best_loop = std::min(best_loop, seconds_since(t));
            t = Clock::now();
            if (folder_run(root, runtime) != kFiles) state.SkipWithError("the run missed files");
            best_run = std::min(best_run, seconds_since(t));
        }
    }
    const double ratio = best_loop / best_run;
    state.counters["run_files_per_s"] = kFiles / best_run;
    state.counters["loop_files_per_s"] = kFiles / best_loop;
    state.counters["ratio"] = ratio;
    std::printf(
        "folder run %.0f files/s, plain loop %.0f files/s, ratio %.2f (target >= 0.8: %s)\n",
        kFiles / best_run, kFiles / best_loop, ratio, ratio >= 0.8 ? "met" : "not met");
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_RunAgainstPlainLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// VmHWM in kB of a fresh child that runs the folder run over a corpus of `files` files.
long child_peak_kb(int files) {
    const fs::path root = temp_folder("vantorel-index-bench-rss");
    make_corpus(root, files);
    const fs::path out = root.string() + ".out";
    const int status = testing::run_program({self_path, "--peak-memory-child", root.string()}, out);
    long kb = -1;
    if (status == 0) std::ifstream(out) >> kb;
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(out, ec);
    return kb;
}

void BM_PeakMemory(benchmark::State& state) {
    long small = 0, large = 0;
    for (auto _ : state) {
        small = child_peak_kb(2'000);
        large = child_peak_kb(10'000);
    }
    if (small <= 0 || large <= 0) {
        state.SkipWithError("the child failed");
        return;
    }
    const double ratio = static_cast<double>(large) / static_cast<double>(small);
    state.counters["peak_kb_2000"] = static_cast<double>(small);
    state.counters["peak_kb_10000"] = static_cast<double>(large);
    state.counters["ratio"] = ratio;
    std::printf(
        "peak memory: 2,000 files %ld kB, 10,000 files %ld kB, ratio %.2f (target <= 1.2: %s)\n",
        small, large, ratio, ratio <= 1.2 ? "met" : "not met");
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HashAgainstSha256sum(benchmark::State& state) {
    constexpr int kFiles = 256;
    constexpr size_t kSize = 1 << 20;
    const fs::path root = temp_folder("vantorel-index-bench-hash");
    std::vector<std::string> paths;
    std::mt19937_64 rng(3);
    std::string bytes(kSize, '\0');
    for (int i = 0; i < kFiles; ++i) {
        for (size_t k = 0; k + 8 <= kSize; k += 8) {
            const uint64_t v = rng();
            std::memcpy(bytes.data() + k, &v, 8);
        }
        paths.push_back((root / ("blob" + std::to_string(i))).string());
        std::ofstream(paths.back(), std::ios::binary) << bytes;
    }
    std::vector<std::string> sum = {"sha256sum"};
    sum.insert(sum.end(), paths.begin(), paths.end());
    testing::run_program(sum, "/dev/null");  // warm the cache
    double best_ours = 1e9, best_tool = 1e9;
    for (auto _ : state) {
        for (int r = 0; r < 5; ++r) {
            auto t = Clock::now();
            if (testing::run_program(sum, "/dev/null") != 0)
                state.SkipWithError("sha256sum failed");
            best_tool = std::min(best_tool, seconds_since(t));
            t = Clock::now();
            for (const std::string& p : paths)
                if (!indexer::compute_file_hash(p)) state.SkipWithError("no hash");
            best_ours = std::min(best_ours, seconds_since(t));
        }
    }
    const double mb = kFiles * (kSize / 1e6);
    const double ratio = best_tool / best_ours;
    state.counters["hash_MB_per_s"] = mb / best_ours;
    state.counters["sha256sum_MB_per_s"] = mb / best_tool;
    state.counters["ratio"] = ratio;
    std::printf("content hash %.0f MB/s, sha256sum %.0f MB/s, ratio %.2f (target >= 0.9: %s)\n",
                mb / best_ours, mb / best_tool, ratio, ratio >= 0.9 ? "met" : "not met");
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_HashAgainstSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveLockHold(benchmark::State& state) {
    constexpr size_t kVectors = 1'000'000, kDim = 384;
    const fs::path dir = temp_folder("vantorel-index-bench-save");
    ml::SharedVectorStore store(ml::VectorStore(kDim), dir / "vectors.bin");
    {
        auto s = store.lock();
        s->entries.reserve(kVectors);
        // A cheap generator: the values need only differ, not be random.
        uint32_t x = 5;
        for (size_t i = 0; i < kVectors; ++i) {
            std::vector<float> v(kDim);
            for (float& c : v) {
                x = x * 1664525u + 1013904223u;
                c = static_cast<float>(static_cast<int32_t>(x)) * 4.656613e-10f;
            }
            s->entries.push_back(
                {static_cast<int64_t>(i + 1), static_cast<int64_t>(i / 4 + 1), std::move(v)});
        }
    }
    double best_share = 1e9, whole_at_best = 0, hold_at_best = 0;
    for (auto _ : state) {
        for (int r = 0; r < 3; ++r) {
            const auto t = Clock::now();
            if (!store.save(bench_key()).ok()) state.SkipWithError("save failed");
            const double whole = seconds_since(t);
            const double hold =
                std::chrono::duration<double>(store.save_figures().last_lock_hold).count();
            if (hold / whole < best_share) {
                best_share = hold / whole;
                whole_at_best = whole;
                hold_at_best = hold;
            }
        }
    }
    state.counters["save_s"] = whole_at_best;
    state.counters["lock_hold_s"] = hold_at_best;
    state.counters["share"] = best_share;
    std::printf("1,000,000-vector save %.2f s, lock held %.2f s, share %.2f (target <= 0.4: %s)\n",
                whole_at_best, hold_at_best, best_share, best_share <= 0.4 ? "met" : "not met");
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_SaveLockHold)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The child of BM_PeakMemory: one folder run over argv[2], then VmHWM in kB on standard output.
int peak_memory_child(const char* root) {
    TaskRuntime runtime;
    if (folder_run(root, runtime) == 0) return 1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::printf("%ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
            return 0;
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    self_path = fs::canonical("/proc/self/exe").string();
    // The run extracts on the background pool, whose threads run at a low priority; on a
    // machine shared with other work that priority alone would slow it against a loop at the
    // normal one. The whole program runs at that low priority, so both sides compete alike.
    ::setpriority(PRIO_PROCESS, 0, 10);
    if (argc == 3 && std::strcmp(argv[1], "--peak-memory-child") == 0)
        return peak_memory_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
