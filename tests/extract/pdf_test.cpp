#include <gtest/gtest.h>

#include "extract/location_marker.h"
#include "extract/ocr.h"
#include "extract/pdf_layout.h"
#include "extract/text_codec.h"
#include "extract/text_extractor.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using namespace vantorel::extract::fixtures;
using vantorel::testing::TempDir;
using vantorel::testing::write_file;

std::string pdf_page(int n) {
    return location_marker(marker_kind::kPage, n);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const std::vector<std::string> kLines = {"The quick brown fox jumps over the lazy dog.",
                                         "Invoice number INV-", "2023-0042 was paid in full.",
                                         "Seven more words make this page long enough."};

// A glyph 5 wide in a font of size 10; `line` marks the first glyph of one of the reader's
// lines.
Glyph glyph(const char* text, double x, double y, bool line = false, int rotation = 0) {
    Glyph g;
    g.text = text;
    g.x = x;
    g.y = y;
    g.width = 5;
    g.height = 10;
    g.line_start = line;
    g.rotation = rotation;
    return g;
}

TEST(PdfLayout, LinesParagraphsAndWordGaps) {
    auto g = [](const char* t, double x, double y, bool line = false, int rotation = 0) {
        return glyph(t, x, y, line, rotation);
    };
    // Word gap: more than 0.1 x height past the previous glyph's advance, or the reader's own.
    EXPECT_EQ(reconstruct_pdf_page({g("a", 0, 700, true), g("b", 5, 700)}), "ab");
    EXPECT_EQ(reconstruct_pdf_page({g("a", 0, 700, true), g("b", 7, 700)}), "a b");
    Glyph spaced = g("a", 0, 700, true);
    spaced.space_after = true;
    EXPECT_EQ(reconstruct_pdf_page({spaced, g("b", 5, 700)}), "a b");
    // Lines are the reader's: a raised glyph stays on its line, and a line in the reader's
    // order follows whatever its position (one higher up the page: a new column).
    EXPECT_EQ(reconstruct_pdf_page({g("x", 0, 700, true), g("2", 5, 707)}), "x2");
    EXPECT_EQ(reconstruct_pdf_page({g("a", 0, 700, true), g("b", 5, 700, true)}), "a\nb");
    EXPECT_EQ(reconstruct_pdf_page({g("a", 0, 100, true), g("b", 300, 700, true)}), "a\nb");
    // Three lines: gaps 12 and 48, threshold 72, no paragraph.
    EXPECT_EQ(
        reconstruct_pdf_page({g("a", 0, 700, true), g("b", 0, 688, true), g("c", 0, 640, true)}),
        "a\nb\nc");
    // Four lines: gaps 12, 12, 76, threshold 18: the last break is a paragraph.
    EXPECT_EQ(reconstruct_pdf_page({g("a", 0, 700, true), g("b", 0, 688, true),
                                    g("c", 0, 676, true), g("d", 0, 600, true)}),
              "a\nb\nc\n\nd");
    // A line of another turn shares no frame with the one before: a paragraph break.
    EXPECT_EQ(reconstruct_pdf_page({g("a", 0, 700, true), g("b", 0, 688, true),
                                    g("c", 0, 676, true), g("d", 0, 664, true, 1)}),
              "a\nb\nc\n\nd");
    EXPECT_EQ(reconstruct_pdf_page({}), "");
}

TEST(PdfLayout, RightToLeftScriptInReadingOrder) {
    // One line as it stands on the page, left to right, a glyph per character.
    auto page_line = [](const std::string& visual) {
        std::vector<Glyph> glyphs;
        double x = 0;
        for (size_t i = 0; i < visual.size();) {
            char32_t c;
            const size_t n = decode_utf8_at(visual, i, c);
            if (c != ' ') {
                glyphs.push_back(glyph("", x, 700, glyphs.empty()));
                glyphs.back().text = visual.substr(i, n);
            }
            x += 5;
            i += n;
        }
        return glyphs;
    };
    const std::string shalom = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // 4 letters
    const std::string olam = "\xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";    // 4 letters
    auto mirrored = [](const std::string& word) {
        std::string out;
        for (size_t i = word.size(); i >= 2; i -= 2) out += word.substr(i - 2, 2);
        return out;
    };
    struct Case {
        std::string visual, reading;
    };
    const Case cases[] = {
        // Mostly left-to-right: the right-to-left run (with a number inside) turns round.
        {"abc " + mirrored(shalom) + " def", "abc " + shalom + " def"},
        {"abcdef 12 " + mirrored(olam) + " 34 " + mirrored(shalom) + " xyz",
         "abcdef 12 " + shalom + " 34 " + olam + " xyz"},
        // Mostly right-to-left: the line turns round, numbers and Latin words read forwards.
        {mirrored(olam) + " " + mirrored(shalom), shalom + " " + olam},
        {"1,234 " + mirrored(shalom) + " " + mirrored(olam), olam + " " + shalom + " 1,234"},
        {"ok " + mirrored(olam) + " " + mirrored(shalom), shalom + " " + olam + " ok"},
        // No right-to-left script: as it stands.
        {"plain 12 words", "plain 12 words"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reconstruct_pdf_page(page_line(c.visual)), c.reading) << c.visual;
    }
}

TEST(PdfLayout, LineBrokenIdentifiers) {
    struct Case {
        std::vector<std::string_view> lines;
        std::vector<std::string> joined;
    };
    const std::string marker_line = pdf_page(2) + " 2023";
    const Case cases[] = {
        {{"Invoice INV-", "2023-0042 paid"}, {"INV-2023-0042"}},
        {{"see page", "12 below"}, {}},  // 12 is too short
        {{"part AB12.", "345 x"}, {}},   // a tail ending in "." never joins
        {{"order ABC", "123X done"}, {"ABC123X"}},
        {{"word alpha", "beta"}, {}},  // no digit in the head
        {{"Ärger-", "42ab"}, {"Ärger-42ab", "ärger-42ab"}},
        {{"x INV-", marker_line}, {}},  // a marker line never joins
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_line_broken_identifiers(c.lines), c.joined) << c.lines[0];
    }
    EXPECT_TRUE(is_identifier_fragment("A-1.b"));
    EXPECT_FALSE(is_identifier_fragment("-ab"));
    EXPECT_FALSE(is_identifier_fragment("ab"));
    EXPECT_FALSE(is_identifier_fragment("ab_c"));
}

TEST(Pdf, VectorTextWithPageMarkers) {
    TempDir dir;
    write_text_pdf(dir / "doc.pdf", {kLines, {"Second page text is here and it is long too."}});
    auto r = extract_with_metadata(dir / "doc.pdf");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->text.rfind(pdf_page(1) + " The quick brown fox", 0), 0u) << r->text;
    EXPECT_TRUE(contains(r->text, "Invoice number INV-\n2023-0042 was paid in full.")) << r->text;
    EXPECT_TRUE(contains(r->text, "\nINV-2023-0042 " + pdf_page(2) + " Second page text"))
        << r->text;
    EXPECT_EQ(dump_json(*r->metadata), R"({"extractor_version":6,"page_count":2,"type":"pdf"})");
}

TEST(Pdf, ScannedPagesAreRecognised) {
    TempDir dir;
    write_scanned_pdf(dir / "scan.pdf", {{"Quarterly report"}, {}, {"Budget approved"}});
    auto r = extract_with_metadata(dir / "scan.pdf");
    ASSERT_TRUE(r.ok()) << r.error().message();
    const Json& m = *r->metadata;
    EXPECT_EQ(json_bool(m, "ocr"), true);
    EXPECT_EQ(json_int(m, "page_count"), 3);  // the document's pages, not the one text piece
    // The blank page has no marker; words of page 3 carry page index 2.
    EXPECT_EQ(r->text, pdf_page(1) + " Quarterly report\n " + pdf_page(3) + " Budget approved");
    ASSERT_EQ(m["ocr_words"].size(), 4u);
    auto last = ocr::ocr_word_from_json(m["ocr_words"][3]);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->text, "approved");
    EXPECT_EQ(last->page, 2u);
    EXPECT_GT(last->x, 0.1);
    EXPECT_LT(last->y, 0.2);  // near the top of the page
}

TEST(Pdf, MixedDocumentUsesItsTextLayer) {
    TempDir dir;
    write_pdf(dir / "mixed.pdf", {kLines, {"Scanned signature page"}},
              {PageKind::Vector, PageKind::Scanned});
    auto r = extract_with_metadata(dir / "mixed.pdf");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->metadata->contains("ocr"));
    EXPECT_TRUE(contains(r->text, "lazy dog."));
    EXPECT_EQ(r->text.substr(r->text.size() - pdf_page(2).size()), pdf_page(2));
}

TEST(Pdf, EncryptedDocuments) {
    TempDir dir;
    write_text_pdf(dir / "plain.pdf", {kLines});
    // Owner password only: readable with the empty user password.
    ASSERT_EQ(run_program({"qpdf", "--encrypt", "", "owner", "256", "--", (dir / "plain.pdf"),
                           (dir / "open.pdf")}),
              0);
    auto open = extract_with_metadata(dir / "open.pdf");
    ASSERT_TRUE(open.ok());
    EXPECT_TRUE(contains(open->text, "The quick brown fox")) << open->text;

    // A real user password: nothing can be read, so that is the error, and no OCR is tried
    // (it could not open the document either).
    ASSERT_EQ(run_program({"qpdf", "--encrypt", "secret", "owner", "256", "--", (dir / "plain.pdf"),
                           (dir / "locked.pdf")}),
              0);
    ::testing::internal::CaptureStderr();
    auto locked = extract_with_metadata(dir / "locked.pdf");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message(),
              "PDF text extraction failed: the document is password-protected");
    EXPECT_EQ(said.find("OCR"), std::string::npos) << said;
}

TEST(Pdf, BrokenFilesFailCleanlyAndTheNextFileStillWorks) {
    TempDir dir;
    write_text_pdf(dir / "good.pdf", {kLines});
    const std::string good = vantorel::testing::read_file(dir / "good.pdf");
    write_file(dir / "garbage.pdf", "this is not a PDF at all");
    write_file(dir / "truncated.pdf", good.substr(0, good.size() / 3));
    write_file(dir / "empty.pdf", "");

    auto garbage = extract_with_metadata(dir / "garbage.pdf");
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().message().rfind("PDF text extraction failed", 0), 0u);
    EXPECT_FALSE(extract_with_metadata(dir / "empty.pdf").ok());
    // A truncated file may still yield part of its text; it must not crash either way.
    auto truncated = extract_with_metadata(dir / "truncated.pdf");
    if (!truncated.ok()) {
        EXPECT_EQ(truncated.error().message().rfind("PDF text extraction failed", 0), 0u);
    }
    auto missing = extract_with_metadata(dir / "missing.pdf");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(contains(missing.error().message(), "No such file"));

    auto next = extract_with_metadata(dir / "good.pdf");
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(contains(next->text, "lazy dog"));
}

TEST(Pdf, CancelledBeforeTheStart) {
    TempDir dir;
    write_text_pdf(dir / "doc.pdf", {kLines});
    std::stop_source stop;
    stop.request_stop();
    ExtractOptions options;
    options.stop = stop.get_token();
    auto r = extract_with_metadata(dir / "doc.pdf", options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kCancelledMessage);
}

}  // namespace
}  // namespace vantorel::extract
