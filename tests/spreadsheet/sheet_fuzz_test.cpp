// Seeded mutation runs over the sheet preview's text scanners (the delimited-line splitter
// and the layout's attribute, reference, merge and width scanners), and every hand-made
// corrupt workbook in data/corrupt read as a window: each result must be a clean value or a
// clean error. Under the sanitizers this also catches out-of-bounds reads and overflow. The
// run is bounded by time: VANTOREL_FUZZ_SECONDS (default 2), VANTOREL_FUZZ_SEED for replay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "spreadsheet/sheet_window_reader.h"
#include "spreadsheet/text_sheet.h"
#include "spreadsheet/xlsx_layout.h"

namespace vantorel::spreadsheet {
namespace {

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

const char* kSeeds[] = {
    R"("a ""b""",12,,"x,y")",
    R"(<cols><col min="2" max="3" width="20.5"/><col min="+1" max="4294967295" width="1e3"/></cols>)",
    R"(<mergeCell ref="$A$1:c3"/><mergeCell ref="ZZ99:a1"/><mergeCell ref='B2:B2'/>)",
    R"(name="S" sheetId="1" r:id="rId1" id='x' Id="rId2" Target="/xl/a.xml")",
    "AAA1048576",
};

// Tokens worth splicing in: quotes, separators, markers, and numbers at the edges.
const char* kTokens[] = {
    "\"",          "\"\"",   ",",       "\t", "'",     "=",     ":",       "$",     "<col ",
    "<mergeCell ", "<cols>", "</cols>", ">",  " min=", " max=", " width=", " ref=", "4294967295",
    "4294967296",  "+",      "-",       "0",  "nan",   "\xFF",  "\xC3"};

void mutate(std::string& s, std::mt19937_64& rng) {
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    const int rounds = 1 + static_cast<int>(pick(5));
    for (int r = 0; r < rounds; ++r) {
        switch (pick(4)) {
            case 0:
                if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
                break;
            case 1:
                s.insert(pick(s.size() + 1), kTokens[pick(std::size(kTokens))]);
                break;
            case 2:
                if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
                break;
            default:
                s.resize(pick(s.size() + 1));
                break;
        }
    }
}

TEST(SheetFuzz, TextScannersNeverFailUncleanly) {
    const auto seconds = env_number("VANTOREL_FUZZ_SECONDS", 2);
    std::mt19937_64 rng(env_number("VANTOREL_FUZZ_SEED", 20240517));
    const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < stop) {
        std::string s = kSeeds[runs % std::size(kSeeds)];
        mutate(s, rng);
        for (char sep : {',', '\t'}) {
            auto fields = split_delimited_line(s, sep);
            ASSERT_FALSE(fields.empty());
            size_t bytes = 0;
            for (const auto& f : fields) bytes += f.size();
            // Each input byte yields at most one replacement character (three bytes).
            ASSERT_LE(bytes, s.size() * 3);
        }
        (void)attr_value(s, "ref");
        (void)attr_value(s, "r:id");
        if (auto rc = a1_to_rc(s)) {
            ASSERT_LT(rc->first, UINT32_MAX);
        }
        for (const Merge& m : extract_merges(s)) {
            ASSERT_GE(m.rs, 1u);
            ASSERT_GE(m.cs, 1u);
        }
        auto widths = extract_col_widths(s, 12);
        ASSERT_TRUE(widths.empty() || widths.size() == 12u);
        ++runs;
    }
    EXPECT_GT(runs, 0u);
}

TEST(SheetFuzz, CorruptWorkbooksGiveAWindowOrAnError) {
    const std::filesystem::path folder = VANTOREL_TEST_DATA_DIR + "/corrupt";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        SheetWindowReader reader;
        for (uint64_t sheet : {0, 3}) {
            auto w = reader.read_window_blocking(entry.path().string(), sheet, 0, 600);
            if (!w.ok()) {
                EXPECT_FALSE(w.error().message().empty()) << entry.path();
                continue;
            }
            EXPECT_LE(w->rows.size(), 600u);
            EXPECT_GE(w->total_cols, 12u);
            EXPECT_LE(w->total_cols, 256u);
            for (const auto& row : w->rows) EXPECT_EQ(row.size(), w->total_cols);
            EXPECT_TRUE(w->col_widths.empty() || w->col_widths.size() == w->total_cols);
            EXPECT_LE(w->merges.size(), kMaxMerges);
        }
        ++files;
    }
    EXPECT_GE(files, 8u);
}

}  // namespace
}  // namespace vantorel::spreadsheet
