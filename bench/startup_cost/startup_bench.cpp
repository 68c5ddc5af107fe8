// What a process start costs, whole processes measured alternately in the same run:
//  - `vantorel-dev extract FILE` of a one-page PDF against `pdftotext FILE` (poppler-utils),
//    which reads the same file with the same PDF library; the ratio is pdftotext's time over
//    ours, target >= 0.8;
//  - `vantorel-dev` with no arguments (it prints its usage) against `true`, the floor of
//    starting any program, for information.
// Each side runs VANTOREL_BENCH_ROUNDS times (default 15); the best run of each counts, by
// wall clock and by CPU time (user + system). The PDF is a generated A4 page of 40 lines of
// text unless --pdf=FILE names one.
//
//   build/release/bench/startup_cost/bench_startup_cost [--pdf=FILE.pdf]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "pdf_fixtures.h"
#include "process_timing.h"

namespace {

namespace fs = std::filesystem;
using vantorel::bench::BestTime;
using vantorel::bench::time_program;

std::string g_pdf;  // from --pdf=, else generated

int rounds() {
    const char* v = ::getenv("VANTOREL_BENCH_ROUNDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 15;
}

// Runs both programs alternately; false when either fails.
bool race(const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
          BestTime& ours_best, BestTime& theirs_best) {
    // Once each first, so that both find the file and their libraries in the page cache.
    if (!time_program(ours) || !time_program(theirs)) return false;
    for (int round = 0, n = rounds(); round < n; ++round) {
        auto t = time_program(theirs);
        auto o = time_program(ours);
        if (!t || !o) return false;
        theirs_best.add(*t);
        ours_best.add(*o);
    }
    return true;
}

void BM_ExtractOnePagePdf(benchmark::State& state) {
    fs::path dir;
    std::string pdf = g_pdf;
    if (pdf.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "vantorel-startup-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        vantorel::extract::fixtures::Pages page(1);
        for (int l = 1; l <= 40; ++l)
            page[0].push_back("Line " + std::to_string(l) +
                              ": the quarterly report lists invoice INV-2024-" +
                              std::to_string(1000 + l) + " as paid.");
        pdf = (dir / "one-page.pdf").string();
        vantorel::extract::fixtures::write_text_pdf(pdf, page, 11);
    }
    BestTime ours, pdftotext;
    bool ok = true;
    for (auto _ : state)
        ok = race({VANTOREL_DEV_PROGRAM, "extract", pdf}, {"pdftotext", pdf, "-"}, ours, pdftotext);
    if (!dir.empty()) fs::remove_all(dir);
    if (!ok) {
        state.SkipWithError("vantorel-dev extract or pdftotext (poppler-utils) failed");
        return;
    }
    const double wall = pdftotext.wall / ours.wall, cpu = pdftotext.cpu / ours.cpu;
    state.counters["ours_ms"] = ours.wall * 1e3;
    state.counters["pdftotext_ms"] = pdftotext.wall * 1e3;
    state.counters["ratio"] = wall;
    state.counters["ours_cpu_ms"] = ours.cpu * 1e3;
    state.counters["pdftotext_cpu_ms"] = pdftotext.cpu * 1e3;
    state.counters["cpu_ratio"] = cpu;
    std::printf(
        "one-page PDF, whole process: vantorel-dev extract %.1f ms (CPU %.1f ms), pdftotext "
        "%.1f ms (CPU %.1f ms); ratio %.2f, CPU ratio %.2f (target >= 0.8: %s)\n",
        ours.wall * 1e3, ours.cpu * 1e3, pdftotext.wall * 1e3, pdftotext.cpu * 1e3, wall, cpu,
        wall >= 0.8 && cpu >= 0.8 ? "met" : "not met");
}
BENCHMARK(BM_ExtractOnePagePdf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoArguments(benchmark::State& state) {
    BestTime ours, floor;
    bool ok = true;
    // vantorel-dev without arguments prints its usage and exits with 1; --help exits with 0.
    for (auto _ : state) ok = race({VANTOREL_DEV_PROGRAM, "--help"}, {"true"}, ours, floor);
    if (!ok) {
        state.SkipWithError("vantorel-dev --help or true failed");
        return;
    }
    state.counters["ours_ms"] = ours.wall * 1e3;
    state.counters["true_ms"] = floor.wall * 1e3;
    state.counters["ours_cpu_ms"] = ours.cpu * 1e3;
    std::printf("start alone: vantorel-dev --help %.1f ms (CPU %.1f ms), true %.1f ms\n",
                ours.wall * 1e3, ours.cpu * 1e3, floor.wall * 1e3);
}
BENCHMARK(BM_NoArguments)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pdf=", 6) == 0)
            g_pdf = argv[i] + 6;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
