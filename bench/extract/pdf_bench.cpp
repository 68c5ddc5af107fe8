// PDF text extraction and OCR, each next to a limit measured in the same run:
//   - pages per second of extract_pdf against `pdftotext` (poppler-utils, a whole process) on
//     the same generated 40-page document, the best of five alternate runs each; target >= 1.0;
//   - OCR seconds per scanned A4 page at the rendering resolution (144 dpi), against the time a
//     page may take for the 50 recognised pages to fit the 60-second extraction limit.
//
//   build/release/bench/extract/bench_extract_pdf
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "extract/ocr.h"
#include "extract/pdf.h"
#include "pdf_fixtures.h"
#include "process_timing.h"

namespace {

using namespace vantorel::extract;
using Clock = std::chrono::steady_clock;

std::filesystem::path scratch_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

fixtures::Pages text_pages(int pages, int lines) {
    fixtures::Pages out;
    for (int p = 0; p < pages; ++p) {
        std::vector<std::string> page;
        for (int l = 0; l < lines; ++l) {
            page.push_back("Line " + std::to_string(l + 1) + " of page " + std::to_string(p + 1) +
                           ": invoice INV-2024-" + std::to_string(1000 + l) +
                           " was paid on time, thank you.");
        }
        out.push_back(std::move(page));
    }
    return out;
}

void BM_PdfPagesPerSecond(benchmark::State& state) {
    const auto dir = scratch_dir();
    constexpr int kPages = 40;
    const auto pdf = dir / "doc.pdf";
    fixtures::write_text_pdf(pdf, text_pages(kPages, 40), 11);

    // Alternately, the best of each: pdftotext as a whole process, ours in this one.
    vantorel::bench::BestTime pdftotext;
    double ours_s = 1e9;
    bool ran = true;
    for (auto _ : state) {
        auto theirs = vantorel::bench::time_program({"pdftotext", pdf.string(), "-"});
        if (!theirs) ran = false;
        if (theirs) pdftotext.add(*theirs);
        auto start = Clock::now();
        auto r = extract_pdf(pdf, {});
        ours_s = std::min(ours_s, seconds_since(start));
        benchmark::DoNotOptimize(r.ok());
    }
    std::filesystem::remove_all(dir);
    if (!ran) {
        state.SkipWithError("pdftotext (poppler-utils) is not installed or failed");
        return;
    }
    const double reference_s = pdftotext.wall;
    state.counters["pages_s"] = kPages / ours_s;
    state.counters["pdftotext_pages_s"] = kPages / reference_s;
    state.counters["ratio"] = reference_s / ours_s;
    std::printf("PDF text: %.1f pages/s, pdftotext %.1f pages/s, ratio %.3f (target >= 1.0: %s)\n",
                kPages / ours_s, kPages / reference_s, reference_s / ours_s,
                reference_s / ours_s >= 1.0 ? "met" : "not met");
}
BENCHMARK(BM_PdfPagesPerSecond)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_OcrSecondsPerA4Page(benchmark::State& state) {
    const auto dir = scratch_dir();
    const int pages = static_cast<int>(state.range(0));
    fixtures::write_scanned_pdf(dir / "scan.pdf", text_pages(pages, 30), 11);
    double per_page = 0;
    for (auto _ : state) {
        ExtractOptions options;
        options.ocr_budget = std::chrono::minutes(10);
        auto start = Clock::now();
        auto r = ocr::ocr_pdf_with_positions(dir / "scan.pdf", options);
        per_page = seconds_since(start) / pages;
        benchmark::DoNotOptimize(r.ok());
    }
    std::filesystem::remove_all(dir);
    const double allowed = 60.0 / ocr::kMaxOcrPages;
    state.counters["s_per_page"] = per_page;
    state.counters["ratio"] = allowed / per_page;
    std::printf(
        "OCR: %.2f s per A4 page at %.0f dpi (%d pages in parallel), allowed %.2f s, "
        "ratio %.3f\n",
        per_page, ocr::kRenderDpi, pages, allowed, allowed / per_page);
}
BENCHMARK(BM_OcrSecondsPerA4Page)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
