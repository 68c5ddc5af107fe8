// Chunker throughput and extraction of a 50 MB text file, each next to a limit measured in the
// same run on the same bytes:
//   - chunker MB/s against one pass that only classifies every character as whitespace or not
//     (the least work any word splitter must do);
//   - the 50 MB extraction against reading the same file into memory, with the peak resident
//     memory the extraction added.
//
//   build/release/bench/extract/bench_extract_text
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract/chunker.h"
#include "extract/input_file.h"
#include "extract/location_marker.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"
#include "support/child_process.h"

namespace {

using namespace vantorel::extract;
using Clock = std::chrono::steady_clock;

// Prose-like text with paragraphs and a page marker every ~500 words.
std::string sample_text(size_t bytes) {
    static const char* words[] = {"search", "local",     "private",     "index",  "the",
                                  "of",     "files",     "caf\xC3\xA9", "report", "2024",
                                  "and",    "quarterly", "notes"};
    std::string s;
    s.reserve(bytes + 64);
    size_t n = 0;
    int page = 1;
    while (s.size() < bytes) {
        s += words[(n * 7 + n / 13) % 13];
        ++n;
        if (n % 500 == 0) {
            s += " " + location_marker(marker_kind::kPage, ++page) + " ";
        } else if (n % 61 == 0) {
            s += "\n\n";
        } else if (n % 17 == 0) {
            s += "\n";
        } else {
            s += " ";
        }
    }
    return s;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ChunkerThroughput(benchmark::State& state) {
    const std::string text = sample_text(8 << 20);
    // The limit: one UTF-8 decode and whitespace test per character.
    auto t0 = Clock::now();
    size_t spaces = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        i += decode_utf8_at(text, i, c);
        spaces += is_white_space(c);
    }
    benchmark::DoNotOptimize(spaces);
    const double limit_mb_s = text.size() / 1e6 / seconds_since(t0);

    double mb_s = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto chunks = chunker::chunk(text, 96, 10, true);
        benchmark::DoNotOptimize(chunks.data());
        mb_s = text.size() / 1e6 / seconds_since(start);
    }
    state.counters["chunker_MB_s"] = mb_s;
    state.counters["scan_limit_MB_s"] = limit_mb_s;
    state.counters["ratio"] = mb_s / limit_mb_s;
    std::printf("chunker: %.1f MB/s, character scan %.1f MB/s, ratio %.3f\n", mb_s, limit_mb_s,
                mb_s / limit_mb_s);
}
BENCHMARK(BM_ChunkerThroughput)->Iterations(3)->Unit(benchmark::kMillisecond);

// The peak resident memory of a forked child (in kB) that runs one extraction when given a file.
long child_peak_kb(const std::filesystem::path* file) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (file) {
            auto content = extract_with_metadata(*file);
            benchmark::DoNotOptimize(content.ok());
        }
        const long added = vantorel::bench::peak_resident_kb();
        [[maybe_unused]] auto n = ::write(fds[1], &added, sizeof added);
        ::_exit(0);
    }
    ::close(fds[1]);
    long added = -1;
    if (pid > 0) {
        [[maybe_unused]] auto n = ::read(fds[0], &added, sizeof added);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    return added;
}

// The peak of a child that extracts, less the peak of one that does nothing.
long extraction_peak_kb(const std::filesystem::path& file) {
    return child_peak_kb(&file) - child_peak_kb(nullptr);
}

void BM_Extract50MBText(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    const std::filesystem::path dir(tmpl);
    const std::filesystem::path file = dir / "big.log";
    {
        // Long lines, so that the byte cap and not the line limit decides.
        std::string text = sample_text(52 << 20);
        for (char& c : text) {
            if (c == '\n') c = ' ';
        }
        // A line break about every MiB, always in place of a space (valid UTF-8 stays valid).
        for (size_t i = text.find(' ', 1 << 20); i != std::string::npos;
             i = text.find(' ', i + (1 << 20))) {
            text[i] = '\n';
        }
        std::ofstream(file, std::ios::binary) << text;
    }
    auto t0 = Clock::now();
    auto raw = read_file_limited(file, 1u << 30);
    const double read_s = seconds_since(t0);
    const size_t raw_size = raw.ok() ? raw->size() : 0;
    raw = std::string();

    double extract_s = 0;
    long added_kb = 0;
    size_t kept = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto content = extract_with_metadata(file);
        extract_s = seconds_since(start);
        kept = content.ok() ? content->text.size() : 0;
        benchmark::DoNotOptimize(kept);
    }
    added_kb = extraction_peak_kb(file);
    std::filesystem::remove_all(dir);
    state.counters["extract_MB_s"] = raw_size / 1e6 / extract_s;
    state.counters["read_limit_MB_s"] = raw_size / 1e6 / read_s;
    state.counters["ratio"] = read_s / extract_s;
    state.counters["peak_added_MB"] = added_kb / 1024.0;
    std::printf(
        "50 MB text: extraction %.1f MB/s, plain read %.1f MB/s, ratio %.3f; kept %zu bytes; "
        "peak resident memory added %.1f MB (text cap %.1f MB)\n",
        raw_size / 1e6 / extract_s, raw_size / 1e6 / read_s, read_s / extract_s, kept,
        added_kb / 1024.0, MAX_EXTRACTED_TEXT_BYTES / 1048576.0);
}
BENCHMARK(BM_Extract50MBText)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
