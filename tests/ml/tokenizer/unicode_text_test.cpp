#include "ml/tokenizer/unicode_text.h"

#include <gtest/gtest.h>

#include "core/text_case.h"
#include "core/unicode_library.h"

using namespace vantorel::ml::text;

namespace {

TEST(UnicodeTextTest, CaseProperties) {
    EXPECT_TRUE(is_lowercase(U'a'));
    EXPECT_TRUE(is_lowercase(U'ß'));
    EXPECT_TRUE(is_lowercase(U'ª'));  // Other_Lowercase, not a cased letter
    EXPECT_FALSE(is_lowercase(U'A'));
    EXPECT_FALSE(is_lowercase(U'1'));
    EXPECT_TRUE(is_uppercase(U'Z'));
    EXPECT_TRUE(is_uppercase(U'Ä'));
    EXPECT_TRUE(is_uppercase(U'\u2160'));   // Roman numeral one: Other_Uppercase
    EXPECT_FALSE(is_uppercase(U'\u01C5'));  // title case Dž is neither
    EXPECT_FALSE(is_lowercase(U'\u01C5'));
    EXPECT_FALSE(is_uppercase(U'中'));
}

// ASCII is answered without ICU, so that text of it never loads the library: every answer
// must be the one ICU gives.
TEST(UnicodeTextTest, AsciiIsClassedAsIcuClassesIt) {
    const auto& loaded = vantorel::unicode_library();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    const vantorel::UnicodeFunctions& icu = **loaded;
    for (char32_t c = 0; c < 0x80; ++c) {
        const auto cp = static_cast<UChar32>(c);  // also what a failure names
        const int8_t t = icu.u_charType(cp);
        auto in = [t](std::initializer_list<int> categories) {
            for (int category : categories)
                if (t == category) return true;
            return false;
        };
        const bool numeric = in({U_DECIMAL_DIGIT_NUMBER, U_LETTER_NUMBER, U_OTHER_NUMBER});
        const bool alphabetic = icu.u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0;
        EXPECT_EQ(is_whitespace(c), icu.u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE) != 0) << cp;
        EXPECT_EQ(is_alphabetic(c), alphabetic) << cp;
        EXPECT_EQ(is_numeric(c), numeric) << cp;
        EXPECT_EQ(is_alphanumeric(c), alphabetic || numeric) << cp;
        EXPECT_EQ(is_lowercase(c), icu.u_hasBinaryProperty(cp, UCHAR_LOWERCASE) != 0) << cp;
        EXPECT_EQ(is_uppercase(c), icu.u_hasBinaryProperty(cp, UCHAR_UPPERCASE) != 0) << cp;
        EXPECT_EQ(
            is_punctuation(c),
            in({U_CONNECTOR_PUNCTUATION, U_DASH_PUNCTUATION, U_START_PUNCTUATION, U_END_PUNCTUATION,
                U_INITIAL_PUNCTUATION, U_FINAL_PUNCTUATION, U_OTHER_PUNCTUATION}))
            << cp;
        EXPECT_EQ(is_mark(c), in({U_NON_SPACING_MARK, U_COMBINING_SPACING_MARK, U_ENCLOSING_MARK}))
            << cp;
        EXPECT_EQ(is_other(c), in({U_CONTROL_CHAR, U_FORMAT_CHAR, U_UNASSIGNED, U_PRIVATE_USE_CHAR,
                                   U_SURROGATE}))
            << cp;
        EXPECT_EQ(vantorel::lower_mapping(c),
                  std::u32string(1, static_cast<char32_t>(icu.u_tolower(cp))))
            << cp;
    }
}

}  // namespace
