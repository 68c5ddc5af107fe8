/*
 * Checks the XLSX reader, the sorted sheet range, format detection and the shared string table.
 * Valid sheets and bad cells go through write_xlsx, while tests that need unusual packages, such
 * as prefixed elements or broken XML, put the parts together with ZipWriter. Most reading goes
 * through read_cells, which collects cells until the sheet ends or fails. Positions in the
 * expected values are zero-based, so A1 in the XML is row 0, column 0.
 */
#include <gtest/gtest.h>

#include "extract/workbook.h"
#include "extract/workbook_fixtures.h"
#include "extract/workbook_parts.h"
#include "extract/zip_writer.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;
using testing::XlsxBook;

// Both members can be filled at once: an error does not discard the cells that came before it.
struct ReadCells {
    std::vector<SheetCell> cells;
    std::optional<Error> error;
};

// A sheet that cannot be opened and one that fails midway both end up in error; only the second
// can come with cells.
ReadCells read_cells(Workbook& book, size_t sheet) {
    ReadCells out;
    auto reader = book.open_sheet(sheet);
    if (!reader.ok()) {
        out.error = reader.error();
        return out;
    }
    for (;;) {
        auto next = (*reader)->next();
        if (!next.ok()) {
            out.error = next.error();
            return out;
        }
        if (!*next) return out;
        out.cells.push_back(**next);
    }
}

// A cell's style index counts the entries of cellXfs alone. The entry in cellStyleXfs is there to
// catch a reader that counts it too: style 0 would then become a date and every later style would
// shift by one. Indexes 1, 2 and 4 are dates or durations, while 3 only has the word days in
// quotes.
const char* kStyles =
    "<numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/>"
    "<numFmt numFmtId=\"165\" formatCode=\"0.00&quot;days&quot;\"/>"
    "<numFmt numFmtId=\"166\" formatCode=\"[h]:mm\"/></numFmts>"
    "<cellStyleXfs><xf numFmtId=\"14\"/></cellStyleXfs>"
    "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/>"
    "<xf numFmtId=\"165\"/><xf numFmtId=\"166\"/></cellXfs>";

TEST(XlsxWorkbook, DeliversTypedCellsAtTheirPositions) {
    TempDir dir;
    XlsxBook book;
    book.shared_strings = {"Name", "Second"};
    book.styles = kStyles;
    // The last row and its cells carry no references, so they take the next free place: the row
    // after 3, with columns counted from A. Its inline text is joined from the two runs, In and
    // line, and leaves out the phonetic x.
    book.sheets = {
        {"Data",
         "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\"><v>42</v></c>"
         "<c r=\"D1\" t=\"b\"><v>1</v></c><c r=\"E1\" t=\"e\"><v>#DIV/0!</v></c>"
         "<c r=\"F1\" t=\"e\"><v>#SPILL!</v></c></row>"
         "<row r=\"3\"><c r=\"A3\" s=\"1\"><v>45123.5</v></c><c r=\"B3\" s=\"2\"><v>45000</v></c>"
         "<c r=\"C3\" s=\"3\"><v>2.5</v></c><c r=\"D3\" s=\"4\"><v>1.25</v></c>"
         "<c r=\"E3\" s=\"9\"><v>7</v></c></row>"
         "<row><c t=\"inlineStr\"><is><r><t>In</t></r><r><t>line</t></r><rPh><t>x</t></rPh>"
         "</is></c><c t=\"str\"><f>A1&amp;\"!\"</f><v>Name!</v></c><c s=\"1\"/>"
         "<c t=\"d\"><v>2024-01-02T03:04:05</v></c><c t=\"d\"><v>PT1H</v></c></row>"},
        {"Empty", ""},
    };
    testing::write_xlsx(dir / "b.xlsx", book);
    auto opened = open_workbook(dir / "b.xlsx", WorkbookFormat::Xlsx);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Workbook& wb = **opened;
    EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Data", "Empty"}));

    auto got = read_cells(wb, 0);
    ASSERT_FALSE(got.error) << got.error->message();
    struct Want {
        uint32_t row, col;
        CellValue value;
    };
    // An error text without a kind of its own, here #SPILL!, is kept as a string. A styled cell
    // without a value is delivered as empty, and ISO dates and durations keep their text.
    const std::vector<Want> want = {
        {0, 0, std::string("Name")},
        {0, 2, 42.0},
        {0, 3, true},
        {0, 4, CellErrorKind::Div0},
        {0, 5, std::string("#SPILL!")},
        {2, 0, DateTimeSerial{45123.5}},
        {2, 1, DateTimeSerial{45000}},
        {2, 2, 2.5},                   // quoted "days" is no date part
        {2, 3, DateTimeSerial{1.25}},  // elapsed hours
        {2, 4, 7.0},                   // style index past the table
        {3, 0, std::string("Inline")},
        {3, 1, std::string("Name!")},
        {3, 2, CellValue()},
        {3, 3, IsoDateTime{"2024-01-02T03:04:05"}},
        {3, 4, IsoDuration{"PT1H"}},
    };
    ASSERT_EQ(got.cells.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.cells[i].row, want[i].row) << i;
        EXPECT_EQ(got.cells[i].col, want[i].col) << i;
        EXPECT_EQ(got.cells[i].value, want[i].value) << i;
    }
    // A sheet without rows is a normal end, not an error.
    auto empty = read_cells(wb, 1);
    EXPECT_FALSE(empty.error);
    EXPECT_TRUE(empty.cells.empty());
    EXPECT_FALSE(wb.open_sheet(2).ok());
}

TEST(XlsxWorkbook, MalformedCellsEndTheSheetWithAnErrorAfterTheGoodOnes) {
    // Columns stop at three letters and rows start at 1. The long row number is 2^32 + 1, which
    // would wrap to a valid row 1 in 32-bit arithmetic. The table holds one string, so index 5 is
    // out of range, and a number followed by letters is refused rather than cut at 12.
    const std::pair<const char*, const char*> cases[] = {
        {"<c r=\"AAAA1\"><v>1</v></c>", "invalid cell reference"},
        {"<c r=\"A0\"><v>1</v></c>", "invalid cell reference"},
        {"<c r=\"A4294967297\"><v>1</v></c>", "invalid cell reference"},
        {"<c r=\"B1\" t=\"s\"><v>5</v></c>", "shared string index"},
        {"<c r=\"B1\"><v>12abc</v></c>", "invalid number"},
        {"<c r=\"B1\" t=\"b\"><v>yes</v></c>", "invalid boolean"},
    };
    for (const auto& [bad, why] : cases) {
        TempDir dir;
        XlsxBook book;
        book.shared_strings = {"only"};
        // The bad cell sits between two good ones. Only A1 may be delivered, because reading does
        // not resume at row 2 after an error.
        book.sheets = {{"S", std::string("<row r=\"1\"><c r=\"A1\"><v>1</v></c>") + bad +
                                 "</row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"}};
        testing::write_xlsx(dir / "m.xlsx", book);
        auto opened = open_workbook(dir / "m.xlsx", WorkbookFormat::Xlsx);
        ASSERT_TRUE(opened.ok());
        auto got = read_cells(**opened, 0);
        ASSERT_TRUE(got.error) << bad;
        EXPECT_NE(got.error->message().find(why), std::string::npos) << got.error->message();
        ASSERT_EQ(got.cells.size(), 1u) << bad;
        EXPECT_EQ(got.cells[0].value, CellValue(1.0));
    }
}

TEST(XlsxWorkbook, HostileXmlIsRefused) {
    // None of the 300 elements is closed, so the depth limit has to stop the parser before it
    // reaches the end of the input and reports an ordinary XML error.
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<x>";
    // The document type is refused although its entity is never used. The last case stops in the
    // middle of open elements.
    const std::pair<std::string, const char*> cases[] = {
        {deep, "nested deeper"},
        {"<!DOCTYPE w [<!ENTITY a \"aaaa\">]><worksheet/>", "document type"},
        {"<worksheet><sheetData><row>", "XML error"},
    };
    for (const auto& [sheet, why] : cases) {
        TempDir dir;
        XlsxBook book;
        book.sheets = {{"S", ""}};
        testing::write_xlsx(dir / "h.xlsx", book);
        // Replace the sheet part with the hostile one.
        testing::ZipWriter()
            .add("_rels/.rels", "<Relationships/>")
            .add("xl/workbook.xml",
                 "<workbook xmlns:r=\"urn:r\"><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets>"
                 "</workbook>")
            .add("xl/_rels/workbook.xml.rels",
                 "<Relationships><Relationship Id=\"rId1\" Type=\"urn:x/worksheet\" "
                 "Target=\"sheet.xml\"/></Relationships>")
            .add("xl/sheet.xml", sheet)
            .write(dir / "h.xlsx");
        auto opened = open_workbook(dir / "h.xlsx", WorkbookFormat::Xlsx);
        // Opening succeeds because the workbook part is sound; the sheet's XML causes an error
        // only when that sheet is read.
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        auto got = read_cells(**opened, 0);
        ASSERT_TRUE(got.error) << why;
        EXPECT_NE(got.error->message().find(why), std::string::npos) << got.error->message();
    }
}

TEST(XlsxWorkbook, PrefixedElementsAndAMissingSheetPart) {
    TempDir dir;
    // The main elements carry the prefix x, so they must be matched by local name. The second
    // target climbs out of xl and back in, giving xl/s/2.xml, a part the package does not contain.
    testing::ZipWriter()
        .add("xl/workbook.xml",
             "<x:workbook xmlns:x=\"urn:main\" xmlns:r=\"urn:rel\"><x:sheets>"
             "<x:sheet name=\"One\" r:id=\"a\"/><x:sheet name=\"Two\" r:id=\"b\"/></x:sheets>"
             "</x:workbook>")
        .add("xl/_rels/workbook.xml.rels",
             "<Relationships><Relationship Id=\"a\" Type=\"t/worksheet\" Target=\"s/1.xml\"/>"
             "<Relationship Id=\"b\" Type=\"t/worksheet\" Target=\"../xl/s/2.xml\"/>"
             "</Relationships>")
        .add("xl/s/1.xml",
             "<x:worksheet xmlns:x=\"urn:main\"><x:sheetData><x:row><x:c><x:v>3</x:v></x:c>"
             "</x:row></x:sheetData></x:worksheet>")
        .write(dir / "p.xlsx");
    auto opened = open_workbook(dir / "p.xlsx", WorkbookFormat::Xlsx);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto got = read_cells(**opened, 0);
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.cells.size(), 1u);
    // Neither the row nor the cell has a reference, and the value is still found.
    EXPECT_EQ(got.cells[0].value, CellValue(3.0));
    EXPECT_FALSE((*opened)->open_sheet(1).ok());
}

TEST(Workbook, RangeOfASheetIsSortedAndBounded) {
    TempDir dir;
    XlsxBook book;
    // Rows and cells are out of order, D5 appears twice and E2 has no value. Sorted by row and
    // then column, this leaves C2 = 3, B5 = 2 and D5 = 4.
    book.sheets = {{"S",
                    "<row r=\"5\"><c r=\"D5\"><v>1</v></c><c r=\"B5\"><v>2</v></c></row>"
                    "<row r=\"2\"><c r=\"C2\"><v>3</v></c><c r=\"E2\"/></row>"
                    "<row r=\"5\"><c r=\"D5\"><v>4</v></c></row>"}};
    testing::write_xlsx(dir / "r.xlsx", book);
    auto opened = open_workbook_detected(dir / "r.xlsx");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ((*opened)->format(), WorkbookFormat::Xlsx);
    auto range = read_sheet_range(**opened, 0);
    ASSERT_TRUE(range.ok()) << range.error().message();
    EXPECT_EQ(range->first_row, 1u);
    EXPECT_EQ(range->last_row, 4u);
    EXPECT_EQ(range->first_col, 1u);  // the empty E2 does not widen the range
    EXPECT_EQ(range->last_col, 3u);
    ASSERT_EQ(range->cells.size(), 3u);
    EXPECT_EQ(range->cells[0].value, CellValue(3.0));
    EXPECT_EQ(range->cells[1].value, CellValue(2.0));
    EXPECT_EQ(range->cells[2].value, CellValue(4.0));  // the later D5 wins
    // The third argument sets the bound: the sheet that was accepted above is refused with 2.
    EXPECT_FALSE(read_sheet_range(**opened, 0, 2).ok());
}

TEST(Workbook, DetectionByContent) {
    TempDir dir;
    testing::write_file(dir / "t.txt", "hello");
    EXPECT_FALSE(detect_workbook_format(dir / "t.txt"));
    EXPECT_FALSE(open_workbook_detected(dir / "t.txt").ok());
    // A missing file is reported as a failed result, like a file of the wrong kind.
    EXPECT_FALSE(open_workbook_detected(dir / "none.xlsx").ok());
    // The name ends in .bin, so the answer can come only from the package's content.
    testing::ZipWriter()
        .add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true)
        .add("content.xml", "<office:document-content/>")
        .write(dir / "s.bin");
    EXPECT_EQ(detect_workbook_format(dir / "s.bin"), WorkbookFormat::Ods);
    // The lookup takes the extension without its dot and returns nothing for one it does not know.
    EXPECT_EQ(workbook_format_for_extension("xlsm"), WorkbookFormat::Xlsx);
    EXPECT_EQ(workbook_format_for_extension("xls"), WorkbookFormat::Xls);
    EXPECT_FALSE(workbook_format_for_extension("csv"));
}

}  // namespace
}  // namespace vantorel::extract

namespace vantorel::extract {
namespace {

TEST(SharedStrings, TableMemoryIsBounded) {
    // Millions of tiny strings cost their per-string overhead, so the bound counts it.
    SharedStrings table;
    // Large strings reach the bound in few steps, so the loop stays short.
    std::string mib(1 << 20, 'a');
    Status last;
    size_t added = 0;
    while ((last = table.add(mib)).ok()) ++added;
    // Each string is charged its bytes plus the size of the string object. The division rounds
    // down, so the string that would cross the bound is the first to be refused.
    EXPECT_EQ(added, kMaxSharedStringMemory / (mib.size() + sizeof(std::string)));
    EXPECT_NE(last.error().message().find("shared strings take more than"), std::string::npos);
    EXPECT_EQ(*table.get(0), mib);
    // The refused string leaves no entry behind, and an index past the end gives null.
    EXPECT_EQ(table.get(added), nullptr);
}

}  // namespace
}  // namespace vantorel::extract
