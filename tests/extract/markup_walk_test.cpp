/*
 * Checks how Word, DrawingML, OpenDocument and HTML markup is turned into plain text. Most cases
 * are rows of a table, each passed through extract_text_from_xml and compared exactly, including
 * spaces and line breaks. Many fragments are incomplete or badly nested on purpose, because the
 * conversion has to give text for them too. A separate test feeds MarkupWalk in pieces, mixing
 * markup with literal text before finish takes the result. The last one covers
 * extract_xml_tag_value, which looks up the content of a single element.
 */
#include "extract/markup_walk.h"
#include "extract/office.h"

#include <gtest/gtest.h>

namespace vantorel::extract {
namespace {

// The name becomes part of the test's name, so it must be unique in the table and use only letters
// and digits.
struct WalkCase {
    const char* name;
    std::string xml;
    std::string text;
};

class MarkupWalkCases : public ::testing::TestWithParam<WalkCase> {};

TEST_P(MarkupWalkCases, GivesTheText) {
    EXPECT_EQ(extract_text_from_xml(GetParam().xml), GetParam().text);
}

// Inline elements join their text without a gap, paragraphs start a new line, headings get a blank
// line before them, and cells of a table row are separated by a space. Other tags count as a
// space, so "a<>b" gives "a b". For text:s, c="4" gives four spaces, a missing or unreadable count
// gives one, a huge count is capped, and spaces at the start of a line are dropped. A literal
// space before c="2" adds up to three. Entities are decoded once, so "&amp;lt;" ends as "&lt;".
const WalkCase kWalkCases[] = {
    {"RunsJoinAndParagraphsBreak",
     "<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t>"
     "</w:r></w:p>",
     "Hello\nWorld"},
    {"WordOverRunsWithFormattingProofingAndBookmark",
     "<w:p><w:r><w:t>mult</w:t></w:r><w:r><w:rPr><w:b/><w:color w:val=\"FF0000\"/></w:rPr>"
     "<w:t>i</w:t></w:r><w:proofErr w:type=\"spellStart\"/><w:bookmarkStart w:id=\"0\"/><w:r>"
     "<w:t>p</w:t></w:r><w:bookmarkEnd w:id=\"0\"/><w:hyperlink><w:r><w:t>le</w:t></w:r>"
     "</w:hyperlink><w:proofErr w:type=\"spellEnd\"/><w:r><w:t xml:space=\"preserve\"> words"
     "</w:t></w:r></w:p>",
     "multiple words"},
    {"FormattingRevisionInsideRunProperties",
     "<w:r><w:t>a</w:t></w:r><w:r><w:rPr><w:i/><w:rPrChange w:id=\"1\"><w:rPr><w:b/></w:rPr>"
     "</w:rPrChange></w:rPr><w:t>b</w:t></w:r><w:ins><w:r><w:t>c</w:t></w:r></w:ins>",
     "abc"},
    {"UnclosedRunPropertiesEndAtTheNextRun",
     "<w:tr><w:tc><w:p><w:r><w:rPr><w:b/><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r>"
     "<w:t>B</w:t><w:r><w:t>C</w:t></w:r></w:p></w:tc></w:tr>",
     "A BC"},
    {"DrawingRunsWithColourChange",
     "<a:p><a:r><a:rPr lang=\"en-US\" b=\"1\"><a:solidFill><a:srgbClr val=\"FF0000\"/>"
     "</a:solidFill></a:rPr><a:t>mult</a:t></a:r><a:r><a:rPr lang=\"en-US\"/><a:t>iple</a:t>"
     "</a:r></a:p><a:p><a:r><a:t>next</a:t></a:r></a:p>",
     "multiple\nnext"},
    {"OpenDocumentSpansAndMarkers",
     "<text:p>mult<text:span text:style-name=\"T1\">i</text:span>p<text:bookmark "
     "text:name=\"b\"/>l<text:soft-page-break/>e</text:p><text:p>two</text:p>",
     "multiple\ntwo"},
    {"OpenDocumentSpaceCounts",
     "<text:p>a<text:s text:c=\"4\"/>b<text:s/>c <text:s text:c='2'/>d<text:s text:c=\"x\"/>e"
     "</text:p><text:p><text:s text:c=\"3\"/>indented<text:s text:c=\"99999999999\"/>f</text:p>",
     "a    b c   d e\nindented                f"},
    {"HtmlInlineElements",
     "<p>mult<b>i</b><span class=\"x\">p</span><a href=\"#\">le</a></p><p>H<sub>2</sub>O "
     "<em>x</em><strong>y</strong></p><div>A</div><div>B</div>",
     "multiple\nH2O xy\nA\nB"},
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

// Text given to character_data is not parsed, so the angle brackets of the marker survive where
// markup would take them for a tag. Its outer spaces still follow the normal rules: the leading
// one disappears after the paragraph break and the trailing one at the end. finish is called on an
// rvalue, so it must be the last use of the walk.
TEST(MarkupWalk, CharacterDataPassesAnglesUnchanged) {
    MarkupWalk walk;
    walk.markup("<w:p><w:t>Body</w:t></w:p>");
    walk.character_data(" <<MARK:1>> ");
    walk.markup("<w:sectPr/>");
    EXPECT_EQ(std::move(walk).finish(), "Body\n<<MARK:1>>");
}

// Separates an element that is present but empty, which gives an empty string, from one without
// usable content, which gives no value.
TEST(XmlTagValue, FindsTrimmedContentOrNothing) {
    EXPECT_EQ(extract_xml_tag_value("<Words> 42 </Words>", "Words"), "42");
    EXPECT_EQ(extract_xml_tag_value("<WordsX>7</Words>", "Words"), "7");  // prefix match
    EXPECT_EQ(extract_xml_tag_value("<a><b></b></a>", "b"), "");
    // Entities are returned as written here, unlike in the text conversion, so a caller that wants
    // plain text has to decode them.
    EXPECT_EQ(extract_xml_tag_value("<dc:creator>A &amp; B</dc:creator>", "dc:creator"),
              "A &amp; B");
    // No value comes back for a self-closing element, a missing end tag, an unfinished start tag
    // or an absent element.
    EXPECT_FALSE(extract_xml_tag_value("<Words/>", "Words"));
    EXPECT_FALSE(extract_xml_tag_value("<Words>1", "Words"));
    EXPECT_FALSE(extract_xml_tag_value("<Words", "Words"));
    EXPECT_FALSE(extract_xml_tag_value("nothing", "Words"));
}

}  // namespace
}  // namespace vantorel::extract
