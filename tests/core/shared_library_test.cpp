#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

namespace vantorel {
namespace {

TEST(SharedLibrary, MissingLibraryIsAnErrorNamingIt) {
    auto lib = SharedLibrary::open("libvantorel-absent.so.9");
    ASSERT_FALSE(lib.ok());
    EXPECT_NE(lib.error().message().find("cannot load libvantorel-absent.so.9"), std::string::npos)
        << lib.error().message();
}

TEST(SharedLibrary, BindsFunctionsAndNamesTheFirstMissingSymbol) {
    auto lib = SharedLibrary::open("libc.so.6");
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    size_t (*length)(const char*) = nullptr;
    lib->bind("strlen", length);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_TRUE(lib->check().ok());

    void (*absent)() = &std::abort;
    void (*also_absent)() = nullptr;
    lib->bind("vantorel_absent_one", absent);
    lib->bind("vantorel_absent_two", also_absent);
    EXPECT_EQ(absent, nullptr);
    const Status bound = lib->check();
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message(), "libc.so.6 lacks the symbol vantorel_absent_one");
}

}  // namespace
}  // namespace vantorel
