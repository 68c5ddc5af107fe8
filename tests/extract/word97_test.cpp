/*
 * Tests Word 97 extraction layer by layer: characters turned into text, the piece table parsed
 * from a CLX, then whole files through extract_doc. DocFixture turns text runs into a WordDocument
 * stream and the matching CLX, which maps character positions to byte offsets; parse_piece_table
 * reads that map and decode_pieces follows it through the stream. At file level, content that
 * cannot be read gives a successful result holding a placeholder and a reason, while a file that
 * does not exist gives an error.
 */
#include "extract/word97.h"

#include <gtest/gtest.h>

#include <functional>

#include "extract/cfb_writer.h"
#include "extract/legacy.h"
#include "extract/legacy_fixtures.h"
#include "support/temp_dir.h"

namespace vantorel::extract::ole2 {
namespace {

using namespace testing::word;
using testing::CfbWriter;
using testing::le16;
using testing::le32;
using testing::utf16le;

// Runs one UTF-16 run through the real parser and decoder. word_document fills clx, so it must be
// called before the table is parsed. A parse failure is recorded and yields an empty string.
std::string decode_unicode(std::string_view utf8) {
    DocFixture d;
    d.runs = {unicode(utf8)};
    std::string clx;
    std::string wd = d.word_document(&clx);
    auto pieces = parse_piece_table(clx);
    EXPECT_TRUE(pieces.ok());
    return pieces.ok() ? decode_pieces(wd, *pieces) : "";
}

struct TextCase {
    const char* name;
    std::string stored;
    std::string expected;
};

class WordCharacters : public ::testing::TestWithParam<TextCase> {};

TEST_P(WordCharacters, BecomeText) {
    EXPECT_EQ(decode_unicode(GetParam().stored), GetParam().expected);
}

// A cell mark 0x07 becomes a tab, and a second one right after it ends the row: A, 07, B, 07, 07,
// C gives "A\tB\nC". Text in between clears that state; a dropped control code does not. Fields
// run from 0x13 through 0x14 to 0x15, and only the part after 0x14 shows. In the nested case the
// inner result "x" stays hidden because it lies in the outer instruction. Runs of paragraph ends
// shrink to one blank line, and spaces go at line ends but not at line starts.
const TextCase kCharacterCases[] = {
    {"TableCells",
     "A\x07"
     "B\x07\x07"
     "C",
     "A\tB\nC"},
    {"TextBetweenCellsClearsRowEnd",
     "A\x07"
     "B\x07"
     "C\x07\x07",
     "A\tB\tC"},
    {"ControlCodeKeepsRowEnd",
     "A\x07\x01\x07"
     "B",
     "A\nB"},
    {"HyperlinkShowsOnlyItsResult", "See \x13 HYPERLINK \"http://x.example\" \x14site\x15 now",
     "See site now"},
    {"NestedFieldInInstruction",
     "\x13"
     "A \x13 B \x14x\x15 C\x14shown\x15",
     "shown"},
    {"FieldWithoutResult",
     "a\x13 PAGE \x15"
     "b",
     "ab"},
    {"Breaks",
     "one\rtwo\x0Bthree\x0C"
     "four\x0E"
     "five",
     "one\ntwo\nthree\nfour\nfive"},
    {"HyphenAndTab",
     "a\x1E"
     "b\tc",
     "a-b\tc"},
    {"ControlCodesDropped",
     "a\x01\x02\x08\x0A"
     "b\x1F"
     "c",
     "abc"},
    {"BlankParagraphsCollapse", "a\r\r\r\rb", "a\n\nb"},
    {"TrailingSpacesAndEnds", "\r\rx  \r  indented \t\r\r", "x\n  indented"},
    {"NonAscii", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
};

// The name field becomes part of the test name, so it may hold only letters, digits and
// underscores, and must be unique in the table.
INSTANTIATE_TEST_SUITE_P(Cases, WordCharacters, ::testing::ValuesIn(kCharacterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WordPieces, CompressedAndUnpairedSurrogates) {
    DocFixture d;
    // Byte 0x81 has no character in Windows-1252 and becomes U+FFFD. In the last run 0xD800 lacks
    // its second half: it is replaced alone, and the "y" after it survives.
    d.runs = {compressed("\x93quoted\x94 \x81 \xE9"), unicode("x"),
              StoredRun{le16(0xD800) + le16('y'), false}};
    std::string clx;
    std::string wd = d.word_document(&clx);
    auto pieces = parse_piece_table(clx);
    ASSERT_TRUE(pieces.ok());
    EXPECT_EQ(decode_pieces(wd, *pieces),
              "\xE2\x80\x9Cquoted\xE2\x80\x9D \xEF\xBF\xBD \xC3\xA9x\xEF\xBF\xBDy");
}

TEST(WordPieces, PiecesPastTheStreamAddWhatIsThere) {
    // Six bytes in all: a, b, c, 0, d, 0. The first piece reads them one by one and drops the
    // zeros, giving "abcd"; the second reads UTF-16 from byte 2 and adds "cd". The last two add
    // nothing. For compressed pieces the offset is stored doubled, hence 2000 * 2.
    const std::string wd = std::string("ab") + utf16le("cd");
    std::vector<Piece> pieces = {
        {0, 10, 0, true},           // compressed: only "ab" and the bytes of "cd" exist
        {10, 20, 2, false},         // UTF-16 from byte 2: "cd", then the stream ends
        {20, 30, 1000, false},      // starts beyond the stream
        {30, 40, 2000 * 2, true}};  // compressed, beyond the stream
    EXPECT_EQ(decode_pieces(wd, pieces), "abcdcd");
}

TEST(WordPieces, RepeatedPiecesOverTheSameBytesStayBounded) {
    // A hostile table: every piece claims the whole stream of dropped control codes. Without a
    // bound the work is pieces x stream size; with it, twice the stream.
    const std::string wd(1 << 16, '\x01');
    // Unbounded, this would be 200,000 * 65,536, about 13 billion bytes; twice the stream is
    // 131,072.
    std::vector<Piece> pieces(200000, Piece{0, 1u << 16, 0, true});
    pieces.push_back(Piece{0, 1, 0, true});
    EXPECT_EQ(decode_pieces(wd, pieces), "");
}

TEST(WordText, StopsAtTheOutputLimit) {
    std::string out(WordText::kMaxOutputBytes, 'a');
    WordText builder;
    // At the limit, push refuses the character, returns false and leaves the output as it was. One
    // byte below, the character still fits and fills the output exactly.
    EXPECT_FALSE(builder.push(out, 'b'));
    EXPECT_EQ(out.size(), WordText::kMaxOutputBytes);
    out.pop_back();
    EXPECT_TRUE(builder.push(out, 'b'));
    EXPECT_EQ(out.back(), 'b');
}

TEST(WordText, FieldStackIsBoundedAt64) {
    std::string out;
    WordText builder;
    // Only 64 of the 70 begins are stacked, so 64 ends close them all. Were all 70 stacked, 6
    // fields would still be open and "free" would be hidden inside them.
    for (int i = 0; i < 70; ++i) builder.push(out, 0x13);
    for (int i = 0; i < 64; ++i) builder.push(out, 0x15);
    for (char c : std::string("free")) builder.push(out, static_cast<unsigned char>(c));
    EXPECT_EQ(out, "free") << "begins past the 64th were not stacked";
}

struct ClxCase {
    const char* name;
    std::string clx;
    std::string reason;  // empty: parses
    // Compared only when reason is empty.
    size_t pieces = 0;
};

// The declared length and the real number of bytes are set apart, so a table can claim more than
// it holds.
std::string pcdt(uint32_t lcb, size_t actual) {
    return "\x02" + le32(lcb) + std::string(actual, '\0');
}
// Two 4-byte positions and one 8-byte descriptor make the 16 bytes declared. In general n pieces
// take 12n + 4 bytes, which makes 16 the smallest table with a piece in it.
std::string one_piece(uint32_t first, uint32_t end, uint32_t fc) {
    std::string body = le32(first) + le32(end) + le16(0) + le32(fc) + le16(0);
    return "\x02" + le32(16) + body;
}

class PieceTables : public ::testing::TestWithParam<ClxCase> {};

TEST_P(PieceTables, ParseOrGiveTheReason) {
    auto r = parse_piece_table(GetParam().clx);
    if (GetParam().reason.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->size(), GetParam().pieces);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), GetParam().reason);
    }
}

// Entry 0x01 is a modifier with a 16-bit size and is skipped; 0x02 starts the table with a 32-bit
// size. A modifier whose size runs past the end counts as "no piece table", whereas one cut inside
// its size field is "truncated CLX". 12000016 bytes is the size for 1,000,001 pieces. A piece with
// equal start and end is valid but left out, so the result may be empty.
const ClxCase kClxCases[] = {
    {"OnePieceInSixteenBytes", one_piece(0, 5, 0x40000010), "", 1},
    {"ModifierThenTable", std::string("\x01") + le16(3) + "abc" + one_piece(0, 5, 0), "", 1},
    {"EmptyPieceDropped", one_piece(5, 5, 0), "", 0},
    {"Empty", "", "CLX has no piece table"},
    {"OnlyModifiers", std::string("\x01") + le16(2) + "ab" + "\x01" + le16(0),
     "CLX has no piece table"},
    {"ModifierSizeRunsOff", std::string("\x01") + le16(500) + "ab", "CLX has no piece table"},
    {"TruncatedModifier", std::string("\x01\x00", 2), "truncated CLX"},
    {"TruncatedTableHeader", std::string("\x02\x10\x00", 3), "truncated CLX"},
    {"TableTooShort", pcdt(8, 8), "piece table too short"},
    {"TableRunsPast", pcdt(100, 20), "piece table runs past the table stream"},
    {"TableImplausible", pcdt(12000016, 12000016), "piece table implausibly large"},
    {"UnknownEntry", "\x05zzzz", "unexpected CLX entry"},
};

INSTANTIATE_TEST_SUITE_P(Cases, PieceTables, ::testing::ValuesIn(kClxCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PieceTables, DescriptorFields) {
    // 0xC0001234 has bits 31 and 30 set. Bit 30 marks the piece as compressed, and both are
    // removed from the offset, leaving 0x1234.
    auto r = parse_piece_table(one_piece(3, 9, 0xC0001234));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].first, 3u);
    EXPECT_EQ((*r)[0].end, 9u);
    EXPECT_EQ((*r)[0].fc, 0x1234u) << "bit 31 is not part of fc";
    EXPECT_TRUE((*r)[0].compressed);
}

class WordFiles : public ::testing::Test {
  protected:
    // Returns the full path, so a call can be passed straight to extract.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        testing::write_file(p, bytes);
        return p;
    }
    // Records a failure without stopping the test and returns empty content in that case.
    ExtractedContent extract(const std::filesystem::path& p) {
        auto r = extract_doc(p, {});
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? std::move(r).value() : ExtractedContent{};
    }
    std::string name_text(const std::string& name) {
        return "File: " + name + " Location: " + dir_.path().string();
    }
    testing::TempDir dir_;
};

TEST_F(WordFiles, FastSavedDocumentReadsInCharacterOrder) {
    DocFixture d;
    // A modifier entry of 6 bytes ahead of the piece table, which the parser has to step over.
    d.clx_prefix = std::string("\x01") + le16(6) + "sprms!";
    // These bytes lie in the stream but no piece covers them, so a reader taking the stream from
    // end to end would wrongly include them.
    d.unreferenced = "OLD TEXT NOBODY POINTS AT";
    d.runs = {compressed("Quarterly report\r"),
              unicode("Revenue rose \xE2\x82\xAC"
                      "5M.\r"),
              compressed("Table:\r1\x07"
                         "2\x07\x07")};
    // The third run is stored first, so the output is right only if pieces are followed by
    // character position, not by offset.
    d.storage_order = {2, 0, 1};  // appended edits sit after the original text
    auto c = extract(write("report.doc", d.build()));
    EXPECT_EQ(c.text,
              "Quarterly report\nRevenue rose \xE2\x82\xAC"
              "5M.\nTable:\n1\t2");
    ASSERT_TRUE(c.metadata);
    // Two words in the first line, three in the second, then "Table:", "1" and "2" make 8.
    EXPECT_EQ(c.metadata->dump(), R"({"extractor_version":6,"type":"doc","word_count":8})");
}

TEST_F(WordFiles, TableStreamFallsBackToTheOtherName) {
    DocFixture d;
    d.runs = {compressed("found")};
    // The flag only says which stream to try first; the fixture is changed and built again to
    // cover both directions.
    d.flags = 0x02;  // names 1Table, only 0Table exists
    d.table_names = {"0Table"};
    EXPECT_EQ(extract(write("a.doc", d.build())).text, "found");
    d.flags = 0x00;  // names 0Table, only 1Table exists
    d.table_names = {"1Table"};
    EXPECT_EQ(extract(write("b.doc", d.build())).text, "found");
}

TEST_F(WordFiles, DocumentWithoutTextIsIndexedByName) {
    DocFixture d;
    // Just paragraph ends and spaces, so nothing is left after trimming. Unlike a placeholder, the
    // result keeps type "doc" and has a word count, here 0.
    d.runs = {compressed("\r\r  \r")};
    auto c = extract(write("blank.doc", d.build()));
    EXPECT_EQ(c.text, name_text("blank.doc"));
    EXPECT_EQ((*c.metadata)["word_count"], 0);
    EXPECT_EQ((*c.metadata)["type"], "doc");
}

struct ReasonCase {
    const char* name;
    // A function, so the file's bytes are built when the test runs and not while the table is
    // being set up.
    std::function<std::string()> file;
    std::string reason;
};

// A small readable document; each case changes one thing in it, so the reason it gets comes from
// that change.
DocFixture text_doc() {
    DocFixture d;
    d.runs = {compressed("text")};
    return d;
}
std::string with(std::function<void(DocFixture&)> edit) {
    DocFixture d = text_doc();
    edit(d);
    return d.build();
}
// The first `size` bytes of a Word 97 FIB without flags.
std::string fib_only(size_t size) {
    // The signature and version are good, so reading goes on until it meets the cut. The padding
    // is zero, which leaves all flags off, including the one for encryption.
    std::string b = le16(0xA5EC) + le16(0x00C1);
    b.resize(size, '\0');
    return b;
}
std::string only_stream(const std::string& name, const std::string& bytes) {
    CfbWriter w;
    w.stream(name, bytes);
    return w.build().bytes;
}

class WordPlaceholders : public ::testing::TestWithParam<ReasonCase> {};

// The call succeeds even though the document cannot be read: the text falls back to name and
// directory, and the reason goes into the metadata.
TEST_P(WordPlaceholders, RecordTheReason) {
    testing::TempDir dir;
    auto p = dir / "x.doc";
    testing::write_file(p, GetParam().file());
    auto r = extract_doc(p, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->text, "File: x.doc Location: " + dir.path().string());
    ASSERT_TRUE(r->metadata);
    EXPECT_EQ(r->metadata->dump(), Json({{"extractor_version", 6},
                                         {"format", "doc"},
                                         {"reason", GetParam().reason},
                                         {"type", "unsupported"}})
                                       .dump());
}

// The reasons also pin the order of checks. One byte is too short for a signature and counts as an
// empty stream; three bytes hold the signature but cut the version, giving "truncated FIB". The
// 0x1A9 bytes of "FibWithoutClxFields" end one byte before the CLX length field does. "Encrypted"
// sets bit 0 beside the table bit, and "NoTableStream" keeps a good header but has neither table
// stream.
const ReasonCase kReasonCases[] = {
    {"ThreeBytes", [] { return std::string("abc"); }, "not a compound file"},
    {"ZeroBytes", [] { return std::string(); }, "not a compound file"},
    {"CyclicFatChain",
     [] {
         DocFixture d = text_doc();
         // Long enough to pass the 4,096-byte cutoff below which compound files keep streams in
         // the mini stream, so the chain broken below is in the main FAT.
         d.runs = {compressed(std::string(6000, 'x'))};
         std::string clx;
         CfbWriter w;
         // The first stream call, which fills clx, is fully evaluated before the second call's
         // arguments, as C++17 guarantees for chained calls.
         w.stream("/WordDocument", d.word_document(&clx)).stream("/1Table", clx);
         auto img = w.build();
         uint32_t s = img.start_sector.at("/WordDocument");
         // The stream's fourth sector now leads back to its first, so following the chain would
         // never reach an end.
         img.set_fat(s + 3, s);
         return img.bytes;
     },
     "not a compound file"},
    {"NoWordDocument", [] { return only_stream("/Other", "x"); }, "no WordDocument stream"},
    {"EmptyStream", [] { return only_stream("/WordDocument", "\xEC"); },
     "empty WordDocument stream"},
    {"Word95", [] { return with([](DocFixture& d) { d.ident = 0xA5DC; }); }, "Word 6/95 document"},
    {"Word6", [] { return with([](DocFixture& d) { d.ident = 0xA5DB; }); }, "Word 6/95 document"},
    {"OldFib", [] { return with([](DocFixture& d) { d.nfib = 0x0065; }); }, "Word 6/95 document"},
    {"NoSignature", [] { return with([](DocFixture& d) { d.ident = 0x1234; }); },
     "no Word 97 signature"},
    {"ThreeByteFib", [] { return only_stream("/WordDocument", "\xEC\xA5\xC1"); }, "truncated FIB"},
    {"ShortFib", [] { return only_stream("/WordDocument", fib_only(11)); }, "truncated FIB"},
    {"Encrypted", [] { return with([](DocFixture& d) { d.flags = 0x03; }); },
     "password-protected document"},
    {"FibWithoutClxFields", [] { return only_stream("/WordDocument", fib_only(0x1A9)); },
     "truncated FIB"},
    {"NoTableStream", [] { return with([](DocFixture& d) { d.table_names.clear(); }); },
     "no table stream"},
    {"ClxOffsetOutside", [] { return with([](DocFixture& d) { d.fc_clx = 100000; }); },
     "piece table offset outside the table stream"},
    {"OnlyModifiers",
     [] { return with([](DocFixture& d) { d.clx = std::string("\x01") + le16(1) + "z"; }); },
     "CLX has no piece table"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WordPlaceholders, ::testing::ValuesIn(kReasonCases),
                         [](const auto& info) { return std::string(info.param.name); });

// RTF is recognised by its content despite the extension. The markup is kept as it stands, with no
// conversion, and the metadata names the container instead of a type or reason.
TEST_F(WordFiles, RtfUnderTheDocExtensionIsReadAsPlainText) {
    const std::string rtf = "{\\rtf1\\ansi Hello {\\b world}}";
    auto c = extract(write("letter.doc", rtf));
    EXPECT_EQ(c.text, rtf);
    ASSERT_TRUE(c.metadata);
    EXPECT_EQ(c.metadata->dump(), R"({"container":"rtf","extractor_version":6,"format":"doc"})");
}

// Here there is no content to describe, so the call fails and no placeholder is made. Error 2 is
// the system's code for a file that does not exist.
TEST_F(WordFiles, MissingFileIsAnError) {
    auto r = extract_doc(dir_ / "gone.doc", {});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("os error 2"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace vantorel::extract::ole2
