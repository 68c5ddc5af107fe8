// Indexing a real document tree against Recoll, the desktop indexer Debian ships: both index
// the same copy of /usr/share/doc from empty as whole processes, then run again with nothing
// changed. For each side: files per second of the first run (the files of the copy over its
// wall-clock time), the child's peak resident memory (wait4's rusage), the bytes its index
// takes on disk (allocated blocks of the data folder), and the wall-clock time of the rerun
// (the median of five).
// Targets: rerun <= 0.3x Recoll's, peak memory <= 0.35x Recoll's, files per second >= 20x.
//
// Ours is `vantorel-dev index --data-dir DIR COPY` (keyword only, no models) under a scratch
// home; Recoll is `recollindex -c CONF`, whose configuration has the copy as its only top
// folder, no input handler scripts, no `file` command and no aspell, so it runs no external
// helper and indexes what it reads itself. Symbolic links are not copied, so neither side
// leaves the copy. What each side read is printed beside the figures: our walk's file count,
// and Recoll's documents by kind (read with a type it knows, by name only, folders). Without
// its handlers Recoll lists compressed files by name, as ours does, and also the files
// without a suffix, which our walk leaves out. The bench runs at the background threads'
// priority, so that both processes and all their threads compete alike with other work on
// the machine.
//
// --files=N copies only the first N files (in path order) for a quicker try.
// --recoll-handlers lets Recoll run its packaged input handlers (Python and Perl scripts and
// the programs they call, each a process of its own that wait4 does not count): far slower,
// about ten minutes on the whole tree.
//
//   build/release/bench/index_real/bench_index_real [--files=N] [--recoll-handlers]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_priority.h"
#include "support/run_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSourceTree = "/usr/share/doc";
constexpr const char* kRecollExamples = "/usr/share/recoll/examples";
size_t g_file_limit = 0;         // 0: every file; from --files=N
bool g_recoll_handlers = false;  // from --recoll-handlers

fs::path make_scratch() {
    std::string tmpl = (fs::temp_directory_path() / "vantorel-index-real-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

struct Corpus {
    size_t files = 0;
    uint64_t bytes = 0;
};

// Copies the regular files under `from` (the first `limit` in path order when limit > 0) to
// the same relative paths under `to`; symbolic links and unreadable files are left out.
Corpus copy_tree(const fs::path& from, const fs::path& to, size_t limit) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             from, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    Corpus c;
    for (const fs::path& f : files) {
        if (limit > 0 && c.files >= limit) break;
        const fs::path dest = to / f.lexically_relative(from);
        fs::create_directories(dest.parent_path(), ec);
        if (!fs::copy_file(f, dest, ec)) continue;
        ++c.files;
        c.bytes += fs::file_size(dest, ec);
    }
    return c;
}

// Allocated bytes of every file under `dir`.
uint64_t bytes_on_disk(const fs::path& dir) {
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

struct ProcessRun {
    double wall = 0;   // s
    long peak_kb = 0;  // ru_maxrss
};

// Runs `argv` to its end, its standard output into `out`; null unless it exits with 0.
std::optional<ProcessRun> run_whole(const std::vector<std::string>& argv, const fs::path& out) {
    struct rusage usage {};
    const auto start = Clock::now();
    const int status = vantorel::testing::run_program(argv, out, &usage);
    if (status != 0) {
        std::fprintf(stderr, "%s exited with %d (its output: %s)\n", argv.front().c_str(), status,
                     out.c_str());
        return std::nullopt;
    }
    ProcessRun r;
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    r.peak_kb = usage.ru_maxrss;
    return r;
}

// The value of `"key":N` in the last line of `file` (vantorel-dev's summary line), or -1.
long long summary_field(const fs::path& file, const std::string& key) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    const std::string needle = "\"" + key + "\":";
    const size_t at = last.find(needle);
    if (at == std::string::npos) return -1;
    return std::strtoll(last.c_str() + at + needle.size(), nullptr, 10);
}

// No-change reruns per side: one rerun is a fraction of a second, which a busy machine's
// scheduling alone can double; the median of several is compared.
constexpr int kReruns = 5;

struct Side {
    ProcessRun first;
    std::vector<double> reruns;  // wall-clock seconds, sorted
    uint64_t index_bytes = 0;
    double rerun_median() const { return reruns[reruns.size() / 2]; }
};

// `argv` kReruns times over an index with nothing changed, into `s.reruns`; false when a run
// fails.
bool run_reruns(const std::vector<std::string>& argv, const fs::path& out, Side& s) {
    for (int i = 0; i < kReruns; ++i) {
        auto rerun = run_whole(argv, out);
        if (!rerun) return false;
        s.reruns.push_back(rerun->wall);
    }
    std::sort(s.reruns.begin(), s.reruns.end());
    return true;
}

// `vantorel-dev index` twice over `copy` into a fresh data folder under a scratch home.
std::optional<Side> run_ours(const fs::path& scratch, const fs::path& copy, size_t files) {
    const fs::path home = scratch / "vantorel-home";
    const fs::path data = scratch / "vantorel-data";
    fs::create_directories(home);
    const std::vector<std::string> argv = {
        "env",
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        VANTOREL_DEV_PROGRAM,
        "index",
        "--data-dir",
        data.string(),
        copy.string()};
    Side s;
    auto first = run_whole(argv, scratch / "vantorel-first.jsonl");
    if (!first) return std::nullopt;
    s.first = *first;
    s.index_bytes = bytes_on_disk(data);
    const long long walked = summary_field(scratch / "vantorel-first.jsonl", "files_total");
    if (!run_reruns(argv, scratch / "vantorel-rerun.jsonl", s)) return std::nullopt;
    const long long processed = summary_field(scratch / "vantorel-rerun.jsonl", "files_processed");
    const long long skipped = summary_field(scratch / "vantorel-rerun.jsonl", "skipped");
    std::printf("vantorel: %zu files copied, %lld listed by its walk; rerun skipped %lld of %lld\n",
                files, walked, skipped, processed);
    if (walked <= 0 || skipped != processed) {
        std::fprintf(stderr, "the runs did not index the copy as expected\n");
        return std::nullopt;
    }
    return s;
}

// What Recoll's index holds, by `recollq` over every document: those it read with a type it
// knows, those it listed by name only (no type: compressed files whose handler is a script,
// files without a known suffix) and the folders it lists as documents of their own. Counts
// are -1 when recollq fails.
struct RecollDocuments {
    long long typed = -1, name_only = -1, folders = -1;
};

RecollDocuments recoll_documents(const std::vector<std::string>& env, const fs::path& conf,
                                 const fs::path& out) {
    std::vector<std::string> argv = env;
    argv.insert(argv.end(), {"recollq", "-c", conf.string(), "-n", "0-10000000", "mime:*"});
    RecollDocuments d;
    if (vantorel::testing::run_program(argv, out, nullptr) != 0) return d;
    // One line per document: its type (empty when it has none), a tab, then its address.
    std::ifstream in(out);
    std::string line;
    d = {0, 0, 0};
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.find("\t[file://") != tab) continue;
        const std::string type = line.substr(0, tab);
        ++(type.empty() ? d.name_only : type == "inode/directory" ? d.folders : d.typed);
    }
    return d;
}

// `recollindex` twice over `copy` with a configuration of its own. Recoll looks for its input
// handlers (the scripts that run pdftotext, exiftool and the like) in its data folder's
// filters, whatever the configuration says; its data folder here holds the packaged default
// configuration and an empty filters folder, so every file is indexed by Recoll's own code or
// by name only (with --recoll-handlers, the packaged data folder is used as it is).
std::optional<Side> run_recoll(const fs::path& scratch, const fs::path& copy) {
    const fs::path conf = scratch / "recoll-conf";
    const fs::path data = scratch / "recoll-data";
    const fs::path home = scratch / "recoll-home";
    std::error_code ec;
    for (const fs::path& d : {conf, data / "filters", home}) fs::create_directories(d, ec);
    fs::create_directory_symlink(kRecollExamples, data / "examples", ec);
    if (ec || !fs::is_directory(data / "examples")) {
        std::fprintf(stderr, "no %s: is the recoll package installed?\n", kRecollExamples);
        return std::nullopt;
    }
    {
        std::ofstream c(conf / "recoll.conf");
        c << "topdirs = " << copy.string() << "\n"
          << "dbdir = " << (conf / "xapiandb").string() << "\n"
          << "usesystemfilecommand = 0\n"
          << "noaspell = 1\n"
          << "loglevel = 1\n"
          << "logfilename = " << (scratch / "recoll.log").string() << "\n"
          << "helperlogfilename = " << (scratch / "recoll-helpers.log").string() << "\n";
    }
    std::vector<std::string> argv = {"env", "HOME=" + home.string()};
    if (!g_recoll_handlers) argv.push_back("RECOLL_DATADIR=" + data.string());
    argv.insert(argv.end(), {"recollindex", "-c", conf.string()});
    Side s;
    auto first = run_whole(argv, scratch / "recoll-first.out");
    if (!first) return std::nullopt;
    s.first = *first;
    s.index_bytes = bytes_on_disk(conf);
    const RecollDocuments docs = recoll_documents(
        std::vector<std::string>(argv.begin(), argv.end() - 3), conf, scratch / "recoll-docs.out");
    std::printf("recoll: %lld files read with a known type, %lld by name only, %lld folders\n",
                docs.typed, docs.name_only, docs.folders);
    if (!run_reruns(argv, scratch / "recoll-rerun.out", s)) return std::nullopt;
    return s;
}

void BM_IndexAgainstRecoll(benchmark::State& state) {
    const fs::path scratch = make_scratch();
    const fs::path copy = scratch / "doc";
    const Corpus corpus = copy_tree(kSourceTree, copy, g_file_limit);
    std::printf("corpus: %zu files, %.1f MB copied from %s%s; recoll %s its input handlers\n",
                corpus.files, corpus.bytes / 1e6, kSourceTree,
                g_file_limit > 0 ? " (--files subset)" : "",
                g_recoll_handlers ? "with" : "without");
    std::fflush(stdout);
    std::optional<Side> ours, recoll;
    for (auto _ : state) {
        ours = run_ours(scratch, copy, corpus.files);
        if (ours) recoll = run_recoll(scratch, copy);
    }
    if (!ours || !recoll || corpus.files == 0) {
        state.SkipWithError(!ours ? "vantorel-dev index failed"
                                  : "recollindex failed (is the recoll package installed?)");
    } else {
        const double files = static_cast<double>(corpus.files);
        auto line = [&](const char* name, const Side& s) {
            std::printf(
                "%-9s first run %8.2f s  %8.1f files/s  peak %7.1f MB  index %7.1f MB  "
                "no-change rerun %.3f s (median of %d, min %.3f s)\n",
                name, s.first.wall, files / s.first.wall, s.first.peak_kb / 1024.0,
                s.index_bytes / 1e6, s.rerun_median(), kReruns, s.reruns.front());
        };
        line("vantorel", *ours);
        line("recoll", *recoll);
        const double rerun_ratio = ours->rerun_median() / recoll->rerun_median();
        const double peak_ratio =
            static_cast<double>(ours->first.peak_kb) / static_cast<double>(recoll->first.peak_kb);
        const double speed_ratio = recoll->first.wall / ours->first.wall;
        const double bytes_ratio =
            static_cast<double>(ours->index_bytes) / static_cast<double>(recoll->index_bytes);
        auto verdict = [](bool met) { return met ? "met" : "not met"; };
        std::printf("no-change rerun: ours / recoll = %.3f (target <= 0.3: %s)\n", rerun_ratio,
                    verdict(rerun_ratio <= 0.3));
        std::printf("peak memory:     ours / recoll = %.3f (target <= 0.35: %s)\n", peak_ratio,
                    verdict(peak_ratio <= 0.35));
        std::printf("files per second: ours / recoll = %.1f (target >= 20: %s)\n", speed_ratio,
                    verdict(speed_ratio >= 20.0));
        std::printf("index bytes:     ours / recoll = %.3f (for information)\n", bytes_ratio);
        state.counters["files"] = files;
        state.counters["ours_files_per_s"] = files / ours->first.wall;
        state.counters["recoll_files_per_s"] = files / recoll->first.wall;
        state.counters["ours_peak_kb"] = static_cast<double>(ours->first.peak_kb);
        state.counters["recoll_peak_kb"] = static_cast<double>(recoll->first.peak_kb);
        state.counters["ours_rerun_s"] = ours->rerun_median();
        state.counters["recoll_rerun_s"] = recoll->rerun_median();
        state.counters["rerun_ratio"] = rerun_ratio;
        state.counters["peak_ratio"] = peak_ratio;
        state.counters["speed_ratio"] = speed_ratio;
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
}
BENCHMARK(BM_IndexAgainstRecoll)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The indexing pool's threads run at the background priority (nice 19, idle I/O class);
    // the whole bench runs there too, and both children inherit it, so that on a shared
    // machine neither side is favoured by the scheduler against the other.
    vantorel::enter_background_priority();
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0) {
            g_file_limit = std::strtoull(argv[i] + 8, nullptr, 10);
        } else if (std::strcmp(argv[i], "--recoll-handlers") == 0) {
            g_recoll_handlers = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
