/*
 * Covers text recognition from the choice of files up to whole documents. The first tests need no
 * recognition: they check which extensions qualify, how a recognised line is split into words with
 * estimated boxes, and how such a word is stored as JSON. The others write an image or a scanned
 * PDF with known text and compare what is read back. They also fix how a spent time budget, a
 * cancelled request and an unreadable file differ in the result.
 */
#include <gtest/gtest.h>

#include "extract/location_marker.h"
#include "extract/ocr.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract::ocr {
namespace {

using namespace vantorel::extract::fixtures;
using vantorel::testing::TempDir;
using vantorel::testing::write_file;

// The extension is matched without regard to case. The name ".png" is refused because a leading
// dot makes it a file name without an extension.
TEST(Ocr, ShouldOcr) {
    for (const char* yes : {"a.PNG", "b.Tiff", "c.bmp", "d.webp", "e.tif"}) {
        EXPECT_TRUE(should_ocr(yes)) << yes;
    }
    for (const char* no : {"c.jpg", "d.jpeg", "e.gif", "f.heic", "noext", ".png"}) {
        EXPECT_FALSE(should_ocr(no)) << no;
    }
}

// A word's box is its share of the line's width by character position. "ab  cd" has 6 characters
// over a width of 0.6, so "cd", starting at character 4, begins at 0.1 + 0.4 and is 0.2 wide. The
// page number passed in is copied to each word.
TEST(Ocr, WordsFromLineAreProportional) {
    Line line{"ab  cd", 0.1, 0.7, 0.6, 0.05, 90, {}};
    std::vector<OcrWord> words;
    words_from_line(line, 3, words);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], (OcrWord{"ab", 0.1, 0.7, 0.6 * 2 / 6, 0.05, 3}));
    EXPECT_EQ(words[1].text, "cd");
    EXPECT_DOUBLE_EQ(words[1].x, 0.1 + 0.6 * 4 / 6);
    EXPECT_DOUBLE_EQ(words[1].width, 0.2);
    // Characters, not bytes: "é" is one of five characters.
    words.clear();
    // The "x" is character 4 of 5, hence 4/5; counting bytes would give 6/7.
    words_from_line(Line{"\xC3\xA9t\xC3\xA9 x", 0, 0, 1, 1, 0, {}}, 0, words);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_DOUBLE_EQ(words[1].x, 4.0 / 5);
}

// The coordinates are fractions such as 1/8 and 1/32, which are exact in binary, so the word must
// come back equal and not just close.
TEST(Ocr, WordLayoutRoundTrips) {
    const OcrWord w{"Budget", 0.125, 0.5, 0.25, 0.03125, 7};
    const Json j = ocr_word_to_json(w);
    EXPECT_EQ(dump_json(j),
              R"({"height":0.03125,"page":7,"text":"Budget","width":0.25,"x":0.125,"y":0.5})");
    auto back = ocr_word_from_json(parse_json(dump_json(j)).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, w);
    // A word with missing fields or a negative page number is refused instead of being filled with
    // defaults.
    EXPECT_FALSE(ocr_word_from_json(Json{{"text", "x"}}).ok());
    EXPECT_FALSE(
        ocr_word_from_json(
            parse_json(R"({"height":1,"page":-1,"text":"a","width":1,"x":0,"y":0})").value())
            .ok());
}

TEST(Ocr, ImageFileText) {
    TempDir dir;
    write_text_png(dir / "note.png", {"Meeting moved to Friday", "Room 42"});
    auto text = ocr_image(dir / "note.png");
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, "Meeting moved to Friday\nRoom 42");

    write_file(dir / "broken.png", "not an image");
    EXPECT_FALSE(ocr_image(dir / "broken.png").ok());
    EXPECT_FALSE(ocr_image(dir / "missing.png").ok());
}

TEST(Ocr, PdfPagesWithinTheBudget) {
    TempDir dir;
    write_scanned_pdf(dir / "scan.pdf", {{"First page"}, {"Second page"}, {"Third page"}});
    auto all = ocr_pdf_with_positions(dir / "scan.pdf");
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(all->pages_recognised, 3);
    EXPECT_FALSE(all->budget_exhausted);
    // Each page adds a space, its marker, another space, the text and a line break, so the result
    // starts with a space and ends with a line break.
    EXPECT_EQ(all->text, " " + location_marker("page", 1) + " First page\n " +
                             location_marker("page", 2) + " Second page\n " +
                             location_marker("page", 3) + " Third page\n");

    // A spent budget stops the work instead of outliving the caller.
    ExtractOptions spent;
    // With no time left the call still succeeds: the flag tells the caller that the empty text
    // means unfinished work and not blank pages.
    spent.ocr_budget = std::chrono::seconds(0);
    auto none = ocr_pdf_with_positions(dir / "scan.pdf", spent);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->budget_exhausted);
    EXPECT_EQ(none->pages_recognised, 0);
    EXPECT_TRUE(none->text.empty());

    std::stop_source stop;
    stop.request_stop();
    ExtractOptions cancelled;
    cancelled.stop = stop.get_token();
    // Cancelling is an error, unlike a spent budget, and callers can recognise it by the exact
    // message.
    auto c = ocr_pdf_with_positions(dir / "scan.pdf", cancelled);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), kCancelledMessage);

    write_file(dir / "bad.pdf", "garbage");
    auto bad = ocr_pdf_with_positions(dir / "bad.pdf");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("Failed to open PDF: ", 0), 0u);
}

}  // namespace
}  // namespace vantorel::extract::ocr
