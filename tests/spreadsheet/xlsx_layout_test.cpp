// The layout scanner: attribute values, A1 references, merged ranges and column widths as
// tables, and whole packages whose relationship targets are absolute, relative, missing or
// too large to inflate.
#include "spreadsheet/xlsx_layout.h"

#include <gtest/gtest.h>

#include "extract/zip_writer.h"
#include "spreadsheet/sheet_window_reader.h"
#include "support/temp_dir.h"

namespace vantorel::spreadsheet {
namespace {

using testing::TempDir;

TEST(XlsxLayout, AttributeValues) {
    struct Case {
        std::string tag, name;
        std::optional<std::string> value;
    };
    // A name matches only at the start or after white space, so "id" is not found inside r:id nor
    // "ref" inside href. The equals sign must follow the name directly and the value must be
    // quoted and closed. An unquoted match is passed over and the search goes on, which is how the
    // second ref gives B2. Entities are returned undecoded.
    const Case cases[] = {
        {R"(name="S" sheetId="1" r:id="rId1")", "id", std::nullopt},
        {R"(name="S" sheetId="1" r:id="rId1")", "r:id", "rId1"},
        {R"(sheetId="1" id='rId9')", "id", "rId9"},
        {R"(ref="A1:B2")", "ref", "A1:B2"},
        {"\tref='x\"y'", "ref", "x\"y"},
        {R"(ref="A1:B2)", "ref", std::nullopt},
        {R"(ref ="A1")", "ref", std::nullopt},
        {R"(ref=A1 ref="B2")", "ref", "B2"},
        {R"(href="u" ref="v")", "ref", "v"},
        {R"(ref="&amp;")", "ref", "&amp;"},
    };
    for (const Case& c : cases) {
        auto got = attr_value(c.tag, c.name);
        // The result is copied into a std::string so that both sides of the comparison have the
        // same type.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.value)
            << c.tag << " / " << c.name;
    }
}

TEST(XlsxLayout, A1References) {
    using RC = std::optional<std::pair<uint32_t, uint32_t>>;
    // Results are row then column, counted from zero: in aa10 the letters give 1 * 26 + 1 = 27, so
    // column 26, and the row is 9. Row 0 is refused because subtracting one would wrap. MWLQKWU is
    // column 4294967295 counted from one and just fits; the next column, and the long run of
    // letters, must be refused and not wrap round to a small column.
    const std::pair<std::string, RC> cases[] = {
        {"A1", RC({0, 0})},
        {"$A$1", RC({0, 0})},
        {"aa10", RC({9, 26})},
        {" B2 ", RC({1, 1})},
        {"A+1", RC({0, 0})},
        {"A0", std::nullopt},
        {"A-1", std::nullopt},
        {"A1x", std::nullopt},
        {"1", std::nullopt},
        {"A", std::nullopt},
        {"A4294967296", std::nullopt},
        {"MWLQKWU1", RC({0, 4294967294u})},
        {"MWLQKWV1", std::nullopt},
        {"AAAAAAAAAAAAAAAAAAAA1", std::nullopt},
    };
    for (const auto& [ref, want] : cases) EXPECT_EQ(a1_to_rc(ref), want) << ref;
}

TEST(XlsxLayout, MergedRanges) {
    const std::string xml =
        R"(<mergeCells><mergeCell ref="C3:A1"/><mergeCell ref="b2:$D$2"/>)"
        R"(<mergeCell ref="E5"/><mergeCell ref="A0:B1"/><mergeCell ref="A1:Z"/></mergeCells>)";
    // Corners may come in any order: C3:A1 is sorted to start at row 0, column 0 and span 3 by 3.
    // The single cell without a colon and the two ranges with a bad corner are skipped without
    // ending the scan.
    EXPECT_EQ(extract_merges(xml), (std::vector<Merge>{{0, 0, 3, 3}, {1, 1, 1, 3}}));
    std::string many;
    for (int i = 1; i <= 6000; ++i)
        many += "<mergeCell ref=\"A" + std::to_string(i) + ":B" + std::to_string(i) + "\"/>";
    auto merges = extract_merges(many);
    // The scan stops at 5001 merges and keeps the earliest, so the last one kept is A5001:B5001,
    // at row 5000 counted from zero.
    ASSERT_EQ(merges.size(), 5001u);
    EXPECT_EQ(merges.back(), (Merge{5000, 0, 1, 2}));
}

TEST(XlsxLayout, ColumnWidths) {
    auto widths = [](const std::string& cols, uint32_t n) {
        return extract_col_widths("<cols>" + cols + "</cols>", n);
    };
    std::vector<float> two_three(12, 0.0f);
    // File columns count from one and both ends are included, so 2 to 3 fills indexes 1 and 2.
    // Columns that no entry covers stay 0.
    two_three[1] = two_three[2] = 20.5f;
    EXPECT_EQ(widths(R"(<col min="2" max="3" width="20.5"/>)", 12), two_three);
    // A minimum of 0 is treated as 1; subtracting one from it would wrap to a huge index.
    std::vector<float> from_zero(12, 0.0f);
    from_zero[0] = from_zero[1] = 9.0f;
    EXPECT_EQ(widths(R"(<col min="0" max="2" width="9"/>)", 12), from_zero);
    // When no entry sets a width the result is an empty list, not twelve zeros, so callers can
    // tell that the sheet gave none.
    EXPECT_EQ(widths(R"(<col min="3" max="2" width="9"/>)", 12), std::vector<float>{});
    EXPECT_EQ(widths(R"(<col min="x" max="2" width="9"/><col min="1" max="2"/>)", 12),
              std::vector<float>{});
    // Without the enclosing cols element, a col tag is ignored.
    EXPECT_EQ(extract_col_widths(R"(<col min="1" max="2" width="9"/>)", 12), std::vector<float>{});
    // A range to the largest 32-bit column walks only the grid's columns.
    auto all = widths(
        R"(<col min="+1" max="4294967295" width="7"/><col min="2" max="2" width="3"/>)", 256);
    // The entries apply in order, so the later one replaces the width of column 2 and leaves its
    // neighbours at 7.
    ASSERT_EQ(all.size(), 256u);
    EXPECT_EQ(all[0], 7.0f);
    EXPECT_EQ(all[1], 3.0f);
    EXPECT_EQ(all[255], 7.0f);
}

// A package with the workbook part, its relationships and the given parts.
void write_package(const std::filesystem::path& path, const std::string& rels,
                   const std::vector<std::pair<std::string, std::string>>& parts) {
    testing::ZipWriter zip;
    // The workbook always lists two sheets, tied to rId1 and rId2. Tests break one link at a time
    // through the relationships and parts they pass in.
    zip.add("xl/workbook.xml", R"(<workbook><sheets><sheet name="A" sheetId="1" r:id="rId1"/>)"
                               R"(<sheet name="B" sheetId="2" r:id="rId2"/></sheets></workbook>)");
    // An empty string leaves the relationships part out altogether.
    if (!rels.empty()) zip.add("xl/_rels/workbook.xml.rels", rels);
    for (const auto& [name, data] : parts) zip.add(name, data);
    zip.write(path);
}

// One width and one merge are enough to show that the right part was read. Where a test expects no
// layout, this content rules out the sheet itself as the cause.
const char* kSheetXml = R"(<worksheet><cols><col min="1" max="1" width="30"/></cols><sheetData/>)"
                        R"(<mergeCells><mergeCell ref="A1:B1"/></mergeCells></worksheet>)";

TEST(XlsxLayout, TargetsAbsoluteAndRelative) {
    TempDir dir;
    // A target with a leading slash is taken from the package root, the other from the workbook's
    // folder, xl/.
    const std::string rels =
        R"(<Relationships><Relationship Id="rId1" Target="/custom/one.xml"/>)"
        R"(<Relationship Id="rId2" Target="worksheets/two.xml"/></Relationships>)";
    write_package(dir / "t.xlsx", rels,
                  {{"custom/one.xml", kSheetXml}, {"xl/worksheets/two.xml", kSheetXml}});
    for (uint64_t sheet : {0, 1}) {
        auto layout = parse_xlsx_layout(dir / "t.xlsx", sheet, 12);
        ASSERT_TRUE(layout.has_value()) << sheet;
        EXPECT_EQ(layout->merges, (std::vector<Merge>{{0, 0, 1, 2}}));
        ASSERT_EQ(layout->col_widths.size(), 12u);
        EXPECT_EQ(layout->col_widths[0], 30.0f);
    }
    // Unlike the window reader, which clamps the index, the layout scanner gives no layout for a
    // sheet past the last one.
    EXPECT_FALSE(parse_xlsx_layout(dir / "t.xlsx", 2, 12).has_value());
}

TEST(XlsxLayout, SectionsAreFoundWhereverTheSheetsPiecesEnd) {
    // The sheet part is read in 64 KiB pieces: cell data pads the columns and the merges so
    // that each marker starts just before, at and after a piece's end.
    TempDir dir;
    const std::string rels = R"(<Relationships><Relationship Id="rId1" Target="one.xml"/>)"
                             R"(</Relationships>)";
    for (size_t shift : {0, 1, 3, 6, 10, 11}) {
        SCOPED_TRACE(shift);
        const std::string head = "<worksheet><sheetPr/>";
        const std::string cols = R"(<cols><col min="1" max="1" width="30"/></cols>)";
        // The padding brings the text to 65536 - shift bytes, and the cols tag starts there. With
        // a shift of 3 the first piece ends after "<co", with 6 exactly after the whole tag, and
        // with 0 the tag opens the second piece.
        std::string pad1(65536 - head.size() - shift, ' ');
        std::string xml = head + pad1 + cols + "<sheetData/>";
        // The first merge starts `shift` bytes before the second piece's end.
        xml += std::string(2 * 65536 - xml.size() - shift, ' ');
        xml += R"(<mergeCells><mergeCell ref="A1:B1"/><mergeCell ref="C3:D4"/></mergeCells>)";
        xml += "</worksheet>";
        write_package(dir / "t.xlsx", rels, {{"xl/one.xml", xml}});
        auto layout = parse_xlsx_layout(dir / "t.xlsx", 0, 12);
        ASSERT_TRUE(layout.has_value());
        // Comparing the whole list also catches a merge reported twice because it was seen in two
        // pieces.
        EXPECT_EQ(layout->merges, (std::vector<Merge>{{0, 0, 1, 2}, {2, 2, 2, 2}}));
        ASSERT_EQ(layout->col_widths.size(), 12u);
        EXPECT_EQ(layout->col_widths[0], 30.0f);
    }
}

TEST(XlsxLayout, AnyMissingPieceMeansNoLayout) {
    TempDir dir;
    // The sheet lies at its customary path, but the scanner does not guess it without
    // relationships.
    write_package(dir / "norels.xlsx", "", {{"xl/worksheets/sheet1.xml", kSheetXml}});
    write_package(dir / "noid.xlsx",
                  R"(<Relationships><Relationship Id="rId7" Target="x.xml"/></Relationships>)",
                  {{"xl/x.xml", kSheetXml}});
    write_package(dir / "notarget.xlsx",
                  R"(<Relationships><Relationship Id="rId1"/></Relationships>)", {});
    // Resolved from xl/, this target would reach one.xml, which is in the package; the scanner
    // does not follow "../" and gives up.
    write_package(dir / "dotdot.xlsx",
                  R"(<Relationships><Relationship Id="rId1" Target="../one.xml"/></Relationships>)",
                  {{"one.xml", kSheetXml}});
    // The sheet part inflates to 67,108,865 bytes, one more than 64 MiB, and must be refused
    // although it packs down to very little.
    testing::ZipWriter()
        .add("xl/workbook.xml",
             R"(<workbook><sheets><sheet name="A" r:id="rId1"/></sheets></workbook>)")
        .add("xl/_rels/workbook.xml.rels",
             R"(<Relationships><Relationship Id="rId1" Target="big.xml"/></Relationships>)")
        .add_repeated("xl/big.xml", (64ull << 20) + 1, ' ')
        .write(dir / "bomb.xlsx");
    for (const char* name :
         {"norels.xlsx", "noid.xlsx", "notarget.xlsx", "dotdot.xlsx", "bomb.xlsx"})
        EXPECT_FALSE(parse_xlsx_layout(dir / name, 0, 12).has_value()) << name;
}

// A package the cell reader opens by its namespaces and resolved targets, while the
// scanner's plain rules miss the layout: the workbook part under another name (so no
// "xl/_rels/workbook.xml.rels"), the id under another prefix, or a target with "../".
void write_readable_package(const std::filesystem::path& path, const std::string& book,
                            const std::string& id_prefix, const std::string& target) {
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string pns = "http://schemas.openxmlformats.org/package/2006/relationships";
    // The folder keeps its slash, so xl/book.xml splits into "xl/" and "book.xml", and its
    // relationships go to xl/_rels/book.xml.rels, where a reader that follows the package rules
    // looks for them.
    const std::string folder = book.substr(0, book.rfind('/') + 1);
    const std::string file = book.substr(book.rfind('/') + 1);
    testing::ZipWriter()
        .add("_rels/.rels", "<Relationships xmlns=\"" + pns +
                                "\"><Relationship Id=\"rId1\" Type=\"" + rns +
                                "/officeDocument\" Target=\"" + book + "\"/></Relationships>")
        .add(book, "<workbook xmlns=\"" + ns + "\" xmlns:" + id_prefix + "=\"" + rns +
                       "\"><sheets><sheet name=\"A\" sheetId=\"1\" " + id_prefix +
                       ":id=\"rId1\"/></sheets></workbook>")
        .add(folder + "_rels/" + file + ".rels",
             "<Relationships xmlns=\"" + pns + "\"><Relationship Id=\"rId1\" Type=\"" + rns +
                 "/worksheet\" Target=\"" + target + "\"/></Relationships>")
        .add(
            "xl/worksheets/sheet1.xml",
            "<worksheet xmlns=\"" + ns +
                "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c>"
                "</row></sheetData><mergeCells><mergeCell ref=\"A1:B1\"/></mergeCells></worksheet>")
        .write(path);
}

TEST(XlsxLayout, WhenTheLayoutIsNotFoundTheCellsStillComeBack) {
    TempDir dir;
    // The control differs from the others only in that the scanner can find its layout. Its one
    // merge shows that the zero merges below come from the lookup and not from the sheet.
    write_readable_package(dir / "control.xlsx", "xl/workbook.xml", "r", "worksheets/sheet1.xml");
    write_readable_package(dir / "book.xlsx", "xl/book.xml", "r", "worksheets/sheet1.xml");
    write_readable_package(dir / "prefix.xlsx", "xl/workbook.xml", "rel", "worksheets/sheet1.xml");
    write_readable_package(dir / "up.xlsx", "xl/workbook.xml", "r", "../xl/worksheets/sheet1.xml");
    SheetWindowReader reader;
    for (const char* name : {"control.xlsx", "book.xlsx", "prefix.xlsx", "up.xlsx"}) {
        auto w = reader.read_window_blocking((dir / name).string(), 0, 0, 10);
        // A layout that cannot be found is not an error: the read succeeds and the window just has
        // no merges.
        ASSERT_TRUE(w.ok()) << name << ": " << w.error().message();
        EXPECT_EQ(w->rows[0][0].v, "5") << name;
        EXPECT_EQ(w->merges.size(), std::string(name) == "control.xlsx" ? 1u : 0u) << name;
    }
}

}  // namespace
}  // namespace vantorel::spreadsheet
