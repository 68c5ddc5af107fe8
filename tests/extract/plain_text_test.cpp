#include <gtest/gtest.h>

#include "core/logging.h"
#include "extract/plain_text.h"
#include "extract/text_extractor.h"
#include "support/temp_dir.h"

namespace vantorel::extract {
namespace {

using testing::TempDir;
using testing::write_file;

std::string numbered_lines(size_t n, const char* end) {
    std::string s;
    for (size_t i = 1; i <= n; ++i) s += "line " + std::to_string(i) + end;
    return s;
}

TEST(PlainText, LineLimit) {
    TempDir dir;
    const std::string exact = numbered_lines(10000, "\r\n");
    write_file(dir / "exact.txt", exact);
    auto a = read_plain_text(dir / "exact.txt");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, exact);  // byte for byte, line ends and final break kept

    write_file(dir / "over.txt", numbered_lines(10001, "\r\n"));
    auto b = read_plain_text(dir / "over.txt");
    ASSERT_TRUE(b.ok());
    std::string expected = numbered_lines(10000, "\n");
    expected.pop_back();  // joined with "\n", no final break
    EXPECT_EQ(*b, expected);

    // An empty 10,001st line still counts as a line.
    write_file(dir / "empty_last.txt", numbered_lines(10000, "\n") + "\n");
    auto c = read_plain_text(dir / "empty_last.txt");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*c, expected);
}

TEST(PlainText, DecodesLenientlyAndUtf16WithBom) {
    TempDir dir;
    write_file(dir / "bad.txt", "na\xC3\xAFve \xFF end");
    auto bad = read_plain_text(dir / "bad.txt");
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(*bad, "na\xC3\xAFve \xEF\xBF\xBD end");

    std::string utf16("\xFF\xFE", 2);
    for (char ch : std::string("one\ntwo\n")) utf16 += std::string{ch, '\0'};
    write_file(dir / "wide.txt", utf16);
    auto wide = read_plain_text(dir / "wide.txt");
    ASSERT_TRUE(wide.ok());
    EXPECT_EQ(*wide, "one\ntwo\n");
}

TEST(PlainText, ReadsOnlyWhatTheBoundNeeds) {
    TempDir dir;
    // 200 kB in two lines: with a 1,000-byte bound the reader keeps a small prefix but still
    // reports the whole length.
    const std::string big = std::string(100000, 'a') + "\n" + std::string(99999, 'b') + "\n";
    write_file(dir / "big.log", big);
    auto r = read_plain_text_bounded(dir / "big.log", 1000);
    ASSERT_TRUE(r.ok());
    EXPECT_GE(r->text.size(), 1003u);
    EXPECT_LT(r->text.size(), 40000u);
    EXPECT_EQ(r->text.substr(0, 1000), big.substr(0, 1000));
    EXPECT_EQ(r->produced_bytes, big.size());

    // Many lines: nothing past the 10,000th line is kept.
    write_file(dir / "many.log", numbered_lines(50000, "\n"));
    auto m = read_plain_text_bounded(dir / "many.log", MAX_EXTRACTED_TEXT_BYTES);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->text.size() + 1, numbered_lines(10000, "\n").size());
}

TEST(PlainText, CapCutsAtCharacterBoundary) {
    TempDir dir;
    // 60,000,000 bytes in a few long lines. First: the byte at the cap starts a character.
    std::string text(60000000, 'x');
    for (size_t i = 1000000; i < text.size(); i += 7000000) text[i] = '\n';
    write_file(dir / "big.txt", text);
    auto a = extract_with_metadata(dir / "big.txt");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->text.size(), MAX_EXTRACTED_TEXT_BYTES);
    EXPECT_EQ(a->text, text.substr(0, MAX_EXTRACTED_TEXT_BYTES));

    // A three-byte character straddling the cap is given up whole.
    text.replace(MAX_EXTRACTED_TEXT_BYTES - 1, 3, "\xE2\x82\xAC");
    write_file(dir / "big.txt", text);
    auto b = extract_with_metadata(dir / "big.txt");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->text.size(), MAX_EXTRACTED_TEXT_BYTES - 1);
}

}  // namespace
}  // namespace vantorel::extract
