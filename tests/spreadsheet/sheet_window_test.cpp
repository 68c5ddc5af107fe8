// Windows of sheets: slicing and its limits, the text reader's quote and number rules, the
// XLSX and automatic readers with the value table, the sparse cache at the grid's far
// corner, the cache's reuse and the readers' errors.
#include "spreadsheet/sheet_window_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <cstring>

#include "extract/cfb_writer.h"
#include "extract/workbook_fixtures.h"
#include "extract/zip_writer.h"
#include "spreadsheet/text_sheet.h"
#include "spreadsheet/workbook_sheet.h"
#include "support/byte_builders.h"
#include "support/temp_dir.h"

namespace vantorel::spreadsheet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::XlsxBook;

// A failed read is recorded as a non-fatal failure with the reader's message and gives back an
// empty window, so the calling test carries on. The defaults ask for the first 600 rows of sheet
// 0, which is also the most rows one window returns.
SheetWindow must_read(SheetWindowReader& reader, const fs::path& path, uint64_t sheet = 0,
                      uint32_t start = 0, uint32_t count = 600) {
    auto w = reader.read_window_blocking(path.string(), sheet, start, count);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
    return w.ok() ? std::move(w).value() : SheetWindow{};
}

// The value goes in as it stands, without escaping and without a type attribute, so callers pass
// plain numbers and the cell is read as numeric.
std::string cell_at(const std::string& ref, const std::string& value) {
    return "<c r=\"" + ref + "\"><v>" + value + "</v></c>";
}

// Moves the file's modification time by `seconds` from now.
void touch(const fs::path& path, int seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    // utimensat takes the access time first and the modification time second, and both get the
    // shifted value.
    times[1] = times[0];
    // A fatal assertion inside a void helper leaves only the helper; the calling test still runs
    // its next line.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SheetWindow, SlicingClampsTheStartAndCapsTheCount) {
    SheetGrid grid;
    grid.total_rows = 1000;
    // Each row holds its own number as text in column 0, so the first cell of a window shows which
    // grid row it was cut from.
    for (uint32_t r = 0; r < 1000; ++r) grid.cells.push_back({r, 0, {std::to_string(r), true}});
    struct Case {
        uint32_t start, count;
        uint32_t want_start;
        size_t want_rows;
    };
    // The start is clamped to the row count (5000 becomes 1000), the count is capped at 600, and
    // what is left is cut at the grid's end (990 leaves 10 rows). The last two cases guard the
    // arithmetic: in 32 bits 100 + 4294967295 wraps to 99, which would put the end before the
    // start and lose the 600 rows expected here.
    const Case cases[] = {
        {10, 0, 10, 0},
        {1000, 5, 1000, 0},
        {5000, 5, 1000, 0},
        {0, 1000, 0, 600},
        {990, 600, 990, 10},
        {4294967295u, 4294967295u, 1000, 0},
        {100, 4294967295u, 100, 600},
    };
    for (const Case& c : cases) {
        SheetWindow w = slice_window(grid, c.start, c.count);
        EXPECT_EQ(w.row_start, c.want_start) << c.start << "+" << c.count;
        // This must be fatal, because the checks below index the first row.
        ASSERT_EQ(w.rows.size(), c.want_rows) << c.start << "+" << c.count;
        if (!w.rows.empty()) {
            // The grid was given no column count, yet its rows are padded to 12 cells.
            EXPECT_EQ(w.rows[0].size(), 12u);
            EXPECT_EQ(w.rows[0][0].v, std::to_string(c.want_start));
        }
    }
}

TEST(SheetWindow, JsonKeepsTheKeyOrderAndWritesNOnlyWhenTrue) {
    SheetGrid grid;
    grid.sheet_names = {"S"};
    grid.total_rows = 1;
    grid.cells = {{0, 0, {"1", true}}, {0, 1, {"x", false}}};
    grid.merges = {{0, 0, 1, 2}};
    grid.col_widths.assign(12, 0.0f);
    // As a float 20.1 is not exact, and widened to double it would print as 20.1000003..., so the
    // writer has to use the shortest text that fits the float. The NaN in the next column has no
    // JSON form and must come out as null.
    grid.col_widths[1] = 20.1f;
    grid.col_widths[2] = NAN;
    const std::string json = dump_json(window_to_json(slice_window(grid, 0, 1)));
    const std::string head =
        R"({"sheet_names":["S"],"sheet_index":0,"total_rows":1,"total_cols":12,"row_start":0,"rows":[[)";
    // Comparing the beginning of the text, rather than parsed values, is what pins the order of
    // the keys.
    EXPECT_EQ(json.substr(0, head.size()), head);
    // The third cell was never stored in the grid; it is filled in with an empty value and, like
    // the text cell, carries no "n" key.
    EXPECT_NE(json.find(R"([{"v":"1","n":true},{"v":"x"},{"v":""})"), std::string::npos) << json;
    EXPECT_NE(
        json.find(R"("merges":[{"r":0,"c":0,"rs":1,"cs":2}],"col_widths":[0.0,20.1,null,0.0)"),
        std::string::npos)
        << json;
}

TEST(TextSheet, QuoteRulesSplitLinesIntoUntrimmedFields) {
    struct Case {
        std::string line;
        char sep;
        std::vector<std::string> fields;
    };
    // A quote switches quoting on or off even in the middle of a field, so the third
    // separator-free stretch of x"a,b"y,z gives xa,by with the comma kept and the quotes gone. A
    // doubled quote inside quotes stands for one quote, an unclosed quote runs to the end of the
    // line, and an empty line is one empty field, never an empty list.
    const Case cases[] = {
        {"a,b,", ',', {"a", "b", ""}},
        {"\"say \"\"hi\"\"\",12", ',', {"say \"hi\"", "12"}},
        {"x\"a,b\"y,z", ',', {"xa,by", "z"}},
        {"a,b\tc", '\t', {"a,b", "c"}},
        {" 12 ,\"\"", ',', {" 12 ", ""}},
        {"\"open,end", ',', {"open,end"}},
        {"", ',', {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(split_delimited_line(c.line, c.sep), c.fields) << c.line;
}

TEST(TextSheet, NumbersParseWholeOrNotAtAll) {
    // One leading sign is accepted, and infinity and NaN count as numbers in any letter case.
    for (const char* yes : {"12", "-3.5", "+4", "1e5", ".5", "1.", "inf", "-Infinity", "NaN"})
        EXPECT_TRUE(is_numeric_text(yes)) << yes;
    // These are inputs that common parsers let through: strtod skips leading spaces and reads
    // hexadecimal and nan(1), and code that strips a plus before parsing would take "+-1" for -1.
    for (const char* no :
         {"", " 12", "12 ", "1e", "0x10", "++1", "+-1", "-+1", "--1", "+", "12a", "nan(1)", "1,5"})
        EXPECT_FALSE(is_numeric_text(no)) << no;
}

TEST(TextSheet, GridShapesOfCsvAndTsvFiles) {
    TempDir dir;
    SheetWindowReader reader;
    write_file(dir / "two.csv", "a,1\r\nb,2\r\n");
    SheetWindow w = must_read(reader, dir / "two.csv");
    EXPECT_EQ(w.total_rows, 2u);
    EXPECT_EQ(w.total_cols, 12u);
    EXPECT_EQ(w.rows[1][0], (Cell{"b", false}));
    EXPECT_EQ(w.rows[1][1], (Cell{"2", true}));  // the CR is gone
    // Columns past the line's own fields are filled with default cells up to the minimum width of
    // 12.
    EXPECT_EQ(w.rows[1][11], Cell{});
    // A text file has no sheet names of its own, so the file name, extension included, serves as
    // the only one.
    EXPECT_EQ(w.sheet_names, std::vector<std::string>{"two.csv"});

    std::string wide;
    for (int i = 0; i < 300; ++i) wide += std::to_string(i) + ",";
    // Dropping the last comma leaves exactly 300 fields; with it the line would end in a 301st,
    // empty one.
    wide.pop_back();
    write_file(dir / "wide.csv", wide + "\n\n");
    w = must_read(reader, dir / "wide.csv");
    // Fields after the 256th are dropped, so index 255 is the last one kept.
    EXPECT_EQ(w.total_cols, 256u);
    EXPECT_EQ(w.total_rows, 2u);  // the empty line is a row; the final break starts none
    EXPECT_EQ(w.rows[0][255].v, "255");

    // The upper-case extension still selects the tab as separator. That keeps "1,5" as one field,
    // which is text because a decimal comma is not a number, and the space in " 7" is neither
    // trimmed nor allowed in a number.
    write_file(dir / "t.TSV", "1,5\t\"q\"\"\"\t 7\n");
    w = must_read(reader, dir / "t.TSV");
    EXPECT_EQ(w.rows[0][0], (Cell{"1,5", false}));
    EXPECT_EQ(w.rows[0][1], (Cell{"q\"", false}));
    EXPECT_EQ(w.rows[0][2], (Cell{" 7", false}));

    // An empty file is a valid sheet with no rows, not an error.
    write_file(dir / "empty.csv", "");
    w = must_read(reader, dir / "empty.csv");
    EXPECT_EQ(w.total_rows, 0u);
    EXPECT_TRUE(w.rows.empty());
    EXPECT_EQ(w.sheet_names, std::vector<std::string>{"empty.csv"});
}

TEST(TextSheet, ALongFieldIsCutAndInvalidBytesAreReplaced) {
    TempDir dir;
    SheetWindowReader reader;
    std::string big(40000, 'x');
    write_file(dir / "big.csv", "\xC3\xA9" + big + ",\xFF\n");
    SheetWindow w = must_read(reader, dir / "big.csv");
    // The limit counts characters, not bytes: the two-byte letter and 32766 x's make 32767
    // characters in 32768 bytes. A cut by bytes would keep one x fewer.
    EXPECT_EQ(w.rows[0][0].v, "\xC3\xA9" + std::string(32766, 'x'));
    // A lone 0xFF byte is not valid UTF-8 and becomes U+FFFD, three bytes long.
    EXPECT_EQ(w.rows[0][1].v, "\xEF\xBF\xBD");
}

TEST(TextSheet, ACsvOfEmptyFieldsHoldsNoCells) {
    TempDir dir;
    std::string rows;
    // Twenty commas make 21 empty fields, so the whole file has 4.2 million of them.
    for (int i = 0; i < 200000; ++i) rows += ",,,,,,,,,,,,,,,,,,,,\n";
    write_file(dir / "blank.csv", rows);
    SheetWindowReader reader;
    // Only 10 rows remain from row 199990, so the request for 50 is cut short.
    SheetWindow w = must_read(reader, dir / "blank.csv", 0, 199990, 50);
    EXPECT_EQ(w.total_rows, 200000u);
    EXPECT_EQ(w.total_cols, 21u);
    EXPECT_EQ(w.rows.size(), 10u);
    // Empty fields count towards the sheet's size but take no place in the cache.
    EXPECT_EQ(reader.cached_cells(), 0u);
}

TEST(XlsxSheet, SheetIndexIsClampedAndALoneValuePlacesTheGrid) {
    TempDir dir;
    XlsxBook book;
    book.sheets = {{"One", cell_at("A1", "1")},
                   {"Two", cell_at("A1", "2")},
                   {"Three", "<row r=\"5\">" + cell_at("C5", "7") + "</row>"}};
    testing::write_xlsx(dir / "b.xlsx", book);
    SheetWindowReader reader;
    // Index 7 is past the three sheets and is clamped to the last, index 2, instead of failing.
    SheetWindow w = must_read(reader, dir / "b.xlsx", 7);
    EXPECT_EQ(w.sheet_index, 2u);
    EXPECT_EQ(w.sheet_names, (std::vector<std::string>{"One", "Two", "Three"}));
    // Rows are counted from the top of the sheet, not from the first used cell. The lone value at
    // C5 therefore makes five rows and sits at [4][2]; a grid cut to the used range would put it
    // at [0][0].
    EXPECT_EQ(w.total_rows, 5u);
    EXPECT_EQ(w.total_cols, 12u);
    EXPECT_EQ(w.rows[4][2], (Cell{"7", true}));
    EXPECT_TRUE(w.merges.empty());
    EXPECT_TRUE(w.col_widths.empty());
}

TEST(XlsxSheet, ValueTable) {
    struct Case {
        extract::CellValue value;
        Cell cell;
    };
    // Doubles are written without an exponent or a needless fraction, and negative zero loses its
    // sign. A date serial stays a number, and an ISO date and time is flagged numeric although it
    // is text, while an ISO duration is not. Booleans and errors become plain text.
    const Case cases[] = {
        {int64_t{-12}, {"-12", true}},
        {3.0, {"3", true}},
        {0.1, {"0.1", true}},
        {1e20, {"100000000000000000000", true}},
        {-0.0, {"0", true}},
        {1e15, {"1000000000000000", true}},
        {2.5, {"2.5", true}},
        {extract::DateTimeSerial{45123.5}, {"45123.5", true}},
        {extract::IsoDateTime{"2024-05-06T10:00:00"}, {"2024-05-06T10:00:00", true}},
        {extract::IsoDuration{"PT12H30M"}, {"PT12H30M", false}},
        {true, {"TRUE", false}},
        {false, {"FALSE", false}},
        {extract::CellErrorKind::Div0, {"#ERR:Div0", false}},
        {std::string("text"), {"text", false}},
        {std::monostate{}, {"", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(cell_from_value(c.value), c.cell) << c.cell.v;
}

TEST(XlsxSheet, ValuesFromAWorkbookFile) {
    TempDir dir;
    XlsxBook book;
    // The cell with s="1" takes the second format, built-in number 14, which is a date. The window
    // still shows the serial number 45123 and not a formatted date.
    book.styles = "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs>";
    book.sheets = {{"S",
                    "<row r=\"1\"><c r=\"A1\"><v>3.0</v></c><c r=\"B1\" t=\"b\"><v>1</v></c>"
                    "<c r=\"C1\" t=\"e\"><v>#DIV/0!</v></c><c r=\"D1\" s=\"1\"><v>45123</v></c>"
                    "<c r=\"E1\" t=\"inlineStr\"><is><t>hi</t></is></c><c r=\"F1\"/></row>"}};
    testing::write_xlsx(dir / "v.xlsx", book);
    SheetWindowReader reader;
    SheetWindow w = must_read(reader, dir / "v.xlsx");
    ASSERT_EQ(w.rows.size(), 1u);
    EXPECT_EQ(w.rows[0][0], (Cell{"3", true}));
    EXPECT_EQ(w.rows[0][1], (Cell{"TRUE", false}));
    EXPECT_EQ(w.rows[0][2], (Cell{"#ERR:Div0", false}));
    EXPECT_EQ(w.rows[0][3], (Cell{"45123", true}));
    EXPECT_EQ(w.rows[0][4], (Cell{"hi", false}));
}

TEST(XlsxSheet, AValueAtTheGridsFarCornerCostsOneCachedCell) {
    TempDir dir;
    XlsxBook book;
    // IV is the 256th column and 1048576 the last row the grid allows. The value one row further
    // down must be dropped, or the row count below would be 1048577.
    book.sheets = {{"Far", "<row r=\"1048576\">" + cell_at("IV1048576", "9") + "</row>" +
                               "<row r=\"1048577\">" + cell_at("A1048577", "1") + "</row>"}};
    testing::write_xlsx(dir / "far.xlsx", book);
    SheetWindowReader reader;
    // Row starts count from zero, so 1048575 is the last row and only one of the ten requested
    // exists.
    SheetWindow w = must_read(reader, dir / "far.xlsx", 0, 1048575, 10);
    EXPECT_EQ(w.total_rows, 1048576u);
    EXPECT_EQ(w.total_cols, 256u);
    ASSERT_EQ(w.rows.size(), 1u);
    EXPECT_EQ(w.rows[0][255], (Cell{"9", true}));
    // A dense grid of this size would need 268,435,456 cells; the sparse cache holds just the one
    // with a value.
    EXPECT_EQ(reader.cached_cells(), 1u);
}

// A legacy workbook of one sheet: a number at A1 and at C2.
std::string minimal_xls() {
    using testing::le16;
    using testing::le32;
    // Each record is a 16-bit type, a 16-bit payload length and the payload, so a payload must
    // stay below 65536 bytes.
    auto rec = [&](uint16_t type, const std::string& p) {
        return le16(type) + le16(static_cast<uint16_t>(p.size())) + p;
    };
    auto number = [&](uint16_t row, uint16_t col, double v) {
        std::string d(8, '\0');
        // The double is copied in the machine's own byte order, which matches the file's
        // little-endian layout on little-endian machines.
        std::memcpy(d.data(), &v, 8);
        return rec(0x0203, le16(row) + le16(col) + le16(0) + d);
    };
    const std::string bof = rec(0x0809, le16(0x0600) + le16(0x0010) + std::string(12, '\0'));
    const std::string eof = rec(0x000A, "");
    std::string globals = bof;
    // The four bytes skipped are the record's type and length, so this points at the 32-bit zero
    // that opens the payload added next.
    const size_t offset_at = globals.size() + 4;
    globals += rec(0x0085, le32(0) + le16(0) + char(4) + '\0' + "Data") + eof;
    // The sheet's offset is known only once the globals are complete. They come to 20 + 16 + 4 =
    // 40 bytes, so 40 is written at position 24. The replacement has the same length and moves
    // nothing.
    globals.replace(offset_at, 4, le32(static_cast<uint32_t>(globals.size())));
    const std::string stream = globals + bof + number(0, 0, 1.5) + number(1, 2, 42) + eof;
    return testing::CfbWriter().stream("/Workbook", stream).build().bytes;
}

TEST(DetectedSheet, OdsAndXlsGoThroughTheAutomaticReader) {
    TempDir dir;
    testing::ZipWriter()
        .add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true)
        .add("content.xml",
             "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:"
             "office:1.0\" xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
             "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body>"
             "<office:spreadsheet><table:table table:name=\"Calc\"><table:table-row>"
             "<table:table-cell/><table:table-cell office:value-type=\"float\" "
             "office:value=\"3.5\"/></table:table-row><table:table-row><table:table-cell "
             "office:value-type=\"boolean\" office:boolean-value=\"true\"/></table:table-row>"
             "</table:table></office:spreadsheet></office:body></office:document-content>")
        .write(dir / "s.ods");
    SheetWindowReader reader;
    SheetWindow w = must_read(reader, dir / "s.ods");
    EXPECT_EQ(w.sheet_names, std::vector<std::string>{"Calc"});
    EXPECT_EQ(w.total_rows, 2u);
    // The empty first cell in the markup still takes up a column, which puts 3.5 at index 1.
    EXPECT_EQ(w.rows[0][1], (Cell{"3.5", true}));
    EXPECT_EQ(w.rows[1][0], (Cell{"TRUE", false}));

    write_file(dir / "legacy.xls", minimal_xls());
    w = must_read(reader, dir / "legacy.xls");
    EXPECT_EQ(w.sheet_names, std::vector<std::string>{"Data"});
    EXPECT_EQ(w.total_rows, 2u);
    EXPECT_EQ(w.rows[0][0], (Cell{"1.5", true}));
    EXPECT_EQ(w.rows[1][2], (Cell{"42", true}));
}

TEST(SheetCache, AnUnchangedFileIsNotReopenedAndATouchedOneIs) {
    TempDir dir;
    std::string rows;
    for (int i = 0; i < 1500; ++i) rows += std::to_string(i) + "\n";
    write_file(dir / "n.csv", rows);
    SheetWindowReader reader;
    must_read(reader, dir / "n.csv", 0, 0, 600);
    SheetWindow second = must_read(reader, dir / "n.csv", 0, 600, 600);
    // The second window starts where the first one ended and is cut from the grid already in the
    // cache, so the parse count stays at 1.
    EXPECT_EQ(second.rows[0][0].v, "600");
    EXPECT_EQ(reader.parses(), 1u);
    // Content and size stay the same, so the new modification time alone must cause the second
    // parse.
    touch(dir / "n.csv", 5);
    must_read(reader, dir / "n.csv", 0, 1200, 600);
    EXPECT_EQ(reader.parses(), 2u);
}

TEST(SheetErrors, EachReaderNamesWhatFailed) {
    TempDir dir;
    write_file(dir / "not.xlsx", "plain text");
    write_file(dir / "not.ods", "plain text");
    // The folder carries a .csv name so that it reaches the text reader and fails for not being a
    // file.
    fs::create_directories(dir / "folder.csv");
    XlsxBook none;
    testing::write_xlsx(dir / "none.xlsx", none);
    XlsxBook missing;
    // The workbook still lists both sheets, so opening succeeds and the failure comes later, when
    // sheet 1 is read.
    missing.sheets = {{"A", cell_at("A1", "1")}, {"B", cell_at("A1", "2")}};
    missing.omit_sheet_part = true;
    testing::write_xlsx(dir / "missing.xlsx", missing);
    struct Case {
        std::string file;
        uint64_t sheet;
        std::string prefix;
    };
    const Case cases[] = {
        {"absent.csv", 0, "cannot open"}, {"folder.csv", 0, "not a regular file"},
        {"not.xlsx", 0, "open xlsx: "},   {"not.ods", 0, "open spreadsheet: "},
        {"none.xlsx", 0, "no sheets"},    {"missing.xlsx", 1, "read sheet: "},
    };
    SheetWindowReader reader;
    for (const Case& c : cases) {
        auto w = reader.read_window_blocking((dir / c.file).string(), c.sheet, 0, 10);
        ASSERT_FALSE(w.ok()) << c.file;
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(w.error().message().rfind(c.prefix, 0), 0u)
            << c.file << ": " << w.error().message();
    }
    // The same reader served all the failed reads, and none of them left cells in the cache.
    EXPECT_EQ(reader.cached_cells(), 0u);
}

}  // namespace
}  // namespace vantorel::spreadsheet
