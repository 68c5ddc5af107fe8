// The whole-computer estimate's walk next to `find TREE -xdev` on the same generated tree in
// the same run: both read every folder of the tree and list every entry without opening a
// file, so find is the tool-level limit for the estimate. The tree holds 200,000 files in
// 4,000 folders; both sides run on a warm cache, alternately, and the best run of each counts.
// Target: the estimate's entries per second / find's >= 0.8.
//
//   build/release/bench/commands/bench_commands_estimate
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "scope/scope_estimate.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 80;
constexpr int kSubFolders = 49;  // 80 + 80 * 49 = 4,000 folders
constexpr int kFiles = 200'000;
constexpr int kEntries = kFiles + kTopFolders + kTopFolders * kSubFolders;

int rounds() {
    const char* v = ::getenv("VANTOREL_BENCH_ROUNDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 7;
}

// Writes the tree in a child process, so that the creations leave this process's heap as it
// was.
fs::path make_tree() {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-estimate-bench-XXXXXX").string();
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
        static const char* exts[] = {"txt", "pdf", "md", "jpg", "docx", "py", "csv", "bin"};
        for (int i = 0; i < kFiles; ++i) {
            const fs::path& folder = folders[static_cast<size_t>(i) % folders.size()];
            std::ofstream(folder / ("file" + std::to_string(i) + "." + exts[i % 8]));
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

void BM_EstimateAgainstFind(benchmark::State& state) {
    const fs::path root = make_tree();
    const std::vector<std::string> find = {"find", root.string(), "-xdev"};
    vantorel::scope::EstimateHost host = vantorel::scope::EstimateHost::current();
    host.roots = {root};
    const vantorel::scope::ExtensionSet disabled =
        vantorel::scope::disabled_extensions_for_groups(std::vector<std::string>{"documents"});
    // Warm the cache with both.
    vantorel::testing::run_program(find, "/dev/null");
    uint64_t counted = 0;
    double best_find = 1e9;
    double best_estimate = 1e9;
    for (auto _ : state) {
        for (int round = 0, n = rounds(); round < n; ++round) {
            auto start = Clock::now();
            if (vantorel::testing::run_program(find, "/dev/null") != 0) {
                state.SkipWithError("find failed");
                break;
            }
            best_find = std::min(best_find, seconds_since(start));
            start = Clock::now();
            const auto est = vantorel::scope::estimate_scope(disabled, host);
            best_estimate = std::min(best_estimate, seconds_since(start));
            counted = est.files_matched + est.files_skipped_by_type;
            benchmark::DoNotOptimize(counted);
        }
    }
    if (counted != static_cast<uint64_t>(kFiles)) state.SkipWithError("the estimate missed files");
    const double ratio = best_find / best_estimate;
    state.counters["estimate_entries_per_s"] = kEntries / best_estimate;
    state.counters["find_entries_per_s"] = kEntries / best_find;
    state.counters["ratio_to_find"] = ratio;
    std::printf(
        "estimate %.0f entries/s, find -xdev %.0f entries/s, ratio %.2f (target >= 0.8: %s)\n",
        kEntries / best_estimate, kEntries / best_find, ratio, ratio >= 0.8 ? "met" : "not met");
    std::error_code ec;
    fs::remove_all(root, ec);
}

BENCHMARK(BM_EstimateAgainstFind)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
