/*
 * Builds XLSB workbooks from hand-made binary records and checks how the reader decodes them. Each
 * test composes only the bytes of the first sheet; write_xlsb surrounds them with a fixed
 * workbook, relationships, one shared string and two cell styles. cells_of then drains that sheet
 * through the reader and hands back the cells together with the error that stopped it, if there
 * was one. This lets the same path serve both the valid sheet and the damaged ones.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "extract/workbook.h"
#include "extract/zip_writer.h"
#include "support/byte_builders.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;

using vantorel::testing::le16;
using vantorel::testing::le32;
std::string xlsb_workbook_f64(double d) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &d, 8);
    return s;
}
// Writes seven bits per byte, lowest first, and sets the high bit while more follow: 0x269 becomes
// E9 04. The value must fit in max_bytes groups of seven bits, or its upper bits are lost and the
// last byte still promises another.
std::string varint(uint32_t v, int max_bytes) {
    std::string out;
    for (int i = 0; i < max_bytes; ++i) {
        char b = char(v & 0x7F);
        v >>= 7;
        if (v != 0) b = char(b | 0x80);
        out += b;
        if (v == 0) break;
    }
    return out;
}
// Two bytes for the type allow values up to 0x3FFF, and four for the size allow payloads just
// under 256 MiB.
std::string xlsb_workbook_rec(uint32_t type, const std::string& payload) {
    return varint(type, 2) + varint(static_cast<uint32_t>(payload.size()), 4) + payload;
}
// The count is in characters, not bytes. A zero byte after each character is correct only for
// ASCII input.
std::string wide(const std::string& ascii) {
    std::string s = le32(static_cast<uint32_t>(ascii.size()));
    for (char c : ascii) s += std::string{c, 0};
    return s;
}
// A cell carries no row of its own; it belongs to the row given by the last 0x0000 record before
// it.
std::string xlsb_workbook_cell(uint32_t col, uint32_t style) {
    return le32(col) + le32(style);
}

void write_xlsb(const std::filesystem::path& path, const std::string& sheet) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    // Two cell styles follow the custom format: style 0 uses number format 0 and style 1 uses 164,
    // so only cells with style 1 read as dates.
    std::string styles = xlsb_workbook_rec(0x2C, le16(164) + wide("yyyy-mm-dd")) +
                         xlsb_workbook_rec(0x269, le32(2)) +
                         xlsb_workbook_rec(0x2F, le16(0xFFFF) + le16(0) + std::string(12, '\0')) +
                         xlsb_workbook_rec(0x2F, le16(0xFFFF) + le16(164) + std::string(12, '\0')) +
                         xlsb_workbook_rec(0x26A, "");
    // The second sheet points to rId9, which has no relationship below. It is therefore listed by
    // name but cannot be opened.
    testing::ZipWriter()
        .add("xl/workbook.bin",
             xlsb_workbook_rec(0x83, "") +
                 xlsb_workbook_rec(0x9C, le32(0) + le32(1) + wide("rId1") + wide("Data")) +
                 xlsb_workbook_rec(0x9C, le32(0) + le32(2) + wide("rId9") + wide("Gone")))
        .add("xl/_rels/workbook.bin.rels",
             "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel +
                 "worksheet\" Target=\"worksheets/sheet1.bin\"/><Relationship Id=\"rIdS\" "
                 "Type=\"" +
                 rel +
                 "sharedStrings\" Target=\"sharedStrings.bin\"/>"
                 "<Relationship Id=\"rIdT\" Type=\"" +
                 rel +
                 "styles\" Target=\"styles.bin\"/>"
                 "</Relationships>")
        .add("xl/sharedStrings.bin", xlsb_workbook_rec(0x9F, le32(1) + le32(1)) +
                                         xlsb_workbook_rec(0x13, '\0' + wide("Hello")))
        .add("xl/styles.bin", styles)
        .add("xl/worksheets/sheet1.bin", sheet)
        .write(path);
}

// Cells read before a failure are still returned, and the error is set only when reading stops on
// one. A workbook that does not open fails the test here and gives an empty list.
std::vector<SheetCell> cells_of(const std::filesystem::path& path, std::optional<Error>* error) {
    std::vector<SheetCell> out;
    auto book = open_workbook(path, WorkbookFormat::Xlsb);
    EXPECT_TRUE(book.ok()) << book.error().message();
    if (!book.ok()) return out;
    auto reader = (*book)->open_sheet(0);
    EXPECT_TRUE(reader.ok());
    // Each step has three outcomes: an error, an empty value at the end of the sheet, or a cell.
    for (;;) {
        auto next = (*reader)->next();
        if (!next.ok()) {
            *error = next.error();
            return out;
        }
        if (!*next) return out;
        out.push_back(**next);
    }
}

TEST(XlsbWorkbook, DecodesCellRecords) {
    TempDir dir;
    // Row 0 holds the direct values and row 2 adds formula results and a blank. The text formula
    // has six more bytes after its string, which the reader must ignore. The 5 MiB unknown record
    // needs all four size bytes and must be skipped without losing the place. Record 0x92 ends the
    // cell data, so the number in column 9 after it must not appear.
    std::string sheet =
        xlsb_workbook_rec(0x0000, le32(0) + std::string(8, '\0')) +
        xlsb_workbook_rec(0x07, xlsb_workbook_cell(0, 0) + le32(0)) +
        xlsb_workbook_rec(0x02, xlsb_workbook_cell(1, 0) + le32((7u << 2) | 2u)) +
        xlsb_workbook_rec(0x05, xlsb_workbook_cell(2, 1) + xlsb_workbook_f64(45123.5)) +
        xlsb_workbook_rec(0x04, xlsb_workbook_cell(3, 0) + '\x01') +
        xlsb_workbook_rec(0x03, xlsb_workbook_cell(4, 0) + '\x07') +
        xlsb_workbook_rec(0x0000, le32(2) + std::string(8, '\0')) +
        xlsb_workbook_rec(0x06, xlsb_workbook_cell(0, 0) + wide("Wide")) +
        xlsb_workbook_rec(0x09, xlsb_workbook_cell(1, 0) + xlsb_workbook_f64(2.5)) +
        xlsb_workbook_rec(0x08, xlsb_workbook_cell(2, 0) + wide("f") + std::string(6, '\0')) +
        xlsb_workbook_rec(0x01, xlsb_workbook_cell(3, 0)) +
        xlsb_workbook_rec(0x0B, xlsb_workbook_cell(4, 0) + '\x2A') +
        xlsb_workbook_rec(0x1234, std::string(5 << 20, 'z')) +  // large unknown record
        xlsb_workbook_rec(0x92, "") +
        xlsb_workbook_rec(0x05, xlsb_workbook_cell(9, 0) + xlsb_workbook_f64(1));
    write_xlsb(dir / "b.xlsb", sheet);
    auto book = open_workbook_detected(dir / "b.xlsb");
    ASSERT_TRUE(book.ok()) << book.error().message();
    EXPECT_EQ((*book)->format(), WorkbookFormat::Xlsb);
    EXPECT_EQ((*book)->sheet_names(), (std::vector<std::string>{"Data", "Gone"}));
    // The name is known but its relationship is not, so the failure belongs to this sheet and
    // leaves the other usable.
    EXPECT_FALSE((*book)->open_sheet(1).ok());

    std::optional<Error> error;
    auto cells = cells_of(dir / "b.xlsb", &error);
    ASSERT_FALSE(error) << error->message();
    struct Want {
        uint32_t row, col;
        CellValue value;
    };
    // The blank cell is delivered as an empty value, and row 1 is simply absent because no record
    // mentions it.
    const std::vector<Want> want = {
        {0, 0, std::string("Hello")},
        {0, 1, int64_t{7}},
        {0, 2, DateTimeSerial{45123.5}},
        {0, 3, true},
        {0, 4, CellErrorKind::Div0},
        {2, 0, std::string("Wide")},
        {2, 1, 2.5},
        {2, 2, std::string("f")},
        {2, 3, CellValue()},
        {2, 4, CellErrorKind::NA},
    };
    ASSERT_EQ(cells.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(cells[i].row, want[i].row) << i;
        EXPECT_EQ(cells[i].col, want[i].col) << i;
        EXPECT_EQ(cells[i].value, want[i].value) << i;
    }
}

TEST(XlsbWorkbook, MalformedRecordsEndTheSheetWithAnError) {
    // In order: three bytes where a double needs eight, index 3 in a table of one string, a count
    // of 1000 characters with two bytes left, an undefined error code, a size whose fourth byte
    // still asks for another, and a size of 32 with three bytes present. The last literal is split
    // because abc would otherwise be read as part of the hex escape.
    const std::pair<std::string, const char*> cases[] = {
        {xlsb_workbook_rec(0x05, xlsb_workbook_cell(0, 0) + "abc"), "record too short"},
        {xlsb_workbook_rec(0x07, xlsb_workbook_cell(0, 0) + le32(3)), "shared string index"},
        {xlsb_workbook_rec(0x06, xlsb_workbook_cell(0, 0) + le32(1000) + "ab"), "overruns"},
        {xlsb_workbook_rec(0x03, xlsb_workbook_cell(0, 0) + '\x55'), "unknown cell error"},
        {std::string("\x05\xFF\xFF\xFF\xFF\x01", 6), "longer than four bytes"},
        {std::string("\x05\x20"
                     "abc",
                     5),
         "cut short"},
    };
    for (const auto& [bad, why] : cases) {
        TempDir dir;
        // A valid false cell comes first, so the test can tell that good cells are delivered
        // before the error.
        write_xlsb(dir / "m.xlsb",
                   xlsb_workbook_rec(0x04, xlsb_workbook_cell(0, 0) + '\x00') + bad);
        std::optional<Error> error;
        auto cells = cells_of(dir / "m.xlsb", &error);
        ASSERT_TRUE(error) << why;
        EXPECT_NE(error->message().find(why), std::string::npos) << error->message();
        ASSERT_EQ(cells.size(), 1u);
        EXPECT_EQ(cells[0].value, CellValue(false));
    }
}

}  // namespace
}  // namespace vantorel::extract
