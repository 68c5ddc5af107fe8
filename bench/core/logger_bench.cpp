// Logger throughput and caller latency with 8 writer threads, next to the limit measured in
// the same run: one thread formatting and writing the same lines straight to a file, which is
// all the logger's single writer thread can ever do.
//
//   build/release/bench/core/bench_logger
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/logging.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

// A single thread first writes 96,000 lines directly to a file to set the limit, then eight
// threads push the same number through a new logger in each iteration. Every writer times its own
// calls into its own list, and the lists are merged after the threads have ended. The throughput
// clock runs until the logger has been flushed, so it covers the queued lines as well as the
// calls. The reported figures come from the last iteration.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 12000;  // 96,000 lines: below the queue bound, so none drop

// mkdtemp writes the unique name over the X characters in place, so it needs a writable string,
// and that same string is then the path to return.
std::filesystem::path scratch_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// Formatting happens inside the timed loop, as it is part of the work being compared. The file is
// closed by its owner on return, after the time has been taken.
double direct_write_lines_per_second(const std::filesystem::path& dir, int lines) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen((dir / "direct.log").c_str(), "w"),
                                               &std::fclose);
    FILE* f = file.get();
    auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        std::string line =
            Logger::format_line(system_clock()->now(), LogLevel::Info, "app_lib::bench",
                                fmt::format("[bench] line {} of the direct run", i));
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
    }
    // Hands the lines still in the stdio buffer to the system before the clock stops; otherwise
    // the tail of the run would go uncounted.
    std::fflush(f);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return lines / secs;
}

void BM_LoggerEightWriters(benchmark::State& state) {
    auto dir = scratch_dir();
    double limit = direct_write_lines_per_second(dir, kThreads * kLinesPerThread);
    std::vector<double> latencies_ns;
    double lines_per_second = 0;
    uint64_t dropped = 0;
    for (auto _ : state) {
        Logger::Options o;
        o.folder = dir;
        Logger logger(o);
        // Sized before the threads start, so each writer appends to its own element without a lock
        // and the outer vector never moves.
        std::vector<std::vector<double>> per_thread(kThreads);
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is captured by value because the loop changes it while threads start. The
            // references stay valid since all threads are joined in the same scope.
            threads.emplace_back([&, t] {
                auto& lat = per_thread[t];
                lat.reserve(kLinesPerThread);
                for (int i = 0; i < kLinesPerThread; ++i) {
                    // The caller's latency includes formatting the message, which is evaluated as
                    // an argument before log() is entered.
                    auto s = Clock::now();
                    logger.log(LogLevel::Info, "app_lib::bench",
                               fmt::format("[bench] line {} from thread {}", i, t));
                    lat.push_back(
                        std::chrono::duration<double, std::nano>(Clock::now() - s).count());
                }
            });
        }
        for (auto& th : threads) th.join();
        // Comes after the joins, so no writer can add lines behind it.
        logger.flush();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        lines_per_second = kThreads * kLinesPerThread / secs;
        dropped = logger.dropped();
        // Keeps the percentiles to one iteration's 96,000 samples instead of mixing all three.
        latencies_ns.clear();
        for (auto& v : per_thread) latencies_ns.insert(latencies_ns.end(), v.begin(), v.end());
    }
    std::sort(latencies_ns.begin(), latencies_ns.end());
    // Relies on the sort above. The index is rounded down: p = 0.99 over 96,000 samples gives 0.99
    // * 95,999 = 95,039.01, so element 95,039.
    auto pct = [&](double p) {
        return latencies_ns[static_cast<size_t>(p * (latencies_ns.size() - 1))];
    };
    state.counters["lines_per_s"] = lines_per_second;
    state.counters["direct_write_lines_per_s"] = limit;
    state.counters["ratio_to_direct_write"] = lines_per_second / limit;
    state.counters["p50_call_ns"] = pct(0.50);
    state.counters["p99_call_ns"] = pct(0.99);
    state.counters["dropped"] = static_cast<double>(dropped);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_LoggerEightWriters)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
