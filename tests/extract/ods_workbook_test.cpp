/*
 * Builds small OpenDocument spreadsheets in a temporary directory and reads them back through the
 * workbook interface. write_ods wraps table markup in a complete content.xml, the tests open the
 * package either by detection or with the format given, and the cells then come from
 * read_sheet_range or one at a time from open_sheet. The main subject is repetition: a few bytes
 * of markup can stand for millions of cells, so positions must advance over repeats without the
 * cells being stored.
 */
#include <gtest/gtest.h>

#include "extract/workbook.h"
#include "extract/zip_writer.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;

// The markup in tables is pasted in unescaped, so it must be well-formed table elements. It may
// use the office, table and text prefixes, which the root element declares here.
void write_ods(const std::filesystem::path& path, const std::string& tables) {
    testing::ZipWriter()
        .add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true)
        .add("content.xml",
             "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:"
             "office:1.0\" xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
             "<office:spreadsheet>" +
                 tables + "</office:spreadsheet></office:body></office:document-content>")
        .write(path);
}

// Row positions in the first table follow from the repeats: row 0 holds the typed cells, rows 1
// and 2 are one repeated row, the 1,048,000 empty rows cover 3 to 1,048,002, and "last" lands in
// row 1,048,003. The covered cell before it yields no value but takes column 0, which puts "last"
// in column 1.
const char* kTables =
    "<table:table table:name=\"First\"><table:table-column table:number-columns-repeated=\"3\"/>"
    "<table:table-row>"
    "<table:table-cell office:value-type=\"float\" office:value=\"3.5\"><text:p>3,50</text:p>"
    "</table:table-cell>"
    "<table:table-cell><office:annotation><text:p>note</text:p></office:annotation>"
    "<text:p>two<text:s text:c=\"2\"/>spaces</text:p><text:p>second</text:p></table:table-cell>"
    "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-05-06\"/>"
    "<table:table-cell office:value-type=\"time\" office:time-value=\"PT12H30M\"/>"
    "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"true\"/>"
    "<table:table-cell table:number-columns-repeated=\"16000\"/></table:table-row>"
    "<table:table-row table:number-rows-repeated=\"2\">"
    "<table:table-cell table:number-columns-repeated=\"2\" office:value-type=\"string\" "
    "office:string-value=\"r\"/></table:table-row>"
    "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell "
    "table:number-columns-repeated=\"1024\"/></table:table-row>"
    "<table:table-row><table:covered-table-cell/><table:table-cell><text:p>last</text:p>"
    "</table:table-cell></table:table-row></table:table>"
    "<table:table table:name=\"Second\"><table:table-row><table:table-cell "
    "office:value-type=\"float\" office:value=\"1\"/></table:table-row></table:table>";

TEST(OdsWorkbook, ReadsTablesWithRepeatsAndValueTypes) {
    TempDir dir;
    write_ods(dir / "s.ods", kTables);
    auto book = open_workbook_detected(dir / "s.ods");
    ASSERT_TRUE(book.ok()) << book.error().message();
    EXPECT_EQ((*book)->format(), WorkbookFormat::Ods);
    EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"First", "Second"}));
    auto range = read_sheet_range(**book, 0);
    ASSERT_TRUE(range.ok()) << range.error().message();
    struct Want {
        uint32_t row, col;
        CellValue value;
    };
    // Cells are compared by index, so this list is in reading order, row by row. The annotation's
    // "note" is absent from the second cell, text:s with a count of 2 gives two spaces, and two
    // paragraphs are joined by a newline.
    const std::vector<Want> want = {
        {0, 0, 3.5},
        {0, 1, std::string("two  spaces\nsecond")},
        {0, 2, IsoDateTime{"2024-05-06"}},
        {0, 3, IsoDuration{"PT12H30M"}},
        {0, 4, true},
        {1, 0, std::string("r")},
        {1, 1, std::string("r")},
        {2, 0, std::string("r")},
        {2, 1, std::string("r")},
        {1048003, 1, std::string("last")},
    };
    // A fatal check, because the loop below indexes both lists. It also proves that the 16,000
    // repeated empty cells produce no entries.
    ASSERT_EQ(range->cells.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(range->cells[i].row, want[i].row) << i;
        EXPECT_EQ(range->cells[i].col, want[i].col) << i;
        EXPECT_EQ(range->cells[i].value, want[i].value) << i;
    }
    auto second = read_sheet_range(**book, 1);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->cells.size(), 1u);
    EXPECT_EQ(second->cells[0].value, CellValue(1.0));
}

// Expanding this sheet would give billions of cells, so the test passes in reasonable time and
// memory only if next() produces them on demand.
TEST(OdsWorkbook, HugeRepeatsStreamLazily) {
    TempDir dir;
    // 1,000,000 rows of 60,000 copies of one value, and columns past the bound.
    write_ods(dir / "r.ods",
              "<table:table table:name=\"R\"><table:table-row table:number-rows-repeated="
              "\"1000000\"><table:table-cell table:number-columns-repeated=\"60000\" "
              "office:value-type=\"float\" office:value=\"2\"/><table:table-cell "
              "table:number-columns-repeated=\"99999999\"><text:p>x</text:p></table:table-cell>"
              "</table:table-row></table:table>");
    auto book = open_workbook(dir / "r.ods", WorkbookFormat::Ods);
    ASSERT_TRUE(book.ok()) << book.error().message();
    auto reader = (*book)->open_sheet(0);
    ASSERT_TRUE(reader.ok());
    // The second repetition starts after the 60,000 values and the 5,536 "x" cells that still
    // fit below the column bound.
    for (uint32_t i = 0; i < 65'537; ++i) {
        auto cell = (*reader)->next();
        ASSERT_TRUE(cell.ok() && *cell);
        // Indexes 0 to 59,999 are the repeated number, so index 60,000 is the first "x".
        if (i == 60'000) {
            EXPECT_EQ((*cell)->value, CellValue(std::string("x")));
        }
        if (i == 65'536) {
            EXPECT_EQ((*cell)->row, 1u);
            EXPECT_EQ((*cell)->col, 0u);
        }
    }
    // The cap turns an oversized range into an error rather than a shortened result. Here it is
    // reached in the second row, since one row yields 65,536 cells.
    auto capped = read_sheet_range(**book, 0, 100'000);
    ASSERT_FALSE(capped.ok());
    EXPECT_NE(capped.error().message().find("more than 100000 cells"), std::string::npos);
}

// The package is a readable ZIP, so the failure comes from the absent content.xml and is reported
// when opening, before a sheet is requested.
TEST(OdsWorkbook, MissingContentIsAnOpenError) {
    TempDir dir;
    testing::ZipWriter().add("mimetype", "x").write(dir / "e.ods");
    EXPECT_FALSE(open_workbook(dir / "e.ods", WorkbookFormat::Ods).ok());
}

}  // namespace
}  // namespace vantorel::extract
