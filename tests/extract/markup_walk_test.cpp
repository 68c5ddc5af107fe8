#include "extract/markup_walk.h"
#include "extract/office.h"

#include <gtest/gtest.h>

namespace vantorel::extract {
namespace {

struct WalkCase {
    const char* name;
    std::string xml;
    std::string text;
};

class MarkupWalkCases : public ::testing::TestWithParam<WalkCase> {};

TEST_P(MarkupWalkCases, GivesTheText) {
    EXPECT_EQ(extract_text_from_xml(GetParam().xml), GetParam().text);
}

const WalkCase kWalkCases[] = {
    {"RunsSplitAtTagsAndParagraphsBreak",
     "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t>"
     "</w:r></w:p>",
     "Hel lo\nWorld"},
    {"HeadingStyleGetsABlankLine",
     "<w:p><w:r><w:t>Intro</w:t></w:r></w:p><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>"
     "<w:r><w:t>Head</w:t></w:r></w:p>",
     "Intro\n\nHead"},
    {"SubtitleIsNoTitle",
     "<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:pStyle w:val=\"Subtitle\"/><w:t>B</w:t></w:p>",
     "A\nB"},
    {"GermanHeadingStyle", "<w:t>A</w:t><w:pStyle w:val=\"berschrift1\"/><w:t>B</w:t>", "A\n\nB"},
    {"TableRowOnOneLine",
     "<w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B</w:t></w:r>"
     "</w:p></w:tc></w:tr><w:p><w:t>after</w:t></w:p>",
     "A B\nafter"},
    {"HtmlParagraphs", "<p>One</p><p>Two</p>", "One\nTwo"},
    {"NamesAreCaseSensitive", "<P>One</P><P>Two</P>", "One Two"},
    {"BreakOpenOrSelfClosing", "a<br>b<br/>c</br>d", "a\nb\nc d"},
    {"DrawingBreakIsOnlyASpace", "<a:t>x</a:t><a:br/><a:t>y</a:t>", "x y"},
    {"TabElement", "<w:t>a</w:t><w:tab/><w:t>b</w:t>", "a b"},
    {"HtmlHeadingsStandApart", "<p>x</p><h2>Title</h2><p>y</p>", "x\n\nTitle\ny"},
    {"EntitiesDecodedOnce", "a &amp;lt; b", "a &lt; b"},
    {"KnownEntities", "&quot;q&quot; &apos;s&#8217; &#8220;d&#8221; &gt;",
     "\"q\" 's' \xE2\x80\x9C"
     "d\xE2\x80\x9D >"},
    {"OtherReferencesStay", "a&#160;b &nbsp;", "a&#160;b &nbsp;"},
    {"GreaterThanOutsideATag", "x > y", "x > y"},
    {"CdataEndsAtItsFirstGreaterThan", "<![CDATA[a<b>c]]>d", "c]]>d"},
    {"ScriptTextIsKept", "<script>var x = 1;</script>", "var x = 1;"},
    {"WhitespaceCollapsesIncludingNoBreakSpace", "a \t\n\xC2\xA0 b", "a b"},
    {"UnfinishedTagIsDropped", "text<w:t attr", "text"},
    {"EmptyAndSlashOnlyTags", "a<>b</>c<//>d", "a b c d"},
    {"CellDepthNeverGoesNegative", "</w:tc></w:tc><w:p>x</w:p><w:p>y</w:p>", "x\ny"},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Walk, MarkupWalkCases, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MarkupWalk, CharacterDataPassesAnglesUnchanged) {
    MarkupWalk walk;
    walk.markup("<w:p><w:t>Body</w:t></w:p>");
    walk.character_data(" <<MARK:1>> ");
    walk.markup("<w:sectPr/>");
    EXPECT_EQ(std::move(walk).finish(), "Body\n<<MARK:1>>");
}

TEST(XmlTagValue, FindsTrimmedContentOrNothing) {
    EXPECT_EQ(extract_xml_tag_value("<Words> 42 </Words>", "Words"), "42");
    EXPECT_EQ(extract_xml_tag_value("<WordsX>7</Words>", "Words"), "7");  // prefix match
    EXPECT_EQ(extract_xml_tag_value("<a><b></b></a>", "b"), "");
    EXPECT_EQ(extract_xml_tag_value("<dc:creator>A &amp; B</dc:creator>", "dc:creator"),
              "A &amp; B");
    EXPECT_FALSE(extract_xml_tag_value("<Words/>", "Words"));
    EXPECT_FALSE(extract_xml_tag_value("<Words>1", "Words"));
    EXPECT_FALSE(extract_xml_tag_value("<Words", "Words"));
    EXPECT_FALSE(extract_xml_tag_value("nothing", "Words"));
}

}  // namespace
}  // namespace vantorel::extract
