// What the audit and the automatic reports cost, each against a baseline in the same run:
//   - a fixed multi-threaded CPU workload (every query of the search corpus looked up as a
//     lower-cased keyword in every chunk, the chunks split over all cores) with the audit's
//     sampler and jitter probe running at their intervals, divided by the same workload
//     without them; passes alternate, in swapped order every other pair. Target at most 1.02.
//   - collect_error_lines over 3 x 20 MB of log lines in the application's format (one in
//     fifty an error line) against a memchr line count of the same text, as throughput:
//     count time / collect time. Target at least 0.2.
//
//   VANTOREL_SEARCH_CORPUS=/tmp/corpus
//   build/release/bench/diagnostics_audit/bench_diagnostics_audit
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/time_format.h"
#include "diagnostics/audit_sampler.h"
#include "diagnostics/auto_report.h"
#include "search/search_corpus.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr double kMaxOverhead = 1.02;
constexpr double kMinCollectRatio = 0.2;
constexpr int kPassPairs = 6;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Workload {
    std::vector<std::string> chunks;  // lower-cased
    std::vector<std::string> queries;
};

// One pass: every query against every chunk, the chunks split over all cores.
double keyword_pass(const Workload& w) {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    std::atomic<uint64_t> hits{0};
    const auto started = Clock::now();
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                uint64_t found = 0;
                for (size_t i = t; i < w.chunks.size(); i += threads)
                    for (const std::string& q : w.queries)
                        found += w.chunks[i].find(q) != std::string::npos;
                hits += found;
            });
    }
    benchmark::DoNotOptimize(hits.load());
    return std::chrono::duration<double>(Clock::now() - started).count();
}

void BM_AuditWorkersBesideKeywordScan(benchmark::State& state) {
    const char* folder = std::getenv("VANTOREL_SEARCH_CORPUS");
    if (folder == nullptr) {
        state.SkipWithError(
            "VANTOREL_SEARCH_CORPUS is not set (make one with "
            "tools/fixtures/make_search_corpus.py)");
        return;
    }
    std::string error;
    auto corpus = bench::load_corpus(folder, error);
    if (!corpus || corpus->chunks.empty()) {
        state.SkipWithError(error.empty() ? "the corpus holds no chunks" : error.c_str());
        return;
    }
    Workload w;
    for (const ChunkRecord& c : corpus->chunks) w.chunks.push_back(lower_ascii(c.text));
    std::ifstream queries(std::string(folder) + "/queries.txt");
    for (std::string q; std::getline(queries, q);)
        for (size_t pos = 0; pos < q.size();) {
            const size_t sp = std::min(q.find(' ', pos), q.size());
            if (sp - pos >= 4) w.queries.push_back(lower_ascii(q.substr(pos, sp - pos)));
            pos = sp + 1;
        }
    if (w.queries.empty()) w.queries = {"report", "image", "config", "test", "data"};
    // Enough queries for a pass of about two seconds, so several samples fall in each.
    const double one = keyword_pass(w);
    const size_t copies = std::max<size_t>(1, static_cast<size_t>(2.0 / std::max(one, 1e-3)));
    const std::vector<std::string> base = w.queries;
    for (size_t i = 1; i < copies; ++i) w.queries.insert(w.queries.end(), base.begin(), base.end());

    std::vector<double> without, with;
    size_t samples = 0, ticks = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < kPassPairs; ++pair) {
            // The order swaps every pair, so a pass that gains from following the other does
            // so on both sides.
            if (pair % 2 == 0) without.push_back(keyword_pass(w));
            diagnostics::PhaseState phase("indexing");
            auto workers = diagnostics::AuditWorkers::start(phase, Clock::now(),
                                                            static_cast<uint32_t>(::getpid()), {});
            if (!workers.ok()) {
                state.SkipWithError(workers.error().message().c_str());
                return;
            }
            with.push_back(keyword_pass(w));
            (*workers)->stop();
            samples += (*workers)->samples().size();
            ticks += (*workers)->ticks().size();
            if (pair % 2 == 1) without.push_back(keyword_pass(w));
        }
    }
    const double ratio = median(with) / median(without);
    state.counters["without_s"] = median(without);
    state.counters["with_s"] = median(with);
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["overhead_ratio"] = ratio;
    state.counters["target"] = kMaxOverhead;
    std::printf("audit workers: %.4f x the workload alone (target <= %.2f) %s\n", ratio,
                kMaxOverhead, ratio <= kMaxOverhead ? "ok" : "OVER");
}

// 20 MB of lines in the log format: one in fifty an error, the others info and warn lines.
std::string log_text(size_t bytes, uint64_t base_secs) {
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i) {
        const std::string stamp =
            format_rfc3339(TimePoint(std::chrono::seconds(base_secs + i / 10))).substr(0, 19) +
            ".123456Z";
        if (i % 50 == 0) {
            text += stamp + " ERROR app_lib::indexer: extract failed for /home/user/Documents/" +
                    "report " + std::to_string(i) + ".pdf: bad xref table\n";
        } else if (i % 3 == 0) {
            text += stamp + "  WARN app_lib::extract: slow page 12 in 840 ms (ERROR count 0)\n";
        } else {
            text += stamp +
                    "  INFO app_lib::commands::search: search q\u00abbudget report\u00bb "
                    "mode=hybrid lock_ms=0 search_ms=12 results=20\n";
        }
    }
    return text;
}

void BM_CollectErrorLinesAgainstLineCount(benchmark::State& state) {
    const uint64_t base = 1800000000;
    std::string text;
    for (int day = 0; day < 3; ++day) text += log_text(20u << 20, base + day * 86400) + "\n";
    const auto names = diagnostics::RedactionNames::from("benchuser", "Bench Person");
    std::vector<double> collect, count;
    uint64_t errors = 0;
    for (auto _ : state) {
        for (int pass = 0; pass < 3; ++pass) {
            auto t0 = Clock::now();
            size_t lines = 0;
            for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(
                                                   p, '\n', text.data() + text.size() - p)));
                 ++p)
                ++lines;
            benchmark::DoNotOptimize(lines);
            count.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            t0 = Clock::now();
            const auto got = diagnostics::collect_error_lines(text, base + 3600, names);
            collect.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            errors = got.count;
        }
    }
    const double ratio = median(count) / median(collect);
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["error_lines"] = static_cast<double>(errors);
    state.counters["count_s"] = median(count);
    state.counters["collect_s"] = median(collect);
    state.counters["ratio_to_line_count"] = ratio;
    state.counters["target"] = kMinCollectRatio;
    std::printf("collect_error_lines: %.3f x a memchr line count (target >= %.1f) %s\n", ratio,
                kMinCollectRatio, ratio >= kMinCollectRatio ? "ok" : "UNDER");
}

}  // namespace

BENCHMARK(BM_AuditWorkersBesideKeywordScan)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CollectErrorLinesAgainstLineCount)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
