// Reading a 1,000,000-cell XLSX workbook (100,000 rows of 10 cells, half numbers, half shared
// strings) cell by cell, next to the limit measured in the same run:
// inflating the same sheet part without parsing it, which every reader of the file must do.
// Peak memory is the growth of the resident set over the read (the high-water mark is reset
// first), held against the size of the sheet XML that a whole-part reader would keep.
//
// The peak resident memory of one extraction of a DOCX bomb (a small file whose document part
// inflates to 1.5 GB of one letter), extracted and chunked as indexing does in a fresh child
// process, against a fixed limit, next to the entry and text caps.
//
//   build/release/bench/extract_office/bench_extract_office
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "extract/chunker.h"
#include "extract/text_extractor.h"
#include "extract/workbook.h"
#include "extract/zip_archive.h"
#include "extract/zip_writer.h"
#include "support/child_process.h"

namespace {

using namespace vantorel;
using namespace vantorel::extract;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100'000;
constexpr int kCols = 10;
constexpr const char* kSheetPart = "xl/worksheets/sheet1.xml";

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path file;
    uint64_t sheet_bytes = 0;
};

void add_entry(zip_t* z, const char* name, const std::string& data) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    if (src == nullptr || zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8) < 0) std::abort();
}

std::string column_name(int c) {
    return std::string(1, static_cast<char>('A' + c));
}

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        out.dir = tmpl;
        out.file = out.dir / "million.xlsx";
        const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
        const std::string rel =
            "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
        std::string sheet = "<worksheet xmlns=\"" + ns + "\"><sheetData>";
        for (int r = 1; r <= kRows; ++r) {
            std::string row = std::to_string(r);
            sheet += "<row r=\"" + row + "\">";
            for (int c = 0; c < kCols; ++c) {
                std::string ref = column_name(c) + row;
                if (c % 2 == 0) {
                    sheet += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 7 + c) + ".25</v></c>";
                } else {
                    sheet += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string((r + c) % 5000) +
                             "</v></c>";
                }
            }
            sheet += "</row>";
        }
        sheet += "</sheetData></worksheet>";
        out.sheet_bytes = sheet.size();
        std::string sst = "<sst xmlns=\"" + ns + "\">";
        for (int i = 0; i < 5000; ++i) sst += "<si><t>label " + std::to_string(i) + "</t></si>";
        sst += "</sst>";
        int err = 0;
        zip_t* z = zip_open(out.file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (z == nullptr) std::abort();
        std::string book = "<workbook xmlns=\"" + ns + "\" xmlns:r=\"" + rel +
                           "\"><sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                           "</sheets></workbook>";
        std::string rels =
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
            "2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
            rel +
            "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
            "<Relationship Id=\"rId2\" Type=\"" +
            rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
        add_entry(z, "xl/workbook.xml", book);
        add_entry(z, "xl/_rels/workbook.xml.rels", rels);
        add_entry(z, "xl/sharedStrings.xml", sst);
        add_entry(z, kSheetPart, sheet);
        if (zip_close(z) != 0) std::abort();
        return out;
    }();
    return f;
}

// Resident-set figures of this process in bytes, from /proc/self/status.
uint64_t status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
    }
    return 0;
}
void reset_peak_rss() {
    // Hand freed heap (the fixture's strings) back first, so that the read cannot hide in it.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

double inflate_seconds() {
    auto zip = ZipArchive::open(fixture().file);
    if (!zip.ok()) std::abort();
    auto entry = zip->open_entry(kSheetPart);
    if (!entry.ok()) std::abort();
    std::string buf(1 << 16, '\0');
    auto start = Clock::now();
    uint64_t total = 0;
    for (;;) {
        auto n = entry->read(buf.data(), buf.size());
        if (!n.ok()) std::abort();
        if (*n == 0) break;
        total += *n;
    }
    benchmark::DoNotOptimize(total);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_XlsxMillionCells(benchmark::State& state) {
    Fixture& f = fixture();
    double inflate = inflate_seconds();
    uint64_t cells = 0;
    double seconds = 0;
    uint64_t peak_growth = 0;
    for (auto _ : state) {
        reset_peak_rss();
        uint64_t base = status_kb("VmRSS:");
        auto start = Clock::now();
        auto book = open_workbook(f.file, WorkbookFormat::Xlsx);
        if (!book.ok()) {
            state.SkipWithError(book.error().message().c_str());
            return;
        }
        auto reader = (*book)->open_sheet(0);
        if (!reader.ok()) std::abort();
        cells = 0;
        for (;;) {
            auto next = (*reader)->next();
            if (!next.ok() || !*next) break;
            ++cells;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        peak_growth = (status_kb("VmHWM:") - base) * 1024;
    }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["cells_per_s"] = cells / seconds;
    state.counters["inflate_only_s"] = inflate;
    state.counters["ratio_to_inflate"] = inflate / seconds;
    state.counters["peak_rss_growth_mb"] = peak_growth / 1048576.0;
    state.counters["sheet_xml_mb"] = f.sheet_bytes / 1048576.0;
    state.counters["ratio_peak_to_sheet_xml"] =
        static_cast<double>(peak_growth) / static_cast<double>(f.sheet_bytes);
}

BENCHMARK(BM_XlsxMillionCells)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one extraction of a decompression bomb ----------------------------------------------

constexpr uint64_t kBombLetters = 1'500'000'000;
constexpr double kMaxBombPeakMb = 260;
constexpr const char* kExtractChildSwitch = "--extract-in-child";

// The document part is made while the archive is written, never held whole.
std::filesystem::path write_docx_bomb(const std::filesystem::path& dir) {
    const std::filesystem::path file = dir / "bomb.docx";
    vantorel::testing::ZipWriter().add_repeated("word/document.xml", kBombLetters, 'a').write(file);
    return file;
}

// The child side: one extraction and its chunks, then "<peak kB> <text bytes> <chunks>".
int extract_in_child(const char* file) {
    auto content = extract_with_metadata(file);
    if (!content.ok()) {
        std::fprintf(stderr, "%s\n", content.error().message().c_str());
        return 1;
    }
    const ChunkParams params = chunker::default_chunk_params();
    const auto chunks = chunker::chunk(content->text, params.words, params.overlap);
    std::printf("%ld %zu %zu\n", vantorel::bench::peak_resident_kb(), content->text.size(),
                chunks.size());
    return 0;
}

void BM_DocxBombPeakMemory(benchmark::State& state) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path file = write_docx_bomb(dir);
    long peak_kb = 0;
    size_t text_bytes = 0;
    size_t chunks = 0;
    for (auto _ : state) {
        auto out = vantorel::bench::run_and_read(
            {vantorel::bench::self_path(), kExtractChildSwitch, file.string()});
        if (!out || std::sscanf(out->c_str(), "%ld %zu %zu", &peak_kb, &text_bytes, &chunks) != 3) {
            std::filesystem::remove_all(dir);
            state.SkipWithError("the extraction child failed");
            return;
        }
    }
    const double peak_mb = peak_kb / 1024.0;
    state.counters["file_MB"] = std::filesystem::file_size(file) / 1048576.0;
    state.counters["peak_MB"] = peak_mb;
    state.counters["max_peak_MB"] = kMaxBombPeakMb;
    state.counters["text_MB"] = text_bytes / 1048576.0;
    std::printf(
        "DOCX bomb (%.1f MB inflating to %.1f GB): peak resident %.0f MB (max %.0f MB) %s; "
        "entry cap %.0f MiB, text cap %.0f MiB, kept %.1f MiB of text in %zu chunks\n",
        std::filesystem::file_size(file) / 1e6, kBombLetters / 1e9, peak_mb, kMaxBombPeakMb,
        peak_mb <= kMaxBombPeakMb ? "OK" : "ABOVE LIMIT", kMaxZipEntryTextBytes / 1048576.0,
        MAX_EXTRACTED_TEXT_BYTES / 1048576.0, text_bytes / 1048576.0, chunks);
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_DocxBombPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == kExtractChildSwitch) {
        return extract_in_child(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(fixture().dir, ec);
    return 0;
}
