// The sample files in data/legacy (the ones a newcomer hands to `vantorel-dev extract`) read
// through the dispatch, and stay what the fixture builders make. Regenerate them with
// VANTOREL_WRITE_LEGACY_SAMPLES=1 after a deliberate change to the builders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "extract/legacy_fixtures.h"
#include "extract/location_marker.h"
#include "extract/text_extractor.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

// One sample file with the builder that makes it and the exact text and metadata JSON expected
// from reading it.
struct Sample {
    const char* file;
    std::string (*build)();
    std::string text;
    std::string metadata;
};

class LegacySamples : public ::testing::TestWithParam<Sample> {};

// Ties three things together: the file on disk must equal its builder's output byte for byte, and
// reading that file must give the expected text and metadata. A change to a builder therefore
// fails here until the file is written again.
TEST_P(LegacySamples, ReadThroughTheDispatch) {
    const std::filesystem::path path =
        std::filesystem::path(VANTOREL_TEST_DATA_DIR) / "legacy" / GetParam().file;
    const std::string built = GetParam().build();
    // Any value switches this on, even an empty one. The write comes before the comparison, so a
    // regenerating run compares the new file.
    if (std::getenv("VANTOREL_WRITE_LEGACY_SAMPLES")) testing::write_file(path, built);
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
    EXPECT_TRUE(testing::read_file(path) == built)
        << path << " differs from its builder; regenerate with VANTOREL_WRITE_LEGACY_SAMPLES=1";

    auto content = extract_with_metadata(path);
    ASSERT_TRUE(content.ok()) << content.error().message();
    EXPECT_EQ(content->text, GetParam().text);
    ASSERT_TRUE(content->metadata);
    // The whole dump is compared, so an added or missing field fails just like a changed value.
    EXPECT_EQ(content->metadata->dump(), GetParam().metadata);
}

// The word count of the first sample is the number of pieces between white space: 2 in the title,
// 5 in each of the next two lines and 4 in the table, 16 in all.
const Sample kSamples[] = {
    {"sample.doc", testing::sample_doc,
     "Legacy report\n\nPlain text in Windows-1252: caf\xC3\xA9.\n"
     "Unicode text: \xE2\x82\xAC 5, \xC3\xA9t\xC3\xA9.\nName\tValue\nAlpha\t1",
     R"({"extractor_version":6,"type":"doc","word_count":16})"},
    {"sample.ppt", testing::sample_ppt,
     location_marker("slide", 1) + " Welcome\nA text box\n\n" + location_marker("slide", 2) +
         " Second slide",
     R"({"extractor_version":6,"slide_count":2,"type":"ppt"})"},
    {"sample.msg", testing::sample_msg,
     "Subject: Quarterly numbers\nFrom: Ann Example <ann@example.com>\n"
     "To: Bob <bob@example.com>\nDate: Tue, 1 Jul 2003 10:52:37 +0000\n"
     "Cc: Cy <cy@example.com>\nAttachments: numbers.xlsx\n\n"
     "Hello Bob,\n\nthe numbers are attached.",
     R"({"attachment_count":1,"date":"Tue, 1 Jul 2003 10:52:37 +0000","extractor_version":6,)"
     R"("from":"Ann Example <ann@example.com>","subject":"Quarterly numbers",)"
     R"("to":"Bob <bob@example.com>","type":"msg"})"},
};

// Test names may not contain a dot, so "sample.doc" is named "doc". Each sample therefore needs an
// extension of its own.
INSTANTIATE_TEST_SUITE_P(Files, LegacySamples, ::testing::ValuesIn(kSamples), [](const auto& info) {
    std::string n = info.param.file;
    return n.substr(n.find('.') + 1);
});

TEST(LegacyDispatch, UpperCaseExtensionsAndDamagedFilesArePlaceholders) {
    testing::TempDir dir;
    // Keeps only the first 1000 bytes, so the reader is chosen by the upper case extension but
    // cannot open the container. The result is still a success, with the reason in the metadata
    // and the format in lower case.
    testing::write_file(dir / "OLD.DOC", testing::sample_doc().substr(0, 1000));
    auto r = extract_with_metadata(dir / "OLD.DOC");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(
        r->metadata->dump(),
        R"({"extractor_version":6,"format":"doc","reason":"not a compound file","type":"unsupported"})");
    // A file that does not exist is an error, unlike one that is damaged.
    EXPECT_FALSE(extract_with_metadata(dir / "missing.ppt").ok());
}

}  // namespace
}  // namespace vantorel::extract
