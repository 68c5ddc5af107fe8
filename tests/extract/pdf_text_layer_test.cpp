/*
 * Checks the text layer glyph by glyph against two yardsticks: for upright pages, glyphs rebuilt
 * from Poppler's C++ word list, and for turned pages, the layer's own reading of the same page
 * before turning. The tests write their PDFs into a temporary directory, open them and read page
 * after page with append_glyphs, handing one running glyph count through the whole document. The
 * remaining tests pin down what opening gives for locked or unreadable files, how the glyph cap
 * cuts a page short, and that text converts as the C++ interface converts it.
 */
#include "extract/pdf_text_layer.h"

#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <string>
#include <vector>

#include "extract/pdf_document.h"
#include "extract/text_codec.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using namespace vantorel::extract::fixtures;
using vantorel::testing::TempDir;
using vantorel::testing::write_file;

// The glyphs as the C++ interface's word list with font descriptions gives them, for upright
// text: what the PDF reader has always laid out, which the text layer must reproduce exactly.
// The word list walks Poppler's reading order as the text layer does.
std::vector<Glyph> reference_glyphs(poppler::page& page) {
    std::vector<Glyph> glyphs;
    // Word boxes measure y downwards from the top of the page, glyphs measure it upwards, so the
    // box's lower edge is flipped: on a page 842 high, a bottom of 100 becomes y = 742.
    const double page_height = page.page_rect(poppler::media_box).height();
    for (const poppler::text_box& word : page.text_list(poppler::page::text_list_include_font)) {
        const std::string text = to_utf8(word.text());
        const double size = word.get_font_size();
        // Two counters run side by side: i counts UTF-8 bytes and index counts characters, because
        // char_bbox goes by character. After an é, i has moved by 2 and index by 1.
        size_t index = 0;
        for (size_t i = 0; i < text.size(); ++index) {
            char32_t c;
            const size_t n = decode_utf8_at(text, i, c);
            poppler::rectf box = word.char_bbox(index);
            // A word can have more characters than character boxes. A character with no box of its
            // own takes the box of the whole word.
            if (box.width() <= 0 && box.height() <= 0) box = word.bbox();
            Glyph g;
            g.text = text.substr(i, n);
            g.x = box.left();
            g.y = page_height - box.bottom();
            g.width = box.width();
            g.height = size > 0 ? size : box.height();
            g.rotation = word.rotation();
            i += n;
            // This has to come after i moves on: only the word's last character then reaches
            // text.size() and carries the word's trailing space. The word list has no counterpart
            // to line_start, so that field is neither set here nor compared later.
            g.space_after = i >= text.size() && word.has_space_after();
            glyphs.push_back(g);
        }
    }
    return glyphs;
}

// Returns an empty list when the document doesn't open, since a function with a result can't use
// ASSERT. Callers therefore check the page count before they index.
std::vector<std::vector<Glyph>> layer_pages(const std::filesystem::path& path) {
    std::unique_ptr<PdfTextLayer> layer = PdfTextLayer::open(path);
    EXPECT_TRUE(layer);
    std::vector<std::vector<Glyph>> pages;
    size_t stored = 0;
    for (int p = 0; layer && p < layer->pages(); ++p) {
        pages.emplace_back();
        EXPECT_TRUE(layer->append_glyphs(p, pages.back(), stored));
    }
    return pages;
}

void expect_same_as_reference(const std::filesystem::path& path) {
    SCOPED_TRACE(path.filename().string());
    std::unique_ptr<poppler::document> ref = load_pdf(path);
    std::unique_ptr<PdfTextLayer> layer = PdfTextLayer::open(path);
    ASSERT_TRUE(ref && layer);
    ASSERT_EQ(layer->pages(), ref->pages());
    size_t stored = 0, total = 0;
    for (int p = 0; p < ref->pages(); ++p) {
        // create_page hands over a raw pointer that the caller owns.
        std::unique_ptr<poppler::page> page(ref->create_page(p));
        ASSERT_TRUE(page);
        const std::vector<Glyph> want = reference_glyphs(*page);
        std::vector<Glyph> got;
        ASSERT_TRUE(layer->append_glyphs(p, got, stored));
        ASSERT_EQ(got.size(), want.size()) << "page " << p;
        for (size_t i = 0; i < want.size(); ++i) {
            // Exact comparisons: the layout's thresholds see every rounding.
            EXPECT_EQ(got[i].text, want[i].text) << i;
            EXPECT_EQ(got[i].x, want[i].x) << i;
            EXPECT_EQ(got[i].y, want[i].y) << i;
            EXPECT_EQ(got[i].width, want[i].width) << i;
            EXPECT_EQ(got[i].height, want[i].height) << i;
            EXPECT_EQ(got[i].space_after, want[i].space_after) << i;
            // Checked against 0 rather than the reference, so a turn reported by both sides would
            // still fail on these upright pages.
            EXPECT_EQ(got[i].rotation, 0) << i;
        }
        total += want.size();
        // An empty rectangle asks Poppler for the text of the whole page.
        EXPECT_EQ(layer->raw_text(p),
                  to_utf8(page->text(poppler::rectf(), poppler::page::raw_order_layout)));
    }
    // The running count must have grown by exactly the glyphs delivered over all pages; the next
    // check keeps two empty readings from passing as equal.
    EXPECT_EQ(stored, total);
    EXPECT_GT(total, 0u);
    std::vector<Glyph> none;
    // Pages count from 0, so pages() is the first index past the end.
    EXPECT_FALSE(layer->append_glyphs(ref->pages(), none, stored));
    EXPECT_FALSE(layer->raw_text(-1).has_value());
}

TEST(PdfTextLayer, UprightGlyphsAreTheWordListsExactly) {
    TempDir dir;
    write_text_pdf(dir / "two.pdf",
                   {{"The quick brown fox jumps over the lazy dog.", "Invoice INV-",
                     "2023-0042 was paid, caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC 12,50."},
                    {"Second page, bigger words."}},
                   11);
    write_file(dir / "system-font.pdf",
               pdf_with_system_font("BT /F1 24 Tf 72 700 Td (Hello fonts) Tj 0 -30 Td "
                                    "(and a second line) Tj ET"));
    // A character map giving one code three characters (more text than character boxes), a
    // lone surrogate and a NUL: words the C++ interface converts its own way.
    const std::string cmap =
        "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def\n"
        "1 begincodespacerange <00> <FF> endcodespacerange\n"
        "3 beginbfchar <41> <006600660069> <42> <D800> <43> <0000> endbfchar\n"
        "endcmap CMapName currentdict /CMap defineresource pop end end";
    // Each string uses one mapped code: A (0x41) stands for ffi, B (0x42) for the surrogate, C
    // (0x43) for the NUL. The map is the first extra object, hence number 6 in the reference, and
    // its /Length is computed so that edits to the map keep it right.
    write_file(dir / "odd-map.pdf",
               pdf_with_system_font(
                   "BT /F1 20 Tf 72 700 Td (xA of) Tj 0 -30 Td (B word) Tj 0 -30 Td (pC q) Tj ET",
                   "/ToUnicode 6 0 R",
                   {"<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap +
                    "\nendstream"}));
    for (const char* name : {"two.pdf", "system-font.pdf", "odd-map.pdf"})
        expect_same_as_reference(dir / name);

    // The reader's lines: the first glyph of each drawn line starts one.
    const auto pages = layer_pages(dir / "two.pdf");
    ASSERT_EQ(pages.size(), 2u);
    std::vector<std::string> lines;
    for (const Glyph& g : pages[0]) {
        if (g.line_start) lines.emplace_back();
        // Fails if the page's first glyph doesn't start a line, before back() would touch an empty
        // list.
        ASSERT_FALSE(lines.empty());
        lines.back() += g.text;
    }
    // Spaces are not glyphs, so the words run together. The literal is split before 12,50 because
    // the hex escape \xAC would otherwise swallow the digits that follow.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Thequickbrownfoxjumpsoverthelazydog.", "InvoiceINV-",
                                        "2023-0042waspaid,caf\xC3\xA9na\xC3\xAFve\xE2\x82\xAC"
                                        "12,50."}));
}

TEST(PdfTextLayer, TurnedLinesArePlacedInTheirOwnUprightFrame) {
    TempDir dir;
    write_text_pdf(dir / "upright.pdf",
                   {{"Three short lines of text", "turned with the page", "by qpdf."}}, 12);
    const auto upright = layer_pages(dir / "upright.pdf");
    ASSERT_EQ(upright.size(), 1u);
    for (int turn : {1, 2, 3}) {
        SCOPED_TRACE(turn);
        const auto turned_path = dir / ("turned" + std::to_string(turn) + ".pdf");
        // qpdf turns page 1 by quarter turns: turn 2 gives +180, and each glyph must then report
        // rotation 2.
        ASSERT_EQ(run_program({"qpdf", "--rotate=+" + std::to_string(90 * turn) + ":1", "--",
                               dir / "upright.pdf", turned_path}),
                  0);
        const auto turned = layer_pages(turned_path);
        ASSERT_EQ(turned.size(), 1u);
        ASSERT_EQ(turned[0].size(), upright[0].size());
        // The same glyphs in the same order, and in their frame the same geometry as upright,
        // up to where the frame's origin lies.
        const Glyph& origin_u = upright[0][0];
        const Glyph& origin_t = turned[0][0];
        for (size_t i = 0; i < upright[0].size(); ++i) {
            const Glyph& u = upright[0][i];
            const Glyph& t = turned[0][i];
            EXPECT_EQ(t.text, u.text) << i;
            EXPECT_EQ(t.rotation, turn) << i;
            EXPECT_EQ(t.line_start, u.line_start) << i;
            EXPECT_EQ(t.space_after, u.space_after) << i;
            // Distances from the first glyph are compared, not positions: a glyph 30 to the right
            // of it upright must be 30 to the right in the turned line's frame too. The tolerance
            // leaves room for rounding in the turned coordinates.
            EXPECT_NEAR(t.x - origin_t.x, u.x - origin_u.x, 0.01) << i;
            EXPECT_NEAR(t.y - origin_t.y, u.y - origin_u.y, 0.01) << i;
            EXPECT_NEAR(t.width, u.width, 0.01) << i;
            EXPECT_EQ(t.height, u.height) << i;
        }
    }
}

TEST(PdfTextLayer, LockedDamagedAndCappedDocuments) {
    TempDir dir;
    write_text_pdf(dir / "plain.pdf", {{"Some words on the page."}});
    ASSERT_EQ(run_program({"qpdf", "--encrypt", "secret", "owner", "256", "--", dir / "plain.pdf",
                           dir / "locked.pdf"}),
              0);
    auto locked = PdfTextLayer::open(dir / "locked.pdf");
    // A locked document still gives a layer, with no pages, which tells it apart from the
    // unreadable files below, where open returns null.
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->locked());
    EXPECT_EQ(locked->pages(), 0);
    size_t stored = 0;
    std::vector<Glyph> glyphs;
    EXPECT_FALSE(locked->append_glyphs(0, glyphs, stored));

    write_file(dir / "garbage.pdf", "not a PDF");
    EXPECT_FALSE(PdfTextLayer::open(dir / "garbage.pdf"));
    EXPECT_FALSE(PdfTextLayer::open(dir / "missing.pdf"));
    EXPECT_FALSE(PdfTextLayer::open(dir.path()));

    // The glyph cap counts over the document: a full count reads nothing more.
    auto plain = PdfTextLayer::open(dir / "plain.pdf");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->locked());
    stored = kMaxGlyphs;
    // Reaching the cap is not a failure: the call succeeds and adds nothing, unlike a page that
    // doesn't exist, which returns false.
    EXPECT_TRUE(plain->append_glyphs(0, glyphs, stored));
    EXPECT_TRUE(glyphs.empty());
    // Room for three more glyphs cuts the page in the middle of its first word, Some.
    stored = kMaxGlyphs - 3;
    EXPECT_TRUE(plain->append_glyphs(0, glyphs, stored));
    EXPECT_EQ(glyphs.size(), 3u);
    EXPECT_EQ(glyphs[0].text + glyphs[1].text + glyphs[2].text, "Som");
}

TEST(PdfTextLayer, TextConvertsAsTheCppInterfaceDoes) {
    const std::string cases[] = {
        "plain",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBE \xF4\x8F\xBF\xBF",  // valid
        std::string("before\0after", 12),                                           // NUL cuts
        "lone \xED\xA0\x80 surrogate",
        "overlong \xC0\xAF",
        "cut \xE2\x82",
        "above \xF4\x90\x80\x80",
        "",
    };
    for (const std::string& s : cases) {
        // c_str() ends at the first NUL, so the reference sees only "before", while poppler_text
        // gets all 12 bytes and has to cut the text itself.
        EXPECT_EQ(poppler_text(s), to_utf8(poppler::ustring::from_utf8(s.c_str()))) << s;
    }
    // The loop only shows that both conversions agree; this fixes the result itself.
    EXPECT_EQ(poppler_text(std::string("before\0after", 12)), "before");
}

}  // namespace
}  // namespace vantorel::extract
