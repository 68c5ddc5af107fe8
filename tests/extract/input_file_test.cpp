/*
 * Checks that extraction and OCR refuse paths that are not regular files, and do so without
 * hanging. FIFOs are tried under a time limit, through each reader and then through OCR directly.
 * A symbolic link and a folder then show which error message each one gives.
 */
#include "extract/input_file.h"

#include <gtest/gtest.h>

#include "extract/ocr.h"
#include "extract/text_extractor.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A substring is enough, so a reader may add its own words around the opener's message.
bool mentions(const Error& e, const std::string& text) {
    return e.message().find(text) != std::string::npos;
}

// Every reader that opens a file goes through the checked opener: a FIFO named like a
// document used to block the extraction thread in open(2) for ever.
TEST(CheckedOpen, AFifoNamedLikeADocumentFailsAtOnceInEveryReader) {
    TempDir dir;
    // The extension picks the reader, so a new reader that opens files needs a name here.
    const char* names[] = {"notes.txt",  "report.pdf", "letter.docx", "old.doc",   "mail.eml",
                           "sheet.xlsx", "sheet.xls",  "book.epub",   "song.mp3",  "photo.jpg",
                           "mail.msg",   "slides.ppt", "thesis.tex",  "deck.pptx", "table.ods"};
    for (const char* name : names) {
        const fs::path p = dir / name;
        testing::make_fifo(p);
        bool finished = testing::finishes_within(
            std::chrono::seconds(5),
            [&] {
                auto r = extract_with_metadata(p);
                // The message reads r->text only on failure, which is when r holds a value. A
                // failed ASSERT leaves just the lambda, so the remaining names still run.
                ASSERT_FALSE(r.ok()) << name << " gave: " << r->text;
                EXPECT_TRUE(mentions(r.error(), "not a regular file: " + p.string()))
                    << name << ": " << r.error().message();
            },
            p);
        EXPECT_TRUE(finished) << name << " blocked the extraction";
    }

    // Extracting a png makes its record from the name alone, so OCR has to be called directly to
    // reach the open.
    const fs::path scan = dir / "scan.png";
    testing::make_fifo(scan);
    bool finished = testing::finishes_within(
        std::chrono::seconds(5),
        [&] {
            auto r = ocr::ocr_image(scan);
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(mentions(r.error(), "not a regular file")) << r.error().message();
        },
        scan);
    EXPECT_TRUE(finished) << "OCR blocked on a FIFO";
}

TEST(CheckedOpen, ALinkIsRefusedAndAFolderKeepsTheSystemMessage) {
    TempDir dir;
    testing::write_file(dir / "notes.txt", "words");
    // The target is a readable regular file, so the refusal can only be due to the link; the
    // target itself is read below.
    fs::create_symlink(dir / "notes.txt", dir / "link.txt");
    auto link = extract_with_metadata(dir / "link.txt");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message(), "not a regular file: " + (dir / "link.txt").string());
    EXPECT_EQ(extract_with_metadata(dir / "notes.txt").value().text, "words");

    fs::create_directory(dir / "folder.txt");
    auto folder = InputFile::open(dir / "folder.txt");
    ASSERT_FALSE(folder.ok());
    // Error 21 is EISDIR on Linux: a folder reports the system's error, not the "not a regular
    // file" text.
    EXPECT_TRUE(mentions(folder.error(), "(os error 21)")) << folder.error().message();
}

}  // namespace
}  // namespace vantorel::extract
