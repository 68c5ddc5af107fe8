#include "core/text_case.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace vantorel {
namespace {

TEST(TextCaseTest, WholeStringLowerCasing) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"Hello, World 42", "hello, world 42"},
        {"", ""},
        {"GRÜẞE", "grüße"},                          // ẞ (3 bytes) becomes ß (2 bytes)
        {"İz", "i\xCC\x87z"},                        // İ (2 bytes) becomes i + U+0307
        {"ΟΔΟΣ ΟΔΟΣ.", "οδο\xCF\x82 οδο\xCF\x82."},  // final sigma at each word's end
        {"ΣΑ", "\xCF\x83\xCE\xB1"},                  // not final at the start
        {"\xE2\x84\xAA", "k"},                       // the Kelvin sign folds to ASCII
        // Each ill-formed sequence becomes one U+FFFD, as utf8_lossy repairs it.
        {"A\xFF"
         "B\xC3",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"\xFF"
         "Ä",
         "\xEF\xBF\xBD"
         "ä"},
        {"\xC0\xAF"
         "A",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "a"},  // an overlong "/" is two bad bytes
        {"\xED\xA0\x80Ä", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDä"},  // a surrogate, three
        {"\xF0\x9F\x98Z", "\xEF\xBF\xBDz"},                          // a cut sequence, one
        {"İ\xFFΣ", "i\xCC\x87\xEF\xBF\xBD\xCF\x83"},  // repaired before ICU maps it whole
    };
    for (const Row& r : rows) {
        EXPECT_EQ(to_lower(r.in), r.out) << r.in;
        // Folding the raw bytes and folding their repaired form agree.
        EXPECT_EQ(to_lower(utf8_lossy(r.in)), r.out) << r.in;
    }

    std::string appended = "KEEP ";
    append_lower(appended, "ÀB");
    EXPECT_EQ(appended, "KEEP àb");
}

// Texts without U+0130 and U+03A3 are mapped character by character: that must give what ICU
// gives for each code point alone, and ICU's whole-text mapping must not depend on neighbours
// for anything but a sigma (the long text holds U+0130, so ICU maps it whole).
TEST(TextCaseTest, LowerCasingAgreesWithTheFullMappingEverywhere) {
    std::string all;
    std::string all_lowered;
    size_t mismatches = 0;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string one;
        append_utf8(one, c);
        std::string want;
        for (char32_t l : lower_mapping(c)) append_utf8(want, l);
        if (to_lower(one) != want && ++mismatches < 5) ADD_FAILURE() << std::hex << uint32_t(c);
        if (c != 0x3A3) {
            all += one;
            all_lowered += want;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(to_lower(all), all_lowered);
}

TEST(TextCaseTest, SingleCharacterMappings) {
    EXPECT_EQ(lower_mapping(U'A'), U"a");
    EXPECT_EQ(lower_mapping(0x130), U"i\u0307");
    EXPECT_EQ(upper_mapping(U'ß'), U"SS");
    EXPECT_EQ(upper_mapping(U'ı'), U"I");
    EXPECT_EQ(upper_mapping(0x1F600), U"\U0001F600");  // above the BMP, no case
    EXPECT_EQ(lower_mapping(0xD800), std::u32string(1, char32_t{0xD800}));
}

TEST(Utf8Test, DecodingUsesTheMaximalSubpartRule) {
    struct Row {
        std::string in;
        size_t len;  // of the first character
        char32_t cp;
    };
    const Row rows[] = {
        {"a", 1, U'a'},
        {"\xC3\xA9", 2, 0xE9},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xC0\x80", 1, kReplacementChar},          // C0 never starts a sequence
        {"\xE0\x80\x80", 1, kReplacementChar},      // overlong: the second byte is out of range
        {"\xED\xA0\x80", 1, kReplacementChar},      // a surrogate
        {"\xF4\x90\x80\x80", 1, kReplacementChar},  // past U+10FFFF
        {"\xF0\x9F\x98", 3, kReplacementChar},      // cut: one replacement for the three
        {"\xE2\x82x", 2, kReplacementChar},
        {"\x80", 1, kReplacementChar},
        {"\xEF\xBF\xBD", 3, kReplacementChar},  // a real U+FFFD
    };
    for (const Row& r : rows) {
        const Utf8Char d = decode_utf8(r.in, 0);
        EXPECT_EQ(d.len, r.len) << r.in;
        EXPECT_EQ(d.cp, r.cp) << r.in;
    }
    EXPECT_EQ(utf8_lossy("\xE0\x80\x80"
                         "a\xF0\x9F\x98"),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "a\xEF\xBF\xBD");
    EXPECT_EQ(code_points("a\xC3\xA9\xFF"), (std::vector<char32_t>{U'a', 0xE9, kReplacementChar}));
    EXPECT_EQ(char_count("a\xC3\xA9\xE2\x82"), 3u);

    std::string out;
    for (char32_t c : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF},
                       char32_t{0xDC00}, char32_t{0x110000}}) {
        const size_t before = out.size();
        append_utf8(out, c);
        EXPECT_EQ(out.size() - before, utf8_length(c)) << std::hex << uint32_t(c);
    }
    EXPECT_TRUE(is_valid_utf8(out.substr(0, 10)));
    EXPECT_EQ(out.substr(10), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vantorel
