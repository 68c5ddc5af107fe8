#include <gtest/gtest.h>

#include "core/text_case.h"
#include "extract/location_marker.h"
#include "extract/text_codec.h"

namespace vantorel::extract {
namespace {

TEST(TextCodec, Utf8LossyReplacesEachInvalidSequenceOnce) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // A truncated three-byte sequence is one replacement, not two.
        {"a\xE2\x82"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        // Surrogates encoded in UTF-8 and overlong forms are invalid.
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // A real U+FFFD stays; a four-byte sequence cut after three bytes is replaced.
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x98"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(TextCodec, Utf16AndWindows1252) {
    // "h", U+00E9, U+1F600 as a pair, then an unpaired high surrogate and an odd last byte.
    const std::string le("h\0\xE9\0\x3D\xD8\x00\xDE\x3D\xD8x", 11);
    EXPECT_EQ(utf16le_lossy(le), "h\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
    const std::string be("\0h\xD8\x3D", 4);
    EXPECT_EQ(utf16be_lossy(be), "h\xEF\xBF\xBD");
    EXPECT_EQ(windows1252_to_utf8("\x80\x81\xE9\x93"),
              "\xE2\x82\xAC\xEF\xBF\xBD\xC3\xA9\xE2\x80\x9C");
}

TEST(TextCodec, DecodeTextChoosesTheEncoding) {
    TextEncoding enc;
    EXPECT_EQ(decode_text("caf\xC3\xA9", &enc), "caf\xC3\xA9");
    EXPECT_EQ(enc, TextEncoding::Utf8);
    // UTF-8 with one damaged byte stays UTF-8.
    EXPECT_EQ(decode_text("caf\xC3\xA9 \xFF", &enc), "caf\xC3\xA9 \xEF\xBF\xBD");
    EXPECT_EQ(enc, TextEncoding::Utf8);
    EXPECT_EQ(decode_text(std::string("\xFF\xFEh\0i\0", 6), &enc), "hi");
    EXPECT_EQ(enc, TextEncoding::Utf16Le);
    EXPECT_EQ(decode_text(std::string("\xFE\xFF\0h\0i", 6), &enc), "hi");
    EXPECT_EQ(enc, TextEncoding::Utf16Be);
    // A Latin-1 text without any UTF-8 sequence is legacy text and keeps its letters.
    const std::string latin = decode_text(
        "Le caf\xE9 de la gare est ferm\xE9 le dimanche, la cr\xE8me br\xFBl\xE9"
        "e est d\xE9licieuse et tr\xE8s appr\xE9"
        "ci\xE9"
        "e.",
        &enc);
    EXPECT_EQ(enc, TextEncoding::Legacy);
    EXPECT_NE(latin.find("caf\xC3\xA9"), std::string::npos) << latin;
    EXPECT_NE(latin.find("cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"), std::string::npos) << latin;
    // Cyrillic in Windows-1251: read as Windows-1252 it would be Latin letters.
    const std::string russian =
        "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства.";
    std::string cp1251;
    for (size_t i = 0; i < russian.size();) {
        const auto b = static_cast<unsigned char>(russian[i]);
        if (b < 0x80) {
            cp1251.push_back(russian[i++]);
            continue;
        }
        const char32_t cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(russian[i + 1]) & 0x3F);
        // А..я are U+0410..U+044F at 0xC0..0xFF; ё is U+0451 at 0xB8.
        cp1251.push_back(static_cast<char>(cp == 0x451 ? 0xB8 : cp - 0x410 + 0xC0));
        i += 2;
    }
    EXPECT_EQ(decode_text(cp1251, &enc), russian);
    EXPECT_EQ(enc, TextEncoding::Legacy);
}

TEST(TextCodec, LowerTrimLinesWords) {
    EXPECT_EQ(to_lower("README.Md"), "readme.md");
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(to_lower("ΟΔΟΣ ΣΑ"), "οδο\xCF\x82 \xCF\x83\xCE\xB1");  // final sigma by context
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\n"), "a b");
    EXPECT_EQ(trim_white_space(" \xEF\xBB\xBFx "), "\xEF\xBB\xBFx");  // U+FEFF is not whitespace
    const auto lines = split_lines("a\r\nb\n\nc\r");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "c\r");
    EXPECT_EQ(split_lines("a\n").size(), 1u);
    EXPECT_EQ(count_words(" one\xC2\xA0two\xE2\x80\x83three "), 3u);
    // Han and kana characters (and Thai ones) are each a word; a Latin run inside stays one.
    EXPECT_EQ(count_words("吾輩は猫である PDF文書"), 2u);
    EXPECT_EQ(count_text_words("吾輩は猫である PDF文書"), 10u);
    EXPECT_EQ(count_text_words("สวัสดี ok"), 7u);
    EXPECT_EQ(count_text_words(" one\xC2\xA0two\xE2\x80\x83three "), 3u);
    EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 2), 1u);
    EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 3), 3u);
}

TEST(LocationMarker, ExactForm) {
    const std::string m = location_marker(marker_kind::kPage, 3);
    EXPECT_EQ(m, "\xEF\xBB\xBF<<PAGE_BREAK:page:3>>\xEF\xBB\xBF");
    EXPECT_EQ(kMarkerPrefix.size(), 16u);
    EXPECT_EQ(kMarkerSuffix.size(), 5u);
}

}  // namespace
}  // namespace vantorel::extract
