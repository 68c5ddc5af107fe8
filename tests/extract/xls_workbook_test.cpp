/*
 * Builds XLS workbooks byte by byte and checks what the reader and the text extraction make of
 * them. The small helpers each return the bytes of a field or record; workbook_stream joins
 * globals and sheet bodies into one stream, and write_xls wraps that in a compound file. The tests
 * then open the file from disk, either through the workbook interface for typed cells or through
 * extract_xlsx for text and error messages. Sheet bodies are made without knowing their place in
 * the stream, since workbook_stream fills in the offsets afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "extract/cfb_writer.h"
#include "extract/location_marker.h"
#include "extract/spreadsheet.h"
#include "extract/workbook.h"
#include "support/byte_builders.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;

using vantorel::testing::le16;
using vantorel::testing::le32;
// Copies the bytes in the host's order, which matches the file's order on a little-endian machine.
std::string f64(double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);
    return s;
}
// The length field has 16 bits, so a payload must stay under 65536 bytes; longer data has to be
// split over CONTINUE records.
std::string rec(uint16_t type, const std::string& payload) {
    return le16(type) + le16(static_cast<uint16_t>(payload.size())) + payload;
}
// A one-byte-per-character string with a 16-bit count.
std::string narrow(const std::string& s) {
    return le16(static_cast<uint16_t>(s.size())) + '\0' + s;
}
std::string cell(uint16_t row, uint16_t col, uint16_t xf) {
    return le16(row) + le16(col) + le16(xf);
}
std::string bof() {
    return rec(0x0809, le16(0x0600) + le16(0x0010) + std::string(12, '\0'));
}
std::string eof() {
    return rec(0x000A, "");
}
std::string number(uint16_t row, uint16_t col, double v, uint16_t xf = 0) {
    return rec(0x0203, cell(row, col, xf) + f64(v));
}
// The result is always eight bytes: a plain double from f64, or a tagged value from special.
std::string formula(uint16_t row, uint16_t col, const std::string& result) {
    return rec(0x0006, cell(row, col, 0) + result + le16(0) + le32(0) + le16(0));
}
// The two 0xFF bytes at the end mark the result as something other than a number. Kind 0 announces
// text in a record that follows, 1 a boolean and 2 an error, with the value in the third byte.
std::string special(uint8_t kind, uint8_t value) {
    return std::string{char(kind), 0, char(value), 0, 0, 0, '\xFF', '\xFF'};
}

// Globals with formats, cell formats, sheets (offsets patched in) and a shared-string table
// whose second string goes on in a CONTINUE record, switching to two-byte characters.
std::string workbook_stream(const std::vector<std::pair<std::string, std::string>>& sheets,
                            const std::string& extra_globals = "") {
    std::string globals = bof() + extra_globals;
    globals += rec(0x041E, le16(164) + narrow("yyyy-mm-dd"));
    // Cells refer to these by position: xf 0 is a plain number, xf 1 the built-in date format 14,
    // and xf 2 the custom date format 164 declared just above.
    for (uint16_t format : {0, 14, 164}) {
        globals += rec(0x00E0, le16(0) + le16(format) + std::string(16, '\0'));
    }
    std::vector<size_t> offset_at;
    for (const auto& [name, body] : sheets) {
        // The four bytes skipped are the record's type and length, so this is the position of the
        // 32-bit sheet offset inside the globals.
        offset_at.push_back(globals.size() + 4);
        globals += rec(0x0085, le32(0) + le16(0) + char(name.size()) + '\0' + name);
    }
    // The second string claims 10 characters but only ABCDE fits in this record. The other five,
    // FGHI and the euro sign, come from the CONTINUE record.
    std::string sst = le32(2) + le32(2) + narrow("Name") + le16(10) + '\0' + "ABCDE";
    globals += rec(0x00FC, sst);
    std::string wide;
    for (char c : std::string("FGHI")) wide += std::string{c, 0};
    wide += std::string{'\xAC', '\x20'};  // U+20AC
    // A continued string starts again with its own flag byte; 1 switches the rest to two bytes per
    // character.
    globals += rec(0x003C, std::string(1, '\x01') + wide);
    globals += eof();
    std::string stream = globals;
    // A sheet's offset is known only once everything before it is in the stream. Each patch
    // replaces four bytes with four, so the recorded positions stay valid.
    for (size_t i = 0; i < sheets.size(); ++i) {
        std::string pos = le32(static_cast<uint32_t>(stream.size()));
        stream.replace(offset_at[i], 4, pos);
        stream += sheets[i].second;
    }
    return stream;
}

void write_xls(const std::filesystem::path& path, const std::string& stream) {
    testing::write_file(path, testing::CfbWriter().stream("/Workbook", stream).build().bytes);
}

std::string typed_sheet() {
    std::string s = bof();
    s += rec(0x00FD, cell(0, 0, 0) + le32(0));
    s += number(0, 2, 42.0);
    // The low two bits, set to 2, say that the upper 30 bits hold an integer: (7 << 2) | 2 is 30
    // and reads back as 7.
    s += rec(0x027E, cell(1, 0, 0) + le32((7u << 2) | 2u));
    // The second byte tells a boolean (0) from an error code (1), so {1, 0} is true and {7, 1} on
    // the next line is a division by zero.
    s += rec(0x0205, cell(1, 1, 0) + std::string{1, 0});
    s += rec(0x0205, cell(1, 2, 0) + std::string{7, 1});
    s += number(2, 0, 45123.5, 1);
    // One record for several cells: row 3, first column 1, then pairs of xf and value, and the
    // last column 2 at the end. The same integer encoding gives 5 under xf 0 but a date under xf
    // 2.
    s += rec(0x00BD, le16(3) + le16(1) + le16(0) + le32((5u << 2) | 2u) + le16(2) +
                         le32((45000u << 2) | 2u) + le16(2));
    s += rec(0x0204, cell(4, 0, 0) + le16(2) + '\x01' + std::string{'\xE9', 0, 'x', 0});
    s += formula(5, 0, special(0, 0)) + rec(0x0207, narrow("calc"));
    s += formula(5, 1, special(1, 1));
    s += formula(5, 2, special(2, 0x2A));
    s += formula(5, 3, f64(2.5));
    s += rec(0x00FD, cell(6, 0, 0) + le32(1));
    // The reader must skip this nested substream as a whole, or the 99 would turn up at row 9,
    // column 9.
    s += bof() + number(9, 9, 99) + eof();  // an embedded chart's own substream
    s += rec(0x0201, cell(7, 0, 0));        // blank
    return s + eof();
}

TEST(XlsWorkbook, DeliversTypedCells) {
    TempDir dir;
    write_xls(dir / "t.xls", workbook_stream({{"Typed", typed_sheet()}, {"Other", bof() + eof()}}));
    auto opened = open_workbook(dir / "t.xls", WorkbookFormat::Xls);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ((*opened)->sheet_names(), (std::vector<std::string>{"Typed", "Other"}));
    auto range = read_sheet_range(**opened, 0);
    ASSERT_TRUE(range.ok()) << range.error().message();
    struct Want {
        uint32_t row, col;
        CellValue value;
    };
    const std::vector<Want> want = {
        {0, 0, std::string("Name")},
        {0, 2, 42.0},
        {1, 0, int64_t{7}},
        {1, 1, true},
        {1, 2, CellErrorKind::Div0},
        {2, 0, DateTimeSerial{45123.5}},
        {3, 1, int64_t{5}},
        {3, 2, DateTimeSerial{45000}},
        {4, 0, std::string("\xC3\xA9x")},
        {5, 0, std::string("calc")},
        {5, 1, true},
        {5, 2, CellErrorKind::NA},
        {5, 3, 2.5},
        {6, 0, std::string("ABCDEFGHI\xE2\x82\xAC")},
    };
    // The count also proves that the blank cell and the nested substream's number are left out.
    ASSERT_EQ(range->cells.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(range->cells[i].row, want[i].row) << i;
        EXPECT_EQ(range->cells[i].col, want[i].col) << i;
        EXPECT_EQ(range->cells[i].value, want[i].value) << i;
    }
    EXPECT_EQ(range->last_row, 6u);
    EXPECT_EQ(range->last_col, 3u);
}

// Each cell in the long run holds its own row number, so the text shows directly which rows were
// written.
TEST(XlsWorkbook, LegacyTextWritesAtMost5001RowsAndSkipsUnreadableSheets) {
    TempDir dir;
    std::string big = bof();
    for (uint16_t r = 10; r < 10 + 5001; ++r) big += number(r, 1, r);
    big += number(60000, 3, 60000) + number(9, 2, 9.5);  // past the written rows; out of order
    big += eof();
    // The sheet's offset leads to plain text where a BOF record is expected. Only this sheet is
    // dropped, and the one after it keeps its number 3.
    std::string broken = "not a BOF record";
    write_xls(dir / "Big.XLS", workbook_stream({{"Big", big},
                                                {"Broken", broken},
                                                {"Small", bof() + number(0, 0, 1.5) + eof()}}));
    auto got = extract_xlsx(dir / "Big.XLS", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    const std::string& t = got->text;
    // Row 9 is the range's first row: rows 9 to 5009 are written, 5010 and 60000 are not.
    EXPECT_TRUE(t.starts_with(location_marker("sheet", 1) + "\n9.5\n10\n11\n"));
    EXPECT_EQ(t.find("5010"), std::string::npos);
    EXPECT_EQ(t.find("60000"), std::string::npos);
    EXPECT_NE(t.find("\n5009\n... (truncated)\n" + location_marker("sheet", 3) + "\n1.5"),
              std::string::npos);
    EXPECT_EQ(t.find(location_marker("sheet", 2)), std::string::npos);
    // The count includes the sheet that could not be read, and the type is xlsx for this format
    // too.
    EXPECT_EQ(dump_json(*got->metadata),
              R"({"extractor_version":6,"sheet_count":3,"type":"xlsx"})");
}

TEST(XlsWorkbook, OpenFailuresAreClearErrors) {
    TempDir dir;
    // The first case puts an encryption record among otherwise valid globals, the second declares
    // an older version in its BOF, and the third is an empty stream in a valid container.
    const std::pair<std::string, const char*> cases[] = {
        {workbook_stream({{"S", bof() + eof()}}, rec(0x002F, le16(1))), "workbook is encrypted"},
        {rec(0x0809, le16(0x0500) + le16(0x0010)), "unsupported BIFF version"},
        {"", "no BOF record"},
    };
    for (const auto& [stream, why] : cases) {
        write_xls(dir / "bad.xls", stream);
        auto got = extract_xlsx(dir / "bad.xls", {});
        ASSERT_FALSE(got.ok()) << why;
        EXPECT_TRUE(got.error().message().starts_with("Failed to open spreadsheet: "));
        EXPECT_NE(got.error().message().find(why), std::string::npos) << got.error().message();
    }
    // Here even the compound file container is missing, so the failure comes before any record is
    // read.
    testing::write_file(dir / "plain.xls", "just text");
    EXPECT_FALSE(extract_xlsx(dir / "plain.xls", {}).ok());
}

}  // namespace
}  // namespace vantorel::extract
