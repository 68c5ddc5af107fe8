/*
 * Checks which reader a path is sent to and what comes back. The first test asks reader_name_for
 * alone, so its paths need no files. The others call name_only or extract_with_metadata and
 * compare the text and the dumped metadata exactly. Paths under /nonexistent separate records made
 * from the path alone from readers that must open the file.
 */
#include <gtest/gtest.h>

#include "extract/text_extractor.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;
using testing::write_file;

// Extensions match whatever their case, but a fixed name must be the whole file name: README is
// plain text, while README.rst is judged by its extension and is unsupported. A leading dot starts
// no extension, so .gitignore is unsupported although a.gitignore is read.
TEST(Dispatch, ChoosesTheReaderByLowerCaseExtensionOrWellKnownName) {
    struct Case {
        const char* path;
        const char* reader;
    };
    // Similar rows mark where readers part: xls shares the xlsx reader, but doc and ppt have
    // readers apart from docx and pptx. JPG and tiff go to exif, the other picture types to image.
    const Case cases[] = {
        {"/x/main.c", "plain_text"},
        {"/x/notes.MD", "plain_text"},
        {"/x/a.gitignore", "plain_text"},
        {"/x/page.HTML", "plain_text"},
        {"/x/q.graphql", "plain_text"},
        {"/x/doc.rtf", "plain_text"},
        {"/x/README", "plain_text"},
        {"/x/readme", "plain_text"},
        {"/x/Makefile", "plain_text"},
        {"/x/Dockerfile", "plain_text"},
        {"/x/README.md", "plain_text"},
        {"/x/README.rst", "unsupported"},
        {"/x/Makefile.am", "unsupported"},
        {"/x/.gitignore", "unsupported"},
        {"/x/thesis.tex", "latex"},
        {"/x/thesis.LaTeX", "latex"},
        {"/x/r.pdf", "pdf"},
        {"/x/r.docx", "docx"},
        {"/x/r.pptx", "pptx"},
        {"/x/r.xls", "xlsx"},
        {"/x/r.xlsx", "xlsx"},
        {"/x/r.ods", "odt"},
        {"/x/r.odp", "odt"},
        {"/x/r.epub", "epub"},
        {"/x/m.eml", "eml"},
        {"/x/r.doc", "doc"},
        {"/x/r.ppt", "ppt"},
        {"/x/m.msg", "msg"},
        {"/x/photo.JPG", "exif"},
        {"/x/scan.tiff", "exif"},
        {"/x/photo.png", "image"},
        {"/x/raw.CR2", "image"},
        {"/x/photo.heic", "image"},
        {"/x/song.flac", "audio"},
        {"/x/voice.opus", "audio"},
        {"/x/clip.webm", "video"},
        {"/x/clip.MOV", "video"},
        {"/x/data.xyz", "unsupported"},
        {"/x/noext", "unsupported"},
        {"/x/trailing.", "unsupported"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reader_name_for(c.path), c.reader) << c.path;
    }
}

TEST(Dispatch, RecordsThatNeverOpenTheFile) {
    // The file name keeps its case in the text, while the format is lower-cased: report.PDF gives
    // pdf.
    ExtractedContent n = name_only("/Volumes/Disk/report.PDF");
    EXPECT_EQ(n.text, "File: report.PDF Location: /Volumes/Disk");
    EXPECT_EQ(dump_json(*n.metadata), R"({"format":"pdf","type":"name_only"})");

    // Missing files with these extensions still give their records.
    auto unsupported = extract_with_metadata("/nonexistent/data.xyz");
    ASSERT_TRUE(unsupported.ok());
    EXPECT_EQ(unsupported->text, "File: data.xyz Location: /nonexistent");
    EXPECT_EQ(dump_json(*unsupported->metadata), R"({"format":"xyz","type":"unsupported"})");

    // The whole name counts as the stem, so the format is present but empty.
    auto dotfile = extract_with_metadata("/nonexistent/.gitignore");
    ASSERT_TRUE(dotfile.ok());
    EXPECT_EQ(dump_json(*dotfile->metadata), R"({"format":"","type":"unsupported"})");

    // An image record comes from the name too, but has its own wording and no location.
    auto image = extract_with_metadata("/nonexistent/photo.png");
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->text, "Image file: photo.png");
    EXPECT_EQ(dump_json(*image->metadata), R"({"format":"png","type":"image"})");

    // A path without a file name gives empty names.
    EXPECT_EQ(name_only("/").text, "File:  Location: ");
    EXPECT_EQ(name_only("report.pdf").text, "File: report.pdf Location: ");
}

TEST(Dispatch, MissingPlainTextFileIsTheOsError) {
    // Unlike the records above, plain text has to be opened, so the system's message must reach
    // the caller.
    auto r = extract_with_metadata("/nonexistent/notes.txt");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

TEST(Dispatch, PlainTextHasNoMetadataAndOtherReadersSortTheirKeys) {
    TempDir dir;
    write_file(dir / "a.py", "print('hi')\n");
    auto plain = extract_with_metadata(dir / "a.py");
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->text, "print('hi')\n");
    // Absent metadata differs from an empty object, so callers must test before dereferencing.
    EXPECT_FALSE(plain->metadata.has_value());

    Json unsorted = Json::object();
    unsorted["type"] = "pdf";
    unsorted["page_count"] = 2;
    // The nested object shows that sorting reaches through arrays: y, text, height comes out as
    // height, text, y.
    unsorted["ocr_words"] = Json::array({Json{{"y", 1}, {"text", "a"}, {"height", 2}}});
    EXPECT_EQ(dump_json(sorted_keys(unsorted)),
              R"({"ocr_words":[{"height":2,"text":"a","y":1}],"page_count":2,"type":"pdf"})");
}

TEST(Dispatch, AStopRequestedBeforehandCancels) {
    TempDir dir;
    write_file(dir / "a.txt", "text");
    std::stop_source stop;
    // Stopping before the call leaves nothing to timing, and as the file exists the error cannot
    // come from a failed open.
    stop.request_stop();
    ExtractOptions options;
    options.stop = stop.get_token();
    auto r = extract_with_metadata(dir / "a.txt", options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kCancelledMessage);
}

}  // namespace
}  // namespace vantorel::extract
