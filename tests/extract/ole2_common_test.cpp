// Files that only carry a legacy extension: ZIP packages under .doc and .ppt are read by the
// Office Open XML readers and stamped, damaged or empty packages become placeholders, and an
// Outlook item without a plain-text body falls back to its HTML body.
#include "extract/ole2_common.h"

#include <gtest/gtest.h>

#include "extract/legacy.h"
#include "extract/legacy_fixtures.h"
#include "extract/location_marker.h"
#include "extract/zip_writer.h"
#include "support/temp_dir.h"

namespace vantorel::extract::ole2 {
namespace {

using testing::TempDir;
using testing::ZipWriter;

// Gives "" both without metadata and without a reason key, so a comparison with an expected reason
// fails cleanly when a file was extracted normally.
std::string reason(const ExtractedContent& c) {
    return c.metadata ? c.metadata->value("reason", "") : "";
}

// The stamp keeps both facts: type and container tell what the bytes were, while format keeps the
// extension the file came with.
TEST(Disguised, DocxUnderTheDocExtension) {
    TempDir dir;
    ZipWriter()
        .add("word/document.xml",
             "<w:document><w:body><w:p><w:r><w:t>Zipped words</w:t></w:r></w:p></w:body>"
             "</w:document>")
        .write(dir / "new.doc");
    auto c = extract_doc(dir / "new.doc", {});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_NE(c->text.find("Zipped words"), std::string::npos) << c->text;
    ASSERT_TRUE(c->metadata);
    EXPECT_EQ((*c->metadata)["type"], "docx");
    EXPECT_EQ((*c->metadata)["format"], "doc");
    EXPECT_EQ((*c->metadata)["container"], "docx");
    EXPECT_EQ((*c->metadata)["extractor_version"], 6);
}

// The full dump shows that the stamp adds to the slide reader's own metadata, such as slide_count,
// and does not replace it.
TEST(Disguised, PptxUnderThePptExtension) {
    TempDir dir;
    ZipWriter()
        .add("ppt/slides/slide1.xml",
             "<p:sld><a:p><a:r><a:t>Zipped slide</a:t></a:r></a:p></p:sld>")
        .write(dir / "new.ppt");
    auto c = extract_ppt(dir / "new.ppt", {});
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->text, location_marker("slide", 1) + " Zipped slide");
    EXPECT_EQ(
        c->metadata->dump(),
        R"({"container":"pptx","extractor_version":6,"format":"ppt","slide_count":1,"type":"pptx"})");
}

// Both cases return a successful result whose metadata holds the reason, so a caller can't find
// them by checking ok() alone.
TEST(Disguised, DamagedOrEmptyPackagesArePlaceholders) {
    TempDir dir;
    // The four signature bytes of a ZIP entry are enough to send the file to the DOCX reader,
    // whose own error is then carried inside the reason.
    testing::write_file(dir / "broken.doc", std::string("PK\x03\x04", 4) + "not really a zip");
    auto broken = extract_doc(dir / "broken.doc", {});
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(reason(*broken).rfind("damaged zip: Failed to open DOCX as ZIP", 0), 0u)
        << reason(*broken);
    EXPECT_EQ((*broken->metadata)["format"], "doc");

    // This archive opens without error but has no slides, so the reason differs from that of a
    // damaged one.
    ZipWriter().add("docProps/app.xml", "<Properties/>").write(dir / "hollow.ppt");
    auto hollow = extract_ppt(dir / "hollow.ppt", {});
    ASSERT_TRUE(hollow.ok());
    EXPECT_EQ(reason(*hollow), "zip without a document inside");
    EXPECT_EQ(hollow->text, "File: hollow.ppt Location: " + dir.path().string());
}

// Uses the same bytes that give a placeholder above. A cancelled run must return an error instead,
// or an interrupted file would be recorded as a damaged one.
TEST(Disguised, StopRequestedDuringTheZipReaderIsNotAPlaceholder) {
    TempDir dir;
    testing::write_file(dir / "broken.doc", std::string("PK\x03\x04", 4) + "not really a zip");
    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    ExtractOptions options;
    options.stop = stop.get_token();
    auto r = extract_doc(dir / "broken.doc", options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kCancelledMessage);
}

TEST(OutlookHtml, BodyComesFromTheMarkupWhenThereIsNoPlainText) {
    TempDir dir;
    testing::msg::Msg m;
    // A body of nothing but spaces and line ends counts as no plain text. An absent body would not
    // test that.
    m.text("", 0x0037, "Hi").text("", 0x1000, "  \r\n");
    // Written straight through the container writer as a raw stream. The reader turns the two
    // paragraphs into two lines below the usual header block.
    m.w.stream("/__substg1.0_10130102", "<html><body><p>Hello</p><p>World</p></body></html>");
    testing::write_file(dir / "h.msg", m.build());
    auto c = extract_msg(dir / "h.msg", {});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->text, "Subject: Hi\nFrom: \nTo: \nDate: \n\nHello\nWorld");
}

}  // namespace
}  // namespace vantorel::extract::ole2
