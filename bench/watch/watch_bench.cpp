// The file watcher's notifier and the sweep against tools that do the same work, in the same
// run:
//  - latency from write() to the path reaching the watcher's channel, next to `inotifywait -m
//    -r` printing the same writes (both watch the same tree at once): target p99 <= 1.5 x
//    inotifywait's;
//  - setting up watches on 10,000 directories, next to `inotifywait -r` reaching "Watches
//    established.": target <= 1.5 x;
//  - a sweep of an unchanged 100,000-file folder (every file skipped), files/s, next to the
//    walker alone on the same tree: target >= 0.7.
// Each side runs a few rounds alternately and the best counts (VANTOREL_BENCH_ROUNDS, default
// 3), since the machine may be shared.
//
//   build/release/bench/watch/bench_watch
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task_runtime.h"
#include "core/time_format.h"
#include "db/database.h"
#include "discovery/notice_channel.h"
#include "discovery/sweep.h"
#include "discovery/tree_notifier.h"
#include "indexer/indexing_pipeline.h"
#include "scope/file_walker.h"

// Times a tree notifier and a folder sweep, each against another way of doing comparable work.
// Every benchmark runs one iteration, loops over rounds() itself and keeps the smallest time of
// each side. Inotifywait wraps the external tool: two threads stamp its output lines, wait_error
// tells when its watches are in place, and lines hands back the events, which latencies_us pairs
// with the writes. Both watchers must be ready before the first write. The sweep benchmark needs
// database rows that agree with the files on disk, since it measures the unchanged case.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantorel;

// atoi gives 0 for text that is not a number, so "abc", "0" and "-2" all fall back to 3, while "5"
// gives 5.
int rounds() {
    const char* v = ::getenv("VANTOREL_BENCH_ROUNDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 3;
}

fs::path temp_root(const char* name) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// inotifywait as a child, its standard output and error read line by line on two threads,
// each line stamped when it arrived.
class Inotifywait {
  public:
    explicit Inotifywait(std::vector<std::string> args) {
        int out[2], err[2];
        // Close-on-exec keeps the pipes' own descriptors out of the child; the copies that dup2
        // places on 1 and 2 stay open there.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        args.insert(args.begin(), "inotifywait");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        started_ = Clock::now();
        if (::posix_spawnp(&pid_, "inotifywait", &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        // With the write ends closed in this process, the child holds the last ones, so each
        // reader gets end of file when it exits; otherwise the joins in the destructor would hang.
        out_reader_ = std::thread([this, fd = out[0]] { read_lines(fd, lines_); });
        err_reader_ = std::thread([this, fd = err[0]] { read_lines(fd, errors_); });
    }
    ~Inotifywait() {
        // The child has to end before the joins, since with -m it runs on and keeps its pipes
        // open. Waiting for it also reaps it.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        out_reader_.join();
        err_reader_.join();
    }
    bool started() const { return pid_ > 0; }
    Clock::time_point started_at() const { return started_; }

    // The time the first error line holding `text` arrived; none after 60 s.
    std::optional<Clock::time_point> wait_error(const std::string& text) {
        std::unique_lock lock(mutex_);
        std::optional<Clock::time_point> at;
        // The predicate is checked before the first wait and after each wake-up, so a line that
        // came earlier is found too.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& [line, t] : errors_)
                if (line.find(text) != std::string::npos) {
                    at = t;
                    return true;
                }
            return false;
        });
        return at;
    }
    std::vector<std::pair<std::string, Clock::time_point>> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void read_lines(int fd, std::vector<std::pair<std::string, Clock::time_point>>& into) {
        // Carries an unfinished line over to the next read: if one read ends in "b" and the next
        // starts with "c" and a newline, the line "bc" gets the second stamp.
        std::string pending;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            // Stamped before the lock is taken, so waiting for it adds no latency; lines completed
            // by one read share the stamp.
            const Clock::time_point now = Clock::now();
            pending.append(buf, static_cast<size_t>(n));
            std::lock_guard lock(mutex_);
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                into.emplace_back(pending.substr(0, nl), now);
                pending.erase(0, nl + 1);
            }
            cv_.notify_all();
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    Clock::time_point started_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Clock::time_point>> lines_;   // guarded by mutex_
    std::vector<std::pair<std::string, Clock::time_point>> errors_;  // guarded by mutex_
    std::thread out_reader_, err_reader_;
};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // For 1,200 values q = 0.99 picks index 1188, which leaves eleven values after it. The clamp
    // keeps q = 1 inside the list.
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The arrival of the k-th report of each path, matched to the k-th write of that path.
std::vector<double> latencies_us(
    const std::vector<std::pair<std::string, Clock::time_point>>& writes,
    const std::vector<std::pair<std::string, Clock::time_point>>& arrivals) {
    std::map<std::string, std::vector<Clock::time_point>> by_path;
    for (const auto& [path, t] : arrivals) by_path[path].push_back(t);
    std::map<std::string, size_t> seen;
    std::vector<double> out;
    for (const auto& [path, t] : writes) {
        auto& list = by_path[path];
        // Counts per path: with writes of one path at 0 and 10 us and reports at 2 and 13 us, the
        // latencies are 2 and 3 us.
        const size_t k = seen[path]++;
        // A write without a report is left out, so the size of the result tells how many were
        // seen.
        if (k < list.size())
            out.push_back(std::chrono::duration<double, std::micro>(list[k] - t).count());
    }
    return out;
}

void BM_WriteToChannelLatency(benchmark::State& state) {
    constexpr int kFiles = 400;
    constexpr int kWritesPerFile = 3;
    const fs::path root = temp_root("vantorel-watch-latency");
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i % 20));
        fs::create_directories(dir);
        paths.push_back((dir / ("f" + std::to_string(i) + ".txt")).string());
        std::ofstream(paths.back()) << "";
    }
    double ours_p50 = 1e18, ours_p99 = 1e18, tool_p50 = 1e18, tool_p99 = 1e18;
    size_t ours_seen = 0, tool_seen = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            // The callback below uses the mutex, the list and the channel by reference. They are
            // declared before the notifier and so are destroyed after it.
            std::mutex mutex;
            std::vector<std::pair<std::string, Clock::time_point>> arrivals;  // guarded by mutex
            discovery::NoticeChannel channel;
            auto notifier = discovery::TreeNotifier::create([&](discovery::Notice n) {
                // Read first, so that neither the lock nor the send is part of the latency.
                const Clock::time_point now = Clock::now();
                {
                    std::lock_guard lock(mutex);
                    arrivals.emplace_back(n.path, now);
                }
                channel.send(std::move(n));
            });
            if (!notifier || !(*notifier)->add_tree(root.string(), {}).ok()) {
                state.SkipWithError("notifier failed");
                return;
            }
            // %w%f prints folder and name as one path; it has to equal the strings in paths
            // exactly, because latencies_us matches by text.
            Inotifywait tool({"-m", "-r", "-e", "modify", "--format", "%w%f", root.string()});
            if (!tool.started() || !tool.wait_error("Watches established")) {
                state.SkipWithError("inotifywait did not start");
                return;
            }
            std::vector<int> fds;
            for (const std::string& p : paths)
                fds.push_back(::open(p.c_str(), O_WRONLY | O_APPEND));
            std::vector<std::pair<std::string, Clock::time_point>> writes;
            for (int w = 0; w < kWritesPerFile; ++w) {
                // Each file gets one write per pass, so two writes to one file lie at least 400 x
                // 0.5 ms = 200 ms apart. inotify merges identical events still waiting in a row,
                // which would leave fewer reports than writes.
                for (int i = 0; i < kFiles; ++i) {
                    // One list of stamps serves both sides, so both are measured from the same
                    // moment before the write.
                    writes.emplace_back(paths[i], Clock::now());
                    if (::write(fds[i], "x", 1) != 1) std::abort();
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            }
            for (int fd : fds) ::close(fd);
            // Late events get 300 ms to arrive; one that comes after the copy below counts as
            // unseen.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::vector<std::pair<std::string, Clock::time_point>> ours;
            {
                std::lock_guard lock(mutex);
                ours = arrivals;
            }
            const std::vector<double> a = latencies_us(writes, ours);
            const std::vector<double> b = latencies_us(writes, tool.lines());
            // These counts belong to the last round, while the percentiles below are each the best
            // of all rounds and may come from different ones.
            ours_seen = a.size();
            tool_seen = b.size();
            ours_p50 = std::min(ours_p50, percentile(a, 0.5));
            ours_p99 = std::min(ours_p99, percentile(a, 0.99));
            tool_p50 = std::min(tool_p50, percentile(b, 0.5));
            tool_p99 = std::min(tool_p99, percentile(b, 0.99));
        }
    }
    const double ratio = ours_p99 / tool_p99;
    state.counters["ours_p50_us"] = ours_p50;
    state.counters["ours_p99_us"] = ours_p99;
    state.counters["inotifywait_p50_us"] = tool_p50;
    state.counters["inotifywait_p99_us"] = tool_p99;
    state.counters["p99_ratio"] = ratio;
    std::printf(
        "write to channel: p50 %.0f us, p99 %.0f us (%zu of %d writes); inotifywait: p50 %.0f us, "
        "p99 %.0f us (%zu); p99 ratio %.2f (target <= 1.5: %s)\n",
        ours_p50, ours_p99, ours_seen, kFiles * kWritesPerFile, tool_p50, tool_p99, tool_seen,
        ratio, ratio <= 1.5 ? "met" : "not met");
    std::error_code ec;
    fs::remove_all(root, ec);
}

void BM_WatchSetup10000Directories(benchmark::State& state) {
    const fs::path root = temp_root("vantorel-watch-setup");
    for (int a = 0; a < 100; ++a)
        for (int b = 0; b < 99; ++b)
            fs::create_directories(root / ("a" + std::to_string(a)) / ("b" + std::to_string(b)));
    // 100 + 100 x 99 = 10,000 directories below the root.
    double ours = 1e18, tool = 1e18;
    size_t watches = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            {
                // The inner block destroys the notifier before inotifywait is started, so the two
                // do not run at the same time.
                const Clock::time_point start = Clock::now();
                auto notifier = discovery::TreeNotifier::create([](discovery::Notice) {});
                if (!notifier || !(*notifier)->add_tree(root.string(), {}).ok()) {
                    state.SkipWithError("notifier failed");
                    return;
                }
                ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count());
                watches = (*notifier)->watch_count();
            }
            // Without -m the tool exits at the first event, but nothing is written here, so it
            // runs until the destructor stops it.
            Inotifywait waiter({"-r", "-e", "modify", root.string()});
            const auto established = waiter.wait_error("Watches established");
            if (!established) {
                state.SkipWithError("inotifywait did not start");
                return;
            }
            tool = std::min(
                tool, std::chrono::duration<double>(*established - waiter.started_at()).count());
        }
    }
    const double ratio = ours / tool;
    state.counters["ours_ms"] = ours * 1e3;
    state.counters["inotifywait_ms"] = tool * 1e3;
    state.counters["ratio"] = ratio;
    std::printf(
        "watch setup of %zu directories: %.1f ms; inotifywait -r: %.1f ms; ratio %.2f (target "
        "<= 1.5: %s)\n",
        watches, ours * 1e3, tool * 1e3, ratio, ratio <= 1.5 ? "met" : "not met");
    std::error_code ec;
    fs::remove_all(root, ec);
}

// Depends on the index alone, so both calls give the same key to the database and to the pipeline.
DatabaseKey bench_key() {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x31 + i * 5);
    return DatabaseKey(b);
}

void BM_SweepOfUnchangedFolder(benchmark::State& state) {
    constexpr int kFiles = 100'000;
    const fs::path data = temp_root("vantorel-sweep-bench");
    // The swept folder is a child of data, so the database and the vector files next to it are not
    // walked.
    const fs::path root = data / "folder";
    // The tree is written in a child, so its 100,000 creations leave this heap as it was.
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = 0; i < kFiles; ++i) {
            const fs::path dir =
                root / ("p" + std::to_string(i % 40)) / ("s" + std::to_string(i % 2000));
            // The first 2,000 files meet every folder, because 40 divides 2,000: file 2005 goes to
            // p5/s5, which file 5 has created.
            if (i < 2000) fs::create_directories(dir);
            std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "content " << i;
        }
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();

    auto db = Database::open(data / "vantorel.db", bench_key());
    if (!db) {
        state.SkipWithError(db.error().message().c_str());
        return;
    }
    (void)db->insert_folder(root.string());
    (void)db->mark_folder_fully_indexed(root.string());
    // The rows below are made from the output of the walker itself, so their sizes and times agree
    // with the disk.
    const auto files =
        scope::FileWalker::walk_with_scope(root, nullptr, nullptr, scope::WalkScope::Picked);
    Status written = db->transaction([&](SqlConnection& conn) -> Status {
        for (const scope::FileInfo& f : files) {
            // f.modified has to hold a value here. indexed_at lies in the year 2999, after the
            // time of every file written above.
            VANTOREL_TRY(conn.execute(
                "INSERT INTO files (path, filename, extension, size_bytes, modified_at, "
                "indexed_at, content_hash, chunk_count) VALUES (?, ?, 'txt', ?, ?, ?, 'h', 1)",
                {f.path, fs::path(f.path).filename().string(), static_cast<int64_t>(f.size),
                 format_rfc3339(*f.modified), "2999-01-01T00:00:00+00:00"}));
        }
        return {};
    });
    if (!written) {
        state.SkipWithError(written.error().message().c_str());
        return;
    }
    TaskRuntime runtime;
    indexer::IndexingPipeline pipeline(
        *db, indexer::ModelSlots(), ml::SharedVectorStore(ml::VectorStore(4), data / "v.bin"),
        ml::SharedVectorStore(ml::VectorStore(2), data / "c.bin"), bench_key(), runtime);
    // Counts how often the sweep asks for work on a file; it is never reset, so one call in any
    // round fails the check at the end.
    std::atomic<uint64_t> calls{0};
    discovery::SweepDeps deps;
    // deps holds plain pointers to pipeline and runtime, so both have to outlive the sweeps.
    deps.pipeline = &pipeline;
    deps.runtime = &runtime;
    deps.reindex = [&](const std::string&, const discovery::BatchModels&) -> Status {
        ++calls;
        return {};
    };
    deps.write_name_only = [&](const scope::FileInfo&, const discovery::BatchModels&) -> Status {
        ++calls;
        return {};
    };
    deps.yield_factor = [] { return 0.0f; };
    deps.gpu_usable = [] { return false; };

    double sweep = 1e18, walk = 1e18, rows = 1e18;
    uint64_t walked = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds(); ++round) {
            {
                // The indexed state alone, which a sweep reads before comparing.
                const Clock::time_point start = Clock::now();
                auto states = db->get_indexed_file_states(root.string());
                rows = std::min(rows, std::chrono::duration<double>(Clock::now() - start).count());
                benchmark::DoNotOptimize(states);
            }
            Clock::time_point start = Clock::now();
            const discovery::SweepSummary s = discovery::sweep_folder(deps, root.string());
            sweep = std::min(sweep, std::chrono::duration<double>(Clock::now() - start).count());
            walked = s.walked;
            start = Clock::now();
            auto listed = scope::FileWalker::walk_with_scope(root, nullptr, nullptr,
                                                             scope::WalkScope::Picked);
            walk = std::min(walk, std::chrono::duration<double>(Clock::now() - start).count());
            benchmark::DoNotOptimize(listed.data());
        }
    }
    // Without this check a sweep that missed files or indexed some again would be timed as if it
    // had skipped them all.
    if (walked != static_cast<uint64_t>(kFiles) || calls.load() != 0)
        state.SkipWithError("the sweep did not skip every file");
    // Both cover the same 100,000 files, so the inverse quotient of times is the quotient of
    // speeds: a walk of 0.7 s and a sweep of 1.0 s give 0.7.
    const double ratio = walk / sweep;
    state.counters["sweep_files_per_s"] = kFiles / sweep;
    state.counters["walk_files_per_s"] = kFiles / walk;
    state.counters["ratio"] = ratio;
    std::printf(
        "sweep of %d unchanged files: %.0f files/s; walker alone: %.0f files/s; ratio %.2f "
        "(target >= 0.7: %s); reading the indexed state alone: %.0f ms\n",
        kFiles, kFiles / sweep, kFiles / walk, ratio, ratio >= 0.7 ? "met" : "not met", rows * 1e3);
    std::error_code ec;
    // The tree, the database and the vector files all lie below data, so one call removes them. A
    // failure is ignored.
    fs::remove_all(data, ec);
}

// A single iteration, since the rounds are looped inside; real time, since much of the work and
// waiting is outside this thread.
BENCHMARK(BM_WriteToChannelLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchSetup10000Directories)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SweepOfUnchangedFolder)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
