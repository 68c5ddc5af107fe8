/*
 * Checks how single cell values are printed, then writes small workbooks with write_xlsx and
 * compares the text and metadata from extract_xlsx. The expected text has a marker per readable
 * sheet, numbered from 1 by its place in the workbook, followed by a line for each row with
 * content. Two limits are exercised, 5,000 rows for a sheet and 5,000,000 cells for the whole
 * workbook, and going past either leaves kTruncatedNote. Damage inside one sheet costs only that
 * sheet's text, while a package that cannot be opened is an error.
 */
#include "extract/spreadsheet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "extract/location_marker.h"
#include "extract/workbook_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;
using testing::XlsxBook;

// Each row holds one cell whose value is its row number, so the output shows which rows were read:
// from 3 with count 2 gives "3" and "4". The cells carry no reference, so their column has to
// follow from their order.
std::string numbered_rows(int from, int count) {
    std::string rows;
    for (int r = from; r < from + count; ++r) {
        rows +=
            "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
    }
    return rows;
}

std::string spreadsheet_marker(int sheet) {
    return location_marker("sheet", sheet);
}

TEST(SpreadsheetText, CellTextsByKind) {
    // Whole floats print without a point and small ones without an exponent: 1e6 is "1000000" and
    // 1e-7 is "0.0000001". A date serial keeps its number and is not turned into a calendar date.
    const std::pair<CellValue, std::string> cases[] = {
        {CellValue(int64_t{-12}), "-12"},
        {CellValue(3.5), "3.5"},
        {CellValue(0.1), "0.1"},
        {CellValue(1e6), "1000000"},
        {CellValue(3.0), "3"},
        {CellValue(1e-7), "0.0000001"},
        {CellValue(std::nan("")), "NaN"},
        {CellValue(-INFINITY), "-inf"},
        {CellValue(std::string("text")), "text"},
        {CellValue(true), "true"},
        {CellValue(false), "false"},
        {CellValue(DateTimeSerial{45123.5}), "45123.5"},
        {CellValue(IsoDateTime{"2024-01-02"}), "2024-01-02"},
        {CellValue(CellErrorKind::Div0), "#ERR:Div0"},
        {CellValue(CellErrorKind::GettingData), "#ERR:GettingData"},
        {CellValue(), ""},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(cell_text(value), text);
}

TEST(SpreadsheetText, RowsJoinNonEmptyCellsUnderSheetMarkers) {
    TempDir dir;
    XlsxBook book;
    book.shared_strings = {"Name"};
    book.styles = "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs>";
    book.sheets = {
        {"A",
         "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"/><c r=\"C1\"><v>42</v></c></row>"
         "<row r=\"2\"><c r=\"A2\" t=\"b\"><v>1</v></c><c r=\"B2\" t=\"e\"><v>#DIV/0!</v></c>"
         "<c r=\"C2\" s=\"1\"><v>45123.5</v></c></row><row r=\"3\"><c r=\"A3\"/></row>"},
        {"Empty", ""},
    };
    testing::write_xlsx(dir / "w.xlsx", book);
    auto got = extract_xlsx(dir / "w.xlsx", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The empty B1 leaves no gap between separators, and row 3, with only an empty cell, gives no
    // line. C2 has a style of its own but still prints its stored number. The sheet without rows
    // keeps its marker.
    EXPECT_EQ(got->text, spreadsheet_marker(1) + "\nName | 42\ntrue | #ERR:Div0 | 45123.5\n" +
                             spreadsheet_marker(2));
    EXPECT_EQ(dump_json(*got->metadata),
              R"({"extractor_version":6,"sheet_count":2,"type":"xlsx"})");
}

TEST(SpreadsheetText, RowLimitPerSheet) {
    // 5,000 rows fit exactly and leave no note; with 5,001 the note stands in place of the last
    // row. In both cases the next sheet is read, so the limit starts afresh for each sheet.
    for (int rows : {5000, 5001}) {
        TempDir dir;
        XlsxBook book;
        book.sheets = {{"Big", numbered_rows(1, rows)}, {"Next", numbered_rows(1, 1)}};
        testing::write_xlsx(dir / "r.xlsx", book);
        auto got = extract_xlsx(dir / "r.xlsx", {});
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::string tail = "\n4999\n5000\n";
        if (rows == 5001) tail += std::string(kTruncatedNote) + "\n";
        tail += spreadsheet_marker(2) + "\n1";
        EXPECT_TRUE(got->text.ends_with(tail))
            << rows << ": ..." << got->text.substr(got->text.size() - 60);
        EXPECT_EQ(got->text.find("5001"), std::string::npos);
    }
}

TEST(SpreadsheetText, UnreadableSheetKeepsItsNumber) {
    TempDir dir;
    XlsxBook book;
    book.sheets = {{"One", numbered_rows(1, 1)}, {"Gone", ""}, {"Three", numbered_rows(3, 1)}};
    book.omit_sheet_part = true;
    testing::write_xlsx(dir / "g.xlsx", book);
    auto got = extract_xlsx(dir / "g.xlsx", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The sheet without its part gives neither marker nor text, yet the third keeps number 3 and
    // sheet_count still includes the lost one.
    EXPECT_EQ(got->text, spreadsheet_marker(1) + "\n1\n" + spreadsheet_marker(3) + "\n3");
    EXPECT_EQ(got->metadata->at("sheet_count"), 3);
}

TEST(SpreadsheetText, ReadErrorEndsOnlyThatSheet) {
    TempDir dir;
    XlsxBook book;
    // The reference "?" cannot be parsed. Rows 1 and 2, read before it, are kept; row 4 is lost
    // although it is well formed, and no note marks the cut.
    book.sheets = {{"Bad", numbered_rows(1, 2) + "<row r=\"3\"><c r=\"?\"><v>1</v></c></row>" +
                               numbered_rows(4, 1)},
                   {"Good", numbered_rows(7, 1)}};
    testing::write_xlsx(dir / "e.xlsx", book);
    auto got = extract_xlsx(dir / "e.xlsx", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text, spreadsheet_marker(1) + "\n1\n2\n" + spreadsheet_marker(2) + "\n7");
}

TEST(SpreadsheetText, OpenErrorsByPath) {
    TempDir dir;
    XlsxBook book;
    book.sheets = {{"S", numbered_rows(1, 1)}};
    // The content is the same kind of package that opens under .xlsx, so the extension alone leads
    // to this error and its different prefix.
    testing::write_xlsx(dir / "report.xls", book);  // an XLSX package under a legacy name
    auto legacy = extract_xlsx(dir / "report.xls", {});
    ASSERT_FALSE(legacy.ok());
    EXPECT_TRUE(legacy.error().message().starts_with("Failed to open spreadsheet: "))
        << legacy.error().message();

    testing::write_file(dir / "junk.xlsx", "not a workbook");
    auto junk = extract_xlsx(dir / "junk.xlsx", {});
    ASSERT_FALSE(junk.ok());
    EXPECT_TRUE(junk.error().message().starts_with("open xlsx: ")) << junk.error().message();
}

TEST(SpreadsheetText, CellLimitStopsTheWholeWorkbook) {
    TempDir dir;
    // 4,000 rows of 1,000 empty cells, then a second sheet where the count passes 5,000,000;
    // a third sheet is never reached.
    std::string empty_row;
    for (int c = 0; c < 1000; ++c) empty_row += "<c/>";
    std::string first;
    // Empty cells count towards the limit though they give no text: this sheet uses up 4,000 *
    // 1,000 = 4,000,000.
    for (int r = 1; r <= 4000; ++r)
        first += "<row r=\"" + std::to_string(r) + "\">" + empty_row + "</row>";
    std::string second = "<row r=\"1\"><c><v>7</v></c></row>";
    // Row 1 adds 1 cell and each later row 1,000, so the count reaches 5,000,001 in row 1001, well
    // before row 1100.
    for (int r = 2; r <= 1100; ++r)
        second += "<row r=\"" + std::to_string(r) + "\">" + empty_row + "</row>";
    XlsxBook book;
    book.sheets = {{"Blank", first}, {"Full", second}, {"Never", numbered_rows(1, 1)}};
    testing::write_xlsx(dir / "c.xlsx", book);
    auto got = extract_xlsx(dir / "c.xlsx", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The text found before the stop is kept and the note ends the output. The third sheet has no
    // marker, but sheet_count still says 3.
    EXPECT_EQ(got->text, spreadsheet_marker(1) + "\n" + spreadsheet_marker(2) + "\n7\n" +
                             std::string(kTruncatedNote));
    EXPECT_EQ(got->metadata->at("sheet_count"), 3);
}

}  // namespace
}  // namespace vantorel::extract
