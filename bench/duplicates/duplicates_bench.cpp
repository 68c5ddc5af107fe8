// The duplicate searches against the tools and the kernel that bound them, in the same run.
//
// Exact: a generated tree of 20,000 files of 4 KiB to 4 MiB (18,000 of random bytes, 2,000
// copies of them in other folders, 20 pairs of 1.5 MiB files equal in their first MiB and
// different after it, none empty), indexed as a folder run stores its rows (the content hash
// of each file). Warm, in one run: `find_all_duplicates` at 0.999 against `jdupes -r -q` and
// `rdfind -dryrun true`, each the best of several rounds by wall clock and by CPU time (user +
// system). Prints jdupes ÷ ours and rdfind ÷ ours, target >= 2 each, and fails when our
// identical groups differ from jdupes' sets. Sizes are log-uniform, 98% of the files from 4 to
// 64 KiB and 2% from 64 KiB to 4 MiB, so the tree (about 1 GB) fits the memory of a shared
// machine; the tree lives in VANTOREL_BENCH_DIR, else /dev/shm where there is one, else the
// temporary folder.
//
// Near: 20,000 rows of five extensions, one random 384-wide text vector each, 200 planted near
// copies (cosine about 0.97), sizes all within the size check so every pair is compared.
// `find_all_duplicates` at 0.9 against OpenBLAS's sgemm computing the whole product of each
// bucket's matrix with itself, on as many threads as our kernels use: ours ÷ theirs, target
// <= 3. Fails when a planted copy is not found or anything else is.
//
//   build/release/bench/duplicates/bench_duplicates
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/duplicate_finder.h"
#include "indexer/content_hash.h"
#include "ml/tensor/compute_pool.h"
#include "support/openblas_reference.h"
#include "support/process_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr int kOriginals = 18'000;
constexpr int kCopies = 2'000;
constexpr int kPrefixPairs = 20;
constexpr int kRounds = 5;

fs::path scratch_dir() {
    fs::path base = fs::temp_directory_path();
    if (const char* dir = ::getenv("VANTOREL_BENCH_DIR"); dir != nullptr && *dir != '\0')
        base = dir;
    else if (fs::is_directory("/dev/shm"))
        base = "/dev/shm";
    std::string tmpl = (base / "vantorel-dup-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double self_cpu_seconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

DatabaseKey bench_key() {
    DatabaseKey::Bytes b{};
    b.fill(11);
    return DatabaseKey(b);
}

// A data folder's database and the state the commands read, over `dir`.
struct Index {
    fs::path dir;
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    AppHandle app;

    explicit Index(const fs::path& d) : dir(d) {
        fs::create_directories(dir);
        auto db = Database::open(dir / "vantorel.db", bench_key());
        if (!db.ok()) std::abort();
        state->db = *db;
        state->app_data_dir = dir;
        state->vector_store.emplace(ml::VectorStore(ml::kTextVectorDimension), dir / "v.bin");
        state->clip_vector_store.emplace(ml::VectorStore(ml::kImageVectorDimension), dir / "c.bin");
        app.runtime = std::make_shared<TaskRuntime>();
    }
    ~Index() { app.runtime->shutdown(); }

    void add_rows(const std::vector<FileRecord>& rows) const {
        const Status st = state->db->transaction([&](SqlConnection& c) -> Status {
            for (const FileRecord& f : rows) {
                VANTOREL_TRY(c.execute(
                    "INSERT INTO files (path, filename, extension, size_bytes, modified_at, "
                    "indexed_at, content_hash, chunk_count) VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
                    {f.path, f.filename, f.extension, f.size_bytes, f.modified_at, f.indexed_at,
                     f.content_hash}));
            }
            return {};
        });
        if (!st.ok()) {
            std::fprintf(stderr, "rows: %s\n", st.error().message().c_str());
            std::abort();
        }
    }
};

FileRecord record(const fs::path& path, int64_t size, int n) {
    FileRecord f;
    f.path = path.string();
    f.filename = path.filename().string();
    f.extension = path.extension().string().substr(1);
    f.size_bytes = size;
    f.modified_at = "2024-01-01T00:00:00+00:00";
    char at[40];
    std::snprintf(at, sizeof at, "2024-02-01T00:%02d:%02d+00:00", (n / 60) % 60, n % 60);
    f.indexed_at = at;
    return f;
}

// ---- Exact ------------------------------------------------------------------------------------

struct Tree {
    fs::path root;
    std::vector<FileRecord> rows;
};

Tree make_tree(const fs::path& root) {
    Tree t{root, {}};
    std::mt19937_64 rng(20260517);
    std::uniform_real_distribution<double> unit(0, 1);
    auto log_uniform = [&](double lo, double hi) {
        return static_cast<int64_t>(
            std::exp(std::log(lo) + unit(rng) * (std::log(hi) - std::log(lo))));
    };
    static const char* exts[] = {"pdf", "jpg", "docx", "txt", "png", "mp3", "zip", "csv"};
    std::vector<fs::path> originals;
    std::vector<char> bytes;
    auto write = [&](const fs::path& p, int64_t size) {
        bytes.resize(static_cast<size_t>(size));
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        std::ofstream(p, std::ios::binary).write(bytes.data(), size);
    };
    for (int i = 0; i < kOriginals; ++i) {
        const fs::path dir =
            root / ("project" + std::to_string(i % 40)) / ("part" + std::to_string(i % 7));
        fs::create_directories(dir);
        const fs::path p = dir / ("file" + std::to_string(i) + "." + exts[i % 8]);
        if (i < 2 * kPrefixPairs) {
            // Pairs equal in their first MiB, different after it.
            const int64_t size = 3 * int64_t{indexer::kHashedPrefixBytes} / 2;
            if (i % 2 == 0) {
                write(p, size);
            } else {
                fs::copy_file(originals.back(), p);
                std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
                f.seekp(size - 1);
                f.put('!');
            }
        } else {
            write(p, i % 50 == 0 ? log_uniform(64 << 10, 4 << 20) : log_uniform(4 << 10, 64 << 10));
        }
        originals.push_back(p);
    }
    for (int i = 0; i < kCopies; ++i) {
        const fs::path& from =
            originals[2 * kPrefixPairs +
                      (static_cast<size_t>(i) * 7919) % (originals.size() - 2 * kPrefixPairs)];
        const fs::path dir = root / "copies" / ("set" + std::to_string(i % 20));
        fs::create_directories(dir);
        const fs::path to = dir / ("copy" + std::to_string(i) + "_" + from.filename().string());
        fs::copy_file(from, to);
    }
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        FileRecord f = record(e.path(), static_cast<int64_t>(e.file_size()), n++);
        f.content_hash = indexer::compute_file_hash(e.path());
        if (!f.content_hash) std::abort();
        t.rows.push_back(std::move(f));
    }
    return t;
}

using PathSets = std::set<std::set<std::string>>;

PathSets our_sets(const Json& result) {
    PathSets out;
    for (const Json& g : result["groups"]) {
        std::set<std::string> paths;
        for (const Json& f : g["files"]) paths.insert(f["path"].get<std::string>());
        out.insert(std::move(paths));
    }
    return out;
}

// jdupes -q prints each set as one path a line, sets apart by an empty line.
PathSets jdupes_sets(const fs::path& listing) {
    PathSets out;
    std::ifstream in(listing);
    std::set<std::string> current;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (!current.empty()) out.insert(std::move(current));
            current.clear();
        } else {
            current.insert(line);
        }
    }
    if (!current.empty()) out.insert(std::move(current));
    return out;
}

void BM_ExactAgainstTools(benchmark::State& state) {
    const fs::path scratch = scratch_dir();
    const Tree tree = make_tree(scratch / "tree");
    Index index(scratch / "data");
    index.add_rows(tree.rows);
    const std::vector<std::string> jdupes = {"jdupes", "-r", "-q", tree.root.string()};
    const std::vector<std::string> rdfind = {
        "rdfind",          "-dryrun", "true", "-outputname", (scratch / "rdfind.txt").string(),
        tree.root.string()};
    // Warm: one run of each first.
    const fs::path listing = scratch / "jdupes.txt";
    if (!bench::time_program(jdupes, listing) || !bench::time_program(rdfind)) {
        state.SkipWithError("jdupes or rdfind did not run (scripts/deps/bench.apt)");
        fs::remove_all(scratch);
        return;
    }
    Json result = Json::object();
    bench::BestTime ours, theirs_j, theirs_r;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const auto start = Clock::now();
            const double cpu0 = self_cpu_seconds();
            auto r = duplicates::find_all_duplicates(*index.state, index.app, 0.999f);
            ours.add({seconds_since(start), self_cpu_seconds() - cpu0});
            if (!r.ok()) {
                state.SkipWithError(r.error().message().c_str());
                break;
            }
            result = std::move(r).value();
            if (auto t = bench::time_program(jdupes, listing)) theirs_j.add(*t);
            if (auto t = bench::time_program(rdfind)) theirs_r.add(*t);
        }
    }
    const PathSets mine = our_sets(result), theirs = jdupes_sets(listing);
    const bool same = mine == theirs;
    const double j_wall = theirs_j.wall / ours.wall, j_cpu = theirs_j.cpu / ours.cpu;
    const double r_wall = theirs_r.wall / ours.wall, r_cpu = theirs_r.cpu / ours.cpu;
    state.counters["ours_ms"] = ours.wall * 1e3;
    state.counters["jdupes_ms"] = theirs_j.wall * 1e3;
    state.counters["rdfind_ms"] = theirs_r.wall * 1e3;
    state.counters["jdupes_over_ours"] = j_wall;
    state.counters["rdfind_over_ours"] = r_wall;
    std::printf(
        "exact, %zu files, %zu identical groups (jdupes %zu, %s): ours %.1f ms (CPU %.1f), "
        "jdupes %.1f ms (CPU %.1f), rdfind %.1f ms (CPU %.1f)\n"
        "  jdupes / ours %.2f (CPU %.2f), rdfind / ours %.2f (CPU %.2f) (target >= 2 each: %s)\n",
        tree.rows.size(), mine.size(), theirs.size(), same ? "the same sets" : "DIFFERENT SETS",
        ours.wall * 1e3, ours.cpu * 1e3, theirs_j.wall * 1e3, theirs_j.cpu * 1e3,
        theirs_r.wall * 1e3, theirs_r.cpu * 1e3, j_wall, j_cpu, r_wall, r_cpu,
        j_wall >= 2 && r_wall >= 2 ? "met" : "not met");
    if (!same) state.SkipWithError("our identical groups differ from jdupes' sets");
    fs::remove_all(scratch);
}

// ---- Near -------------------------------------------------------------------------------------

constexpr int kNearFiles = 20'000;
constexpr int kPlanted = 200;
constexpr size_t kWidth = ml::kTextVectorDimension;

void BM_NearAgainstSgemm(benchmark::State& state) {
    // Loaded before this benchmark's threads start.
    const auto& blas = bench::OpenBlasReference::best();
    const fs::path scratch = scratch_dir();
    Index index(scratch / "data");
    static const char* exts[] = {"txt", "md", "pdf", "docx", "py"};
    std::mt19937_64 rng(7);
    std::normal_distribution<float> gauss(0, 1);
    std::uniform_int_distribution<int64_t> size(100'000, 120'000);
    auto unit = [](std::vector<float>& v) {
        double n = 0;
        for (float x : v) n += double(x) * x;
        for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    };
    std::vector<FileRecord> rows;
    std::vector<std::vector<float>> vectors;
    for (int i = 0; i < kNearFiles; ++i) {
        const fs::path p = scratch / "near" / ("f" + std::to_string(i) + "." + exts[i % 5]);
        rows.push_back(record(p, size(rng), i));
        std::vector<float> v(kWidth);
        if (i >= kNearFiles - kPlanted) {
            // A near copy of a file of the same extension that is no copy itself: cosine about
            // 0.97.
            v = vectors[static_cast<size_t>(i - kPlanted)];
            for (float& x : v) x += 0.25f * gauss(rng) / std::sqrt(float(kWidth));
        } else {
            for (float& x : v) x = gauss(rng);
        }
        unit(v);
        vectors.push_back(std::move(v));
    }
    index.add_rows(rows);
    {
        auto all = index.state->db->get_all_files();
        if (!all.ok()) std::abort();
        auto store = index.state->vector_store->lock();
        for (const FileRecord& f : *all) {
            const size_t i = static_cast<size_t>(std::stoi(f.filename.substr(1)));
            store->entries.push_back({f.id, f.id, vectors[i]});
        }
    }
    // The buckets' matrices as our search sees them, for the reference product.
    std::vector<std::vector<float>> buckets(5);
    for (size_t i = 0; i < vectors.size(); ++i)
        buckets[i % 5].insert(buckets[i % 5].end(), vectors[i].begin(), vectors[i].end());
    const int threads = ml::compute_threads();
    std::vector<float> product;

    Json result = Json::object();
    double ours = 1e9, theirs = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            auto start = Clock::now();
            auto r = duplicates::find_all_duplicates(*index.state, index.app, 0.9f);
            ours = std::min(ours, seconds_since(start));
            if (!r.ok()) {
                state.SkipWithError(r.error().message().c_str());
                break;
            }
            result = std::move(r).value();
            start = Clock::now();
            for (const std::vector<float>& m : buckets) {
                const int64_t n = static_cast<int64_t>(m.size() / kWidth);
                product.resize(static_cast<size_t>(n * n));
                blas.sgemm_nt(n, n, static_cast<int64_t>(kWidth), m.data(), m.data(),
                              product.data(), threads);
            }
            theirs = std::min(theirs, seconds_since(start));
            benchmark::DoNotOptimize(product.data());
        }
    }
    size_t planted_found = 0;
    for (const Json& g : result["groups"])
        if (g["count"] == 2 && g["match_type"] == "near") ++planted_found;
    const bool right =
        planted_found == static_cast<size_t>(kPlanted) && result["total_groups"] == kPlanted;
    const double ratio = ours / theirs;
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["sgemm_ms"] = theirs * 1e3;
    state.counters["ours_over_sgemm"] = ratio;
    std::printf(
        "near, %d files in 5 buckets, %zu of %d planted copies found, %zu groups: ours %.1f ms, "
        "OpenBLAS sgemm (%s, %d threads) of the bucket products %.1f ms, ours / sgemm %.2f "
        "(target <= 3: %s)\n",
        kNearFiles, planted_found, kPlanted, result["groups"].size(), ours * 1e3,
        blas.core_name().c_str(), threads, theirs * 1e3, ratio, ratio <= 3 ? "met" : "not met");
    if (!right) state.SkipWithError("the near groups are not the planted copies");
    fs::remove_all(scratch);
}

BENCHMARK(BM_ExactAgainstTools)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NearAgainstSgemm)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
