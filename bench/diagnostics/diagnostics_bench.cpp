// Log redaction against the compression that follows it in every bug report, on the same
// text in the same run: redact_line's throughput over 60 MB of this project's log line shapes
// divided by zlib's at level 6 (target at least 1.0, so redaction never is the slower half
// of building a bundle), and lines built against the path look-ahead (a path start in every
// other word, long runs of spaces, words without extensions) divided by the normal mix
// (target at least 0.3).
//
//   build/release/bench/diagnostics/bench_diagnostics
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/bundle.h"
#include "diagnostics/redaction.h"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

constexpr size_t kCorpusBytes = 60u << 20;

const diagnostics::RedactionNames& bench_names() {
    static const auto names = diagnostics::RedactionNames::from("benchuser", "Bench Person");
    return names;
}

// Lines in the shapes the application writes: a timestamp, the level, the target, then a
// search with its query, an indexed path with spaces, a warning with a URL or a reply body,
// a count line.
std::vector<std::string> normal_lines(size_t bytes) {
    std::mt19937 rng(7);
    const char* words[] = {"budget", "report", "tax", "notes", "meeting", "plan", "photo", "2023"};
    auto word = [&] { return std::string(words[rng() % 8]); };
    std::vector<std::string> lines;
    size_t total = 0;
    for (size_t i = 0; total < bytes; ++i) {
        std::string line = "2025-03-01T10:11:12." + std::to_string(100000 + i % 900000) + "Z ";
        switch (i % 6) {
            case 0:
                line += " INFO app_lib::commands::search: search q\u00ab" + word() + " " + word() +
                        "\u00bb mode=hybrid lock_ms=0 search_ms=12 rerank_ms=0 total_ms=13 "
                        "results=20 cancelled=false";
                break;
            case 1:
                line += " INFO app_lib::indexer: indexed /home/benchuser/Documents/" + word() +
                        " " + word() + " " + word() + ".pdf in 41 ms (12 chunks)";
                break;
            case 2:
                line += " WARN app_lib::extract: failed C:\\Users\\benchuser\\" + word() +
                        ".docx: bad zip; retry 2/3";
                break;
            case 3:
                line +=
                    " WARN app_lib::diagnostics: bug report rejected: 429 Too Many Requests "
                    "{\"error\":\"rate_limited\",\"status_token\":\"abc123\"}";
                break;
            case 4:
                line += " INFO app_lib::ml: fetched https://hub.example.com/models/" + word() +
                        "/resolve/main/config.json (612 bytes)";
                break;
            default:
                line += " INFO app_lib::sched: [governor] level=2 cpu=43% files=" +
                        std::to_string(i % 5000) + " chunks=" + std::to_string(i % 90000);
        }
        total += line.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

// Lines that make every path start measure its words and look ahead as far as it may.
std::vector<std::string> look_ahead_lines(size_t bytes) {
    std::vector<std::string> lines;
    size_t total = 0;
    for (size_t i = 0; total < bytes; ++i) {
        std::string line;
        if (i % 2 == 0) {
            for (int k = 0; k < 40; ++k) line += " /ab /tmp/x y z w v //q ~/a";
        } else {
            line = "/home/benchuser/a" + std::string(200, ' ') + "b c d e f";
            for (int k = 0; k < 20; ++k) line += " (/srv/a b c d e f) C:/x y z w";
        }
        total += line.size() + 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

// MB/s of redact_line over the lines, and the text the lines join into.
double redact_mb_per_s(const std::vector<std::string>& lines, size_t& out_bytes) {
    size_t bytes = 0;
    out_bytes = 0;
    const auto start = Clock::now();
    for (const std::string& l : lines) {
        std::string r = diagnostics::redact_line(l, bench_names());
        benchmark::DoNotOptimize(r.data());
        bytes += l.size() + 1;
        out_bytes += r.size();
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) / 1e6 / secs;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) {
        text += l;
        text += '\n';
    }
    return text;
}

void BM_RedactAgainstZlib(benchmark::State& state) {
    const std::vector<std::string> lines = normal_lines(kCorpusBytes);
    const std::string text = joined(lines);
    double redact = 0, zlib = 0;
    for (auto _ : state) {
        size_t out = 0;
        redact = redact_mb_per_s(lines, out);
        const auto start = Clock::now();
        auto gz = diagnostics::gzip_compress(text);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!gz.ok()) state.SkipWithError(gz.error().message().c_str());
        zlib = static_cast<double>(text.size()) / 1e6 / secs;
        state.counters["redacted_bytes"] = static_cast<double>(out);
    }
    state.counters["redact_MB_per_s"] = redact;
    state.counters["zlib6_MB_per_s"] = zlib;
    state.counters["ratio_to_zlib6"] = redact / zlib;
    state.counters["target"] = 1.0;
}

void BM_LookAheadAgainstNormalMix(benchmark::State& state) {
    const std::vector<std::string> normal = normal_lines(kCorpusBytes / 4);
    const std::vector<std::string> hostile = look_ahead_lines(kCorpusBytes / 4);
    double normal_rate = 0, hostile_rate = 0;
    for (auto _ : state) {
        size_t out = 0;
        normal_rate = redact_mb_per_s(normal, out);
        hostile_rate = redact_mb_per_s(hostile, out);
    }
    state.counters["normal_MB_per_s"] = normal_rate;
    state.counters["look_ahead_MB_per_s"] = hostile_rate;
    state.counters["ratio_to_normal"] = hostile_rate / normal_rate;
    state.counters["target"] = 0.3;
}

BENCHMARK(BM_RedactAgainstZlib)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LookAheadAgainstNormalMix)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
