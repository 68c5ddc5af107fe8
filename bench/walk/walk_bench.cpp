// Directory walker speed next to `find ROOT -type f -printf '%s %T@\n'` on the same generated
// tree in the same run: find, like the walker, reads every directory and each file's size and
// modification time, so it is the tool-level limit for a walk that stats every file. The tree
// holds 100,000 files of indexed types in 2,000 folders; both sides run on a warm cache, each
// seven times alternately, and the best run of each counts, by wall clock and by CPU time
// (user + system; on a shared machine the wall clock also measures the scheduler). Target:
// ratio >= 1.0.
//
//   build/release/bench/walk/bench_walk
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "scope/file_walker.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantorel::scope::FileWalker;
using vantorel::scope::WalkScope;

constexpr int kTopFolders = 40;
constexpr int kSubFolders = 49;  // 40 + 40 * 49 = 2,000 folders
constexpr int kFiles = 100'000;

// Rounds of each side; VANTOREL_BENCH_ROUNDS overrides the default of 7.
int rounds() {
    const char* v = ::getenv("VANTOREL_BENCH_ROUNDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 7;
}

// Writes the tree in a child process, so that the 100,000 creations leave the measuring
// process's heap as it was (a fragmented heap made every allocation of the walk slower).
fs::path make_tree() {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-walk-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const fs::path root = tmpl;
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        std::vector<fs::path> folders;
        for (int t = 0; t < kTopFolders; ++t) {
            const fs::path top = root / ("project" + std::to_string(t));
            folders.push_back(top);
            for (int s = 0; s < kSubFolders; ++s)
                folders.push_back(top / ("part" + std::to_string(s)));
        }
        for (const fs::path& f : folders) fs::create_directories(f);
        static const char* exts[] = {"txt", "pdf", "md", "jpg", "docx", "py", "csv", "png"};
        for (int i = 0; i < kFiles; ++i) {
            const fs::path& folder = folders[static_cast<size_t>(i) % folders.size()];
            std::ofstream(folder / ("file" + std::to_string(i) + "." + exts[i % 8]))
                << "content " << i;
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
    return root;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(const struct rusage& u) {
    auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double self_cpu_seconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return cpu_seconds(u);
}

// Best wall-clock and best CPU time (user + system) of one side over the rounds. On a shared
// machine the wall clock also measures the scheduler; the CPU time is the work itself.
struct Best {
    double wall = 1e9;
    double cpu = 1e9;
    void add(double w, double c) {
        wall = std::min(wall, w);
        cpu = std::min(cpu, c);
    }
};

void BM_WalkerAgainstFind(benchmark::State& state) {
    const fs::path root = make_tree();
    const std::vector<std::string> find = {"find", root.string(), "-type",
                                           "f",    "-printf",     "%s %T@\n"};
    // Warm the cache with both.
    vantorel::testing::run_program(find, "/dev/null");
    size_t listed = FileWalker::walk_with_scope(root, nullptr, nullptr, WalkScope::Picked).size();

    Best walker, finder;
    for (auto _ : state) {
        for (int round = 0, n = rounds(); round < n; ++round) {
            struct rusage find_usage {};
            auto start = Clock::now();
            if (vantorel::testing::run_program(find, "/dev/null", &find_usage) != 0) {
                state.SkipWithError("find failed");
                break;
            }
            finder.add(seconds_since(start), cpu_seconds(find_usage));
            start = Clock::now();
            const double cpu_start = self_cpu_seconds();
            auto files = FileWalker::walk_with_scope(root, nullptr, nullptr, WalkScope::Picked);
            walker.add(seconds_since(start), self_cpu_seconds() - cpu_start);
            listed = files.size();
            benchmark::DoNotOptimize(files.data());
        }
    }
    if (listed != static_cast<size_t>(kFiles)) state.SkipWithError("the walk missed files");
    const double wall_ratio = finder.wall / walker.wall;
    const double cpu_ratio = finder.cpu / walker.cpu;
    state.counters["walker_files_per_s"] = kFiles / walker.wall;
    state.counters["find_files_per_s"] = kFiles / finder.wall;
    state.counters["ratio_to_find"] = wall_ratio;
    state.counters["walker_files_per_cpu_s"] = kFiles / walker.cpu;
    state.counters["find_files_per_cpu_s"] = kFiles / finder.cpu;
    state.counters["cpu_ratio_to_find"] = cpu_ratio;
    std::printf(
        "wall: walker %.0f files/s, find %.0f files/s, ratio %.2f; CPU time: walker %.0f "
        "files/s, find %.0f files/s, ratio %.2f (target >= 1.0: %s)\n",
        kFiles / walker.wall, kFiles / finder.wall, wall_ratio, kFiles / walker.cpu,
        kFiles / finder.cpu, cpu_ratio, wall_ratio >= 1.0 && cpu_ratio >= 1.0 ? "met" : "not met");
    std::error_code ec;
    fs::remove_all(root, ec);
}

BENCHMARK(BM_WalkerAgainstFind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
