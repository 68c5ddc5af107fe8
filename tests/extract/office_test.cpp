/*
 * Checks the text and metadata taken from DOCX, PPTX, ODF and EPUB packages. The tests write tiny
 * archives with ZipWriter, pass them to the reader for that format and compare the whole extracted
 * text, so separators and location markers count as much as the words. Metadata is compared as
 * dumped JSON, which also catches keys that should be absent. Further tests cover read boundaries,
 * expansion limits, unreadable archives and a damaged entry.
 */
#include "extract/office.h"

#include <gtest/gtest.h>

#include "extract/location_marker.h"
#include "extract/zip_writer.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;
using testing::ZipWriter;

// The text goes in unescaped, so callers must not pass characters that are special in XML.
std::string para(const std::string& text) {
    return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

std::string document(const std::string& body) {
    return "<?xml version=\"1.0\"?><w:document><w:body>" + body + "</w:body></w:document>";
}

// A section's properties come after its content, either inside its last paragraph or at the end of
// the body, so the marker follows the text it belongs to. The paragraphs that hold only w:sectPr
// add no blank line. The metadata parts check that "+42" is read as 42, that " Ada " is trimmed,
// and that the author is found although cp:coreProperties is not closed.
TEST(Docx, SectionMarkersStandWhereEachSectionEnds) {
    TempDir dir;
    std::string body = para("One") + "<w:p><w:pPr><w:sectPr/></w:pPr></w:p>" + para("Two") +
                       "<w:p><w:pPr><w:sectPr><w:pgSz/></w:sectPr></w:pPr></w:p>" + para("Three") +
                       "<w:sectPr/>";
    ZipWriter()
        .add("word/document.xml", document(body))
        .add("docProps/app.xml", "<Properties><Words>+42</Words></Properties>")
        .add("docProps/core.xml", "<cp:coreProperties><dc:creator> Ada </dc:creator>")
        .write(dir / "a.docx");
    auto got = extract_docx(dir / "a.docx", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text, "One\n" + location_marker("section", 1) + "\nTwo\n" +
                             location_marker("section", 2) + "\nThree\n" +
                             location_marker("section", 3));
    EXPECT_EQ(dump_json(*got->metadata), R"({"author":"Ada","type":"docx","word_count":42})");
}

TEST(Docx, SectionMarkAndCharactersAcrossTheReadersPieces) {
    // The entry reaches the walk in pieces of 64 KiB: the section element, and then the
    // two-byte letters before it, cross a piece boundary at every offset.
    const std::string head =
        document("").substr(0, document("").find("</w:body>")) + "<w:p><w:r><w:t>";
    const std::string tail = "</w:t></w:r></w:p><w:sectPr/>";
    // Must match the piece size named above. With another value the loops would still pass but
    // would no longer place anything on a boundary.
    const size_t boundary = 64u << 10;
    // The letters take two bytes each, so n moves the section element in steps of two. The
    // one-byte pad supplies the odd offsets and also shifts which letters are split in half by the
    // boundary.
    for (size_t pad = 0; pad < 2; ++pad) {
        // The 18 is the length of the three closing tags between the letters and w:sectPr. With
        // the 56-byte head and no pad, n starts at 32,725 and the element starts at 56 + 65,450 +
        // 18 = 65,524, which is 12 bytes before the boundary. The loop runs until it starts up to
        // 24 bytes after it; from 18 bytes on, the closing tags and then the letters reach the
        // boundary.
        for (size_t n = (boundary - 12 - head.size() - pad - 18) / 2;
             head.size() + pad + 2 * n + 18 <= boundary + 24; ++n) {
            std::string letters = std::string(pad, 'x');
            for (size_t i = 0; i < n; ++i) letters += "\xC3\xA9";
            TempDir dir;
            ZipWriter()
                .add("word/document.xml", head + letters + tail + "</w:body></w:document>")
                .write(dir / "s.docx");
            auto got = extract_docx(dir / "s.docx", {});
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->text, letters + "\n" + location_marker("section", 1)) << pad << " " << n;
        }
    }
}

// A word count that does not parse as a whole integer is left out instead of being cut short or
// set to zero: "1,234" does not become 1, and a number of twenty digits does not wrap or saturate.
// A negative count is passed on unchanged.
TEST(Docx, MetadataKeysOnlyWhenTheirPartsGiveThem) {
    struct Case {
        std::string app;
        std::string metadata;
    };
    const Case cases[] = {
        {"<Words>1,234</Words>", R"({"type":"docx"})"},
        {"<Words>-7</Words>", R"({"type":"docx","word_count":-7})"},
        {"<Words/>", R"({"type":"docx"})"},
        {"<Words>99999999999999999999</Words>", R"({"type":"docx"})"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // No word/document.xml: empty text, still a result.
        ZipWriter().add("docProps/app.xml", c.app).write(dir / "m.docx");
        auto got = extract_docx(dir / "m.docx", {});
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->text, "");
        EXPECT_EQ(dump_json(*got->metadata), c.metadata) << c.app;
    }
}

TEST(OfficeText, OpenFailuresNameTheFormat) {
    TempDir dir;
    testing::write_file(dir / "x.bin", "plain text, not an archive");
    const std::pair<Reader, std::string> readers[] = {
        {&extract_docx, "Failed to open DOCX as ZIP: "},
        {&extract_pptx, "Failed to open PPTX as ZIP: "},
        {&extract_odt, "Failed to open ODF as ZIP: "},
        {&extract_epub, "Failed to open EPUB as ZIP: "},
    };
    for (const auto& [read, prefix] : readers) {
        auto bad = read(dir / "x.bin", {});
        ASSERT_FALSE(bad.ok());
        EXPECT_TRUE(bad.error().message().starts_with(prefix)) << bad.error().message();
        auto missing = read(dir / "missing.docx", {});
        ASSERT_FALSE(missing.ok());
        EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos);
    }
}

// Slide 2 has no text, so it gets no marker, yet it still counts: slide_count is 3 and the next
// marker keeps the number 3. Slide 4 does not exist, which ends the search before slide 5.
TEST(Pptx, SlidesByPartNameUpToTheFirstGap) {
    TempDir dir;
    ZipWriter()
        .add("ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>First</a:t></a:r></a:p></p:sld>")
        .add("ppt/slides/slide2.xml", "<p:sld><a:p></a:p></p:sld>")
        .add("ppt/slides/slide3.xml", "<p:sld><a:p><a:t>Third</a:t></a:p></p:sld>")
        .add("ppt/slides/slide5.xml", "<p:sld><a:t>Unreached</a:t></p:sld>")
        .write(dir / "deck.pptx");
    auto got = extract_pptx(dir / "deck.pptx", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text,
              location_marker("slide", 1) + " First\n\n" + location_marker("slide", 3) + " Third");
    EXPECT_EQ(dump_json(*got->metadata),
              R"({"extractor_version":6,"slide_count":3,"type":"pptx"})");
}

// Cells in a row are joined by a space and rows by a newline. The same reader handles spreadsheets
// and text documents, and both are reported as type "odf".
TEST(Odf, SpreadsheetCellsAndRowsWithoutMarkers) {
    TempDir dir;
    std::string content =
        "<office:document-content><office:body><office:spreadsheet><table:table>"
        "<table:table-row><table:table-cell><text:p>Name</text:p></table:table-cell>"
        "<table:table-cell><text:p>42</text:p></table:table-cell></table:table-row>"
        "<table:table-row><table:table-cell><text:p>Bob</text:p></table:table-cell>"
        "</table:table-row></table:table></office:spreadsheet></office:body>"
        "</office:document-content>";
    ZipWriter()
        .add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true)
        .add("content.xml", content)
        .write(dir / "s.ods");
    auto got = extract_odt(dir / "s.ods", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text, "Name 42\nBob");
    EXPECT_EQ(dump_json(*got->metadata), R"({"type":"odf"})");

    // Without content.xml the reader still succeeds and returns empty text, unlike the workbook
    // interface, which refuses such a package.
    ZipWriter().add("mimetype", "application/vnd.oasis.opendocument.text").write(dir / "e.odt");
    auto empty = extract_odt(dir / "e.odt", {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->text, "");
}

// Order comes from the archive, not from the spine, so ch2.xhtml becomes chapter 1. The cover has
// no text and uses up no number, which makes ch1.htm chapter 2. The name ending is matched by
// case, so upper.HTML is passed over.
TEST(Epub, ChaptersInStoredOrderOverEntriesWithText) {
    TempDir dir;
    ZipWriter()
        .add("mimetype", "application/epub+zip", true)
        .add("OEBPS/content.opf", "<package><spine><itemref idref=\"c1\"/></spine></package>")
        .add("OEBPS/ch2.xhtml", "<html><body><p>Second stored first</p></body></html>")
        .add("OEBPS/cover.html", "<html><body><img/></body></html>")
        .add("OEBPS/ch1.htm", "<html><body><h1>One</h1><p>Text</p></body></html>")
        .add("OEBPS/upper.HTML", "<p>not a chapter</p>")
        .write(dir / "book.epub");
    auto got = extract_epub(dir / "book.epub", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text, location_marker("chapter", 1) + " Second stored first\n\n" +
                             location_marker("chapter", 2) + " One\nText");
    EXPECT_EQ(dump_json(*got->metadata), R"({"chapter_count":2,"type":"epub"})");
}

// Formatting splits a word over several elements, and a separator inserted at each of them would
// break it for search. Each case cuts "multiple" at inline elements, then adds cells or paragraphs
// to show that real boundaries still give a space or a newline.
TEST(OfficeText, WordsSplitOverRunsStayWhole) {
    struct Case {
        const char* file;
        const char* entry;
        std::string xml;
        Reader read;
        std::string text;
    };
    const Case cases[] = {
        {"w.docx", "word/document.xml",
         document("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>mult</w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
                  "<w:t>i</w:t></w:r><w:proofErr w:type=\"spellStart\"/><w:r><w:t>p</w:t>"
                  "</w:r><w:bookmarkStart w:id=\"1\"/><w:r><w:t>le</w:t></w:r></w:p></w:tc>"
                  "<w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>" +
                  para("first") + para("second")),
         &extract_docx, "multiple cell\nfirst\nsecond"},
        {"p.pptx", "ppt/slides/slide1.xml",
         "<p:sld><p:txBody><a:p><a:r><a:rPr b=\"1\"/><a:t>mult</a:t></a:r><a:r><a:rPr i=\"1\">"
         "<a:solidFill><a:srgbClr val=\"00FF00\"/></a:solidFill></a:rPr><a:t>iple</a:t></a:r>"
         "</a:p><a:p><a:r><a:t>second</a:t></a:r></a:p></p:txBody></p:sld>",
         &extract_pptx, location_marker("slide", 1) + " multiple\nsecond"},
        {"o.odt", "content.xml",
         "<office:text><text:p>mult<text:span text:style-name=\"T1\">i</text:span>p"
         "<text:bookmark-start text:name=\"m\"/>le<text:bookmark-end text:name=\"m\"/>"
         "<text:s text:c=\"4\"/>gap</text:p><table:table><table:table-row><table:table-cell>"
         "<text:p>A</text:p></table:table-cell><table:table-cell><text:p>B</text:p>"
         "</table:table-cell></table:table-row></table:table><text:p>one</text:p><text:p>two"
         "</text:p></office:text>",
         &extract_odt, "multiple    gap\nA B\none\ntwo"},
        {"b.epub", "ch.xhtml",
         "<html><body><p>mult<i>i</i><span>p</span><a href=\"#n\">le</a></p><table><tr><td>A"
         "</td><td>B</td></tr></table><p>two</p></body></html>",
         &extract_epub, location_marker("chapter", 1) + " multiple\nA B\ntwo"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ZipWriter().add(c.entry, c.xml).write(dir / c.file);
        auto got = c.read(dir / c.file, {});
        ASSERT_TRUE(got.ok()) << c.file << ": " << got.error().message();
        EXPECT_EQ(got->text, c.text) << c.file;
    }
}

TEST(OfficeText, ArchivesPastTheirExpansionBudgetFail) {
    TempDir dir;
    // Each chapter is within the per-entry limit; together they are far over the budget.
    ZipWriter w;
    // Eight chapters of 256 KiB expand to 2 MiB, twice the 1 MiB budget passed below. The total
    // has to be kept across entries for this to fail.
    for (int i = 0; i < 8; ++i) w.add_repeated("c" + std::to_string(i) + ".html", 256 << 10, ' ');
    w.write(dir / "bomb.epub");
    auto epub = extract_epub(dir / "bomb.epub", {}, ZipLimits{1 << 20});
    ASSERT_FALSE(epub.ok());
    EXPECT_NE(epub.error().message().find("expands beyond"), std::string::npos);

    // The same 2 MiB entry is read under two budgets, which shows that the limit causes the
    // failure and not the content, although that is not XML at all.
    ZipWriter().add_repeated("word/document.xml", 2 << 20, 'a').write(dir / "bomb.docx");
    EXPECT_FALSE(extract_docx(dir / "bomb.docx", {}, ZipLimits{1 << 20}).ok());
    EXPECT_TRUE(extract_docx(dir / "bomb.docx", {}, ZipLimits{4 << 20}).ok());
}

// One unreadable chapter must not cost the rest of the book. It takes no number either, so the
// chapter that survives is chapter 1.
TEST(Epub, DamagedChapterIsSkipped) {
    TempDir dir;
    std::string filler;
    // The varying numbers keep the data from compressing to almost nothing, so the bytes inverted
    // below lie inside the entry's compressed data.
    for (int i = 0; i < 3000; ++i) filler += "<p>line " + std::to_string(i * 31 % 977) + "</p>";
    ZipWriter().add("a.html", filler).add("b.html", "<p>Fine</p>", true).write(dir / "d.epub");
    std::string bytes = testing::read_file(dir / "d.epub");
    // A ZIP local header has 30 fixed bytes, followed by the 6 bytes of the name "a.html". Twenty
    // bytes are inverted from 50 bytes into the data, which leaves the headers and the archive's
    // directory intact. This relies on a.html being added first.
    for (size_t i = 30 + 6 + 50; i < 30 + 6 + 70; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    testing::write_file(dir / "d.epub", bytes);
    auto got = extract_epub(dir / "d.epub", {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->text, location_marker("chapter", 1) + " Fine");
}

}  // namespace
}  // namespace vantorel::extract
