#include "core/unicode_library.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

TEST(UnicodeLibrary, BindsTheVersionedNamesAndNamesTheFirstMissing) {
    auto bound = bind_unicode_library("libc.so.6");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message(),
              "libc.so.6 lacks the symbol u_hasBinaryProperty_" U_ICU_VERSION_SHORT);
    const UnicodeFunctions* icu = unicode_functions();
    ASSERT_NE(icu, nullptr);
    EXPECT_EQ(icu->u_charType(U'\u00E9'), U_LOWERCASE_LETTER);
    std::string out = "kept ";
    ASSERT_TRUE(append_lower_in_root_locale(out, "ΟΔΟΣ İ"));
    EXPECT_EQ(out, "kept οδο\xCF\x82 i\xCC\x87");  // final sigma, dotted capital I
}

}  // namespace
}  // namespace vantorel
