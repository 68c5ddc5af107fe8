// Sheet windows of a 1,000,000-cell XLSX made at the start (5,000 rows of 200 cells, within
// the text reader's row cap, so both read the whole sheet with the same streaming reader):
//   - the cold first window ÷ extract_xlsx of the same file in the same run: target <= 1.5;
//   - the cold window ÷ a cached one: target >= 50;
//   - the growth of peak memory while the one-value file at IV1048576 is read, for information.
//
//   build/release/bench/previews/bench_sheet_window
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench_common.h"
#include "extract/spreadsheet.h"
#include "extract/workbook_fixtures.h"
#include "spreadsheet/sheet_window_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using Clock = std::chrono::steady_clock;

std::string column_name(int c) {
    std::string s;
    for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

struct Book {
    fs::path dir = bench::scratch_dir();
    fs::path big = dir / "million.xlsx";
    fs::path far = dir / "far.xlsx";
    Book() {
        testing::XlsxBook lone;
        lone.sheets = {{"Far", "<row r=\"1048576\"><c r=\"IV1048576\"><v>1</v></c></row>"}};
        testing::write_xlsx(far, lone);
    }
    // Made when first needed, after the far-corner measurement.
    const fs::path& million() {
        if (fs::exists(big)) return big;
        testing::XlsxBook book;
        std::string rows;
        for (int r = 1; r <= 5000; ++r) {
            rows += "<row r=\"" + std::to_string(r) + "\">";
            for (int c = 0; c < 200; ++c) {
                rows += "<c r=\"" + column_name(c) + std::to_string(r) + "\"><v>" +
                        std::to_string(r * 1000 + c) + ".5</v></c>";
            }
            rows += "</row>";
        }
        book.sheets = {{"Data", std::move(rows)}};
        testing::write_xlsx(big, book);
        return big;
    }
    ~Book() { fs::remove_all(dir); }
};

Book& book() {
    static Book b;
    return b;
}

void BM_SheetWindow(benchmark::State& state) {
    double cold = 1e9, text = 1e9;
    for (auto _ : state) {
        auto start = Clock::now();
        auto content = extract::extract_xlsx(book().million(), {});
        text = std::min(text, bench::seconds_since(start));
        spreadsheet::SheetWindowReader reader;
        start = Clock::now();
        auto w = reader.read_window_blocking(book().million().string(), 0, 0, 600);
        cold = std::min(cold, bench::seconds_since(start));
        if (!w.ok() || !content.ok()) {
            state.SkipWithError("reading the workbook failed");
            return;
        }
    }
    spreadsheet::SheetWindowReader reader;
    (void)reader.read_window_blocking(book().million().string(), 0, 0, 600);
    constexpr int kCached = 200;
    const auto start = Clock::now();
    for (int i = 0; i < kCached; ++i) {
        auto w = reader.read_window_blocking(book().million().string(), 0,
                                             static_cast<uint32_t>(i * 20), 600);
        benchmark::DoNotOptimize(w.ok());
    }
    const double cached = bench::seconds_since(start) / kCached;
    state.counters["cold_ms"] = cold * 1e3;
    state.counters["extract_ms"] = text * 1e3;
    state.counters["cached_ms"] = cached * 1e3;
    std::printf(
        "cold window %.1f ms, extract_xlsx %.1f ms, cold/extract %.3f (target <= 1.5: %s)\n",
        cold * 1e3, text * 1e3, cold / text, cold / text <= 1.5 ? "met" : "not met");
    std::printf("cached window %.3f ms, cold/cached %.0f (target >= 50: %s)\n", cached * 1e3,
                cold / cached, cold / cached >= 50 ? "met" : "not met");
}

void BM_FarCornerPeakMemory(benchmark::State& state) {
    const double before = bench::peak_rss_mib();
    for (auto _ : state) {
        spreadsheet::SheetWindowReader reader;
        auto w = reader.read_window_blocking(book().far.string(), 0, 1048000, 600);
        benchmark::DoNotOptimize(w.ok());
    }
    std::printf("IV1048576 alone: peak memory grew %.1f MiB (now %.1f MiB)\n",
                bench::peak_rss_mib() - before, bench::peak_rss_mib());
}

// The far-corner file first, before the large one raises the peak.
BENCHMARK(BM_FarCornerPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SheetWindow)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
