/*
 * Checks that ICU's functions are found at run time by their versioned names, and that the
 * lower-casing and NFC helpers return the expected UTF-8.
 */
#include "core/unicode_library.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

TEST(UnicodeLibrary, BindsTheVersionedNamesAndNamesTheFirstMissing) {
    // The C library loads but has no ICU functions, so binding fails at the symbol lookup and not
    // at loading.
    auto bound = bind_unicode_library("libc.so.6");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message(),
              "libc.so.6 lacks the symbol u_hasBinaryProperty_" U_ICU_VERSION_SHORT);
    const UnicodeFunctions* icu = unicode_functions();
    ASSERT_NE(icu, nullptr);
    EXPECT_EQ(icu->u_charType(U'\u00E9'), U_LOWERCASE_LETTER);
    // The text already in out must survive, since the lower-cased text is appended.
    std::string out = "kept ";
    ASSERT_TRUE(append_lower_in_root_locale(out, "ΟΔΟΣ İ"));
    EXPECT_EQ(out, "kept οδο\xCF\x82 i\xCC\x87");  // final sigma, dotted capital I
}

TEST(UnicodeLibrary, TextIsComposedIntoNormalFormC) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // In the mark order case the dot below sorts before the circumflex, so both input orders
    // compose to U+1EAD.
    const Case cases[] = {
        {"ASCII", "plain text", "plain text"},
        {"Latin-1, composed already", "caf\u00E9 na\u00EFve", "caf\u00E9 na\u00EFve"},
        {"decomposed accents", "prote\u0301ge\u0301", "prot\u00E9g\u00E9"},
        {"Hangul jamo", "\u1100\u1161", "\uAC00"},
        {"mark order", "a\u0323\u0302 a\u0302\u0323", "\u1EAD \u1EAD"},
        {"a mark without a base", "\u0301x", "\u0301x"},
        {"invalid UTF-8 beside a mark", "e\u0301 \xFF", "\u00E9 \uFFFD"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(to_nfc(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace vantorel
