/*
 * Builds PowerPoint 97 record streams in memory, wraps them in compound files in a temporary
 * directory and checks the text, metadata or placeholder that extract_ppt gives back. Records are
 * appended to a Stream, and the value add returns serves as the record's offset. That fixes the
 * building order: slides and document first, then the persist directory listing their offsets,
 * then the user edit pointing at the directory. The last tests skip the file layer and hand single
 * records to ppt_text and collect_text.
 */
#include "extract/powerpoint97.h"

#include <gtest/gtest.h>

#include <map>

#include "extract/cfb_writer.h"
#include "extract/legacy.h"
#include "extract/legacy_fixtures.h"
#include "extract/location_marker.h"
#include "support/temp_dir.h"

namespace vantorel::extract::ole2 {
namespace {

using namespace testing::ppt;
using testing::CfbWriter;
using testing::le16;
using testing::le32;
using testing::utf16le;

// Numbers are positions in the presentation counted from 1; a slide without text uses up its
// number but gets no marker.
std::string marker(int n) {
    return location_marker(marker_kind::kSlide, n);
}

class PptFiles : public ::testing::Test {
  protected:
    // Passing nullopt for user leaves out the current-user stream. A failed extraction is recorded
    // without stopping the test, and empty content is returned.
    ExtractedContent extract(const std::string& document, std::optional<std::string> user,
                             const std::string& name = "deck.ppt") {
        auto p = dir_ / name;
        testing::write_file(p, build(document, user));
        auto r = extract_ppt(p, {});
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? std::move(r).value() : ExtractedContent{};
    }
    // The text expected when a file yields none of its own: its name and directory.
    std::string name_text(const std::string& name) {
        return "File: " + name + " Location: " + dir_.path().string();
    }
    testing::TempDir dir_;
};

// Three slides listed as 2, 3, 4 but stored in the order 4, 2, 3; slide 3 has no text.
struct ThreeSlides {
    Stream s;
    uint32_t edit = 0;
    explicit ThreeSlides(bool edit_points_to_itself = false) {
        uint32_t c = s.add(slide({"Box on three", "Shared"}));
        uint32_t a = s.add(slide({"Box one", "Title one", "Shared", "Box one"}));
        uint32_t b = s.add(slide({}));
        // The first list, set apart by its extra argument 1, names id 9, which the directory
        // lacks. Neither "Master text" nor a fourth slide may show up in the results.
        uint32_t doc = s.add(container(
            kDocument, {atom(0x03E9, std::string(40, '\0')),
                        container(kSlideList, {persist_atom(9), chars("Master text")}, 1),
                        container(kSlideList, {persist_atom(2), chars("Title one"), persist_atom(3),
                                               persist_atom(4), chars("Title three")})}));
        // Ids count up from 1 in the order given, so doc is 1, a is 2, b is 3 and c is 4, matching
        // the persist atoms above.
        uint32_t dir = s.add_directory(1, {doc, a, b, c});
        // Taken before the edit is added, because the edit may have to contain its own offset.
        edit = static_cast<uint32_t>(s.bytes.size());
        s.add(user_edit(edit_points_to_itself ? edit : 0, dir, 1));
    }
};

TEST_F(PptFiles, SlidesInPresentationOrderWithTheirTextOnce) {
    ThreeSlides deck;
    auto c = extract(deck.s.bytes, current_user(kPlainToken, deck.edit));
    // The title from the slide list comes first, and the same text inside the slide is not
    // repeated. "Shared" stays in both slides, so repeats are dropped per slide. Slide 2 is empty:
    // no marker, but it counts in slide_count.
    EXPECT_EQ(c.text, marker(1) + " Title one\nBox one\nShared\n\n" + marker(3) +
                          " Title three\nBox on three\nShared");
    ASSERT_TRUE(c.metadata);
    EXPECT_EQ(c.metadata->dump(), R"({"extractor_version":6,"slide_count":3,"type":"ppt"})");
}

// The edit names itself as its predecessor, so a reader following the chain without a stop would
// loop forever.
TEST_F(PptFiles, EditChainPointingToItselfEndsAfterOneEdit) {
    ThreeSlides deck(true);
    auto c = extract(deck.s.bytes, current_user(kPlainToken, deck.edit));
    EXPECT_EQ((*c.metadata)["slide_count"], 3);
    EXPECT_NE(c.text.find("Box on three"), std::string::npos);
}

// Saved twice: the second save appends a new version of the first slide, a persist directory
// naming only that slide, and an edit that points back to the first one.
std::string saved_twice(uint32_t* newest_edit) {
    Stream s;
    uint32_t first = s.add(slide({"Old first"}));
    uint32_t second = s.add(slide({"Second"}));
    // The list puts id 3 before id 2, so "Second" is slide 1 although it is stored later.
    uint32_t doc =
        s.add(container(kDocument, {container(kSlideList, {persist_atom(3), persist_atom(2)})}));
    uint32_t dir1 = s.add_directory(1, {doc, first, second});
    uint32_t edit1 = s.add(user_edit(0, dir1, 1));
    uint32_t first_v2 = s.add(slide({"New first"}));
    // This directory starts at id 2 and replaces only that entry; ids 1 and 3 must still come from
    // dir1 through the link to edit1.
    uint32_t dir2 = s.add_directory(2, {first_v2});
    *newest_edit = s.add(user_edit(edit1, dir2, 1));
    return s.bytes;
}

TEST_F(PptFiles, IncrementalSavesReadTheLatestVersion) {
    uint32_t newest = 0;
    const std::string doc = saved_twice(&newest);
    const std::string expected = marker(1) + " Second\n\n" + marker(2) + " New first";
    // The starting edit comes from the current-user stream, or from a scan when that stream is
    // missing or too short to hold it (12 bytes is not taken as encrypted either).
    EXPECT_EQ(extract(doc, current_user(kPlainToken, newest)).text, expected);
    EXPECT_EQ(extract(doc, current_user(kPlainToken, newest).substr(0, 12)).text, expected);
    EXPECT_EQ(extract(doc, std::nullopt).text, expected);
    // Offset 0 is where the first slide record sits, not an edit, so the newest edit has to be
    // found another way.
    EXPECT_EQ(extract(doc, current_user(kPlainToken, 0)).text, expected);
}

// With no document, directory or edit, slide records are taken as they lie in the stream. The
// unrelated record is skipped, and the empty second slide still makes "Three" number 3.
TEST_F(PptFiles, MissingSlideListFallsBackToSlidesInStreamOrder) {
    Stream s;
    s.add(atom(0x0FC9, "junk"));
    s.add(slide({"One"}));
    s.add(slide({}));
    s.add(slide({"Three", "Three"}));
    auto c = extract(s.bytes, std::nullopt);
    EXPECT_EQ(c.text, marker(1) + " One\n\n" + marker(3) + " Three");
    EXPECT_EQ((*c.metadata)["slide_count"], 3);
}

TEST_F(PptFiles, SlidesWithoutTextAreIndexedByName) {
    Stream s;
    uint32_t a = s.add(slide({}));
    // Spaces are trimmed to nothing, so this slide counts as one without text.
    uint32_t b = s.add(slide({"   "}));
    uint32_t doc =
        s.add(container(kDocument, {container(kSlideList, {persist_atom(2), persist_atom(3)})}));
    uint32_t dir = s.add_directory(1, {doc, a, b});
    uint32_t edit = s.add(user_edit(0, dir, 1));
    auto c = extract(s.bytes, current_user(kPlainToken, edit), "quiet.ppt");
    EXPECT_EQ(c.text, name_text("quiet.ppt"));
    EXPECT_EQ((*c.metadata)["slide_count"], 2);
}

TEST_F(PptFiles, Placeholders) {
    // Gives an empty string when there is no reason, so a normally extracted file fails the
    // comparison with a readable message.
    auto reason = [](const ExtractedContent& c) {
        return c.metadata ? c.metadata->value("reason", "") : "";
    };
    ThreeSlides deck;
    // The deck is the one that reads normally above; only the token differs, and that alone
    // decides.
    auto encrypted = extract(deck.s.bytes, current_user(0xF3D1C4DF, deck.edit));
    EXPECT_EQ(reason(encrypted), "password-protected presentation");
    EXPECT_EQ(encrypted.text, name_text("deck.ppt"));
    EXPECT_EQ((*encrypted.metadata)["format"], "ppt");
    EXPECT_EQ((*encrypted.metadata)["type"], "unsupported");

    EXPECT_EQ(reason(extract(atom(0x0FC9, "no slides here"), std::nullopt)), "no slides found");

    CfbWriter w;
    w.stream("/Pictures", "x");
    testing::write_file(dir_ / "nodoc.ppt", w.build().bytes);
    auto nodoc = extract_ppt(dir_ / "nodoc.ppt", {});
    ASSERT_TRUE(nodoc.ok());
    EXPECT_EQ(reason(*nodoc), "no PowerPoint Document stream");

    testing::write_file(dir_ / "text.ppt", "{\\rtf1 not a presentation}");
    auto rtf = extract_ppt(dir_ / "text.ppt", {});
    ASSERT_TRUE(rtf.ok());
    EXPECT_EQ(reason(*rtf), "not a compound file");
}

struct AtomCase {
    const char* name;
    std::string record;
    // nullopt means the record is not a text record at all, which differs from a text record that
    // is empty.
    std::optional<std::string> text;
};

class PptAtoms : public ::testing::TestWithParam<AtomCase> {};

TEST_P(PptAtoms, Text) {
    auto r = ppt_record_at(GetParam().record, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(ppt_text(*r), GetParam().text);
}

// In "Surrogates" the lone 0xDC00 becomes U+FFFD and the single byte "z" after it is dropped as
// half a UTF-16 unit. In "BodyCutAtTheEnd" the header claims 1000 bytes but 5 follow, and those 5
// are used.
const AtomCase kAtomCases[] = {
    {"ParagraphEnd", chars("Title\rLine"), "Title\nLine"},
    {"VerticalTab",
     chars("a\x0B"
           "b"),
     "a\nb"},
    {"TabStaysLineFeedGoes", chars("a\tb\nc\x01"), "a\tbc"},
    {"Trimmed", chars("  spaced out \r"), "spaced out"},
    {"Surrogates", atom(kChars, utf16le("\xF0\x9F\x98\x80") + le16(0xDC00) + "z"),
     "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
    {"Bytes", atom(kBytes, "\x93hi\x94 caf\xE9"), "\xE2\x80\x9Chi\xE2\x80\x9D caf\xC3\xA9"},
    {"BodyCutAtTheEnd", (le16(0) + le16(kBytes) + le32(1000) + "short"), "short"},
    {"OtherRecord", atom(0x0FA1, "abc"), std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, PptAtoms, ::testing::ValuesIn(kAtomCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PptCollect, SearchesTwentyFiveLevels) {
    auto nested = [](int levels, const std::string& text) {
        std::string r = chars(text);
        for (int i = 0; i < levels; ++i) r = container(kShape, {r});
        return r;
    };
    SlideTexts slide;
    // The search starts at depth 0, so 24 containers put the text at depth 24, the last one
    // searched, and 25 put it one too deep. "top" shows that the search goes on after a branch is
    // cut.
    collect_text(nested(24, "deep") + nested(25, "too deep") + chars("top"), 0, slide);
    EXPECT_EQ(slide.texts, (std::vector<std::string>{"deep", "top"}));
}

TEST(PptCollect, StopsAt4096Texts) {
    std::string records;
    // Every text is a different number, so dropping repeats cannot lower the count; 0 to 4095 are
    // the 4096 kept.
    for (int i = 0; i < 5000; ++i) records += chars(std::to_string(i));
    SlideTexts slide;
    collect_text(records, 0, slide);
    EXPECT_EQ(slide.texts.size(), 4096u);
    EXPECT_EQ(slide.texts.back(), "4095");
}

}  // namespace
}  // namespace vantorel::extract::ole2
