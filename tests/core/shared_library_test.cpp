/*
 * Checks loading libraries at run time, first through single calls that open a library and bind
 * functions by name, then through macros that build a whole table from a list of symbols. Failures
 * come back as errors that name the library or the missing symbol. The C library serves as the one
 * that is present, and made-up names stand for what is absent.
 */
#include "core/shared_library.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Declared for its type only: no library defines it.
extern "C" int vantorel_absent_symbol(int);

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

    // Starts with a real address so that the test can see bind reset it to null.
    void (*absent)() = &std::abort;
    void (*also_absent)() = nullptr;
    lib->bind("vantorel_absent_one", absent);
    lib->bind("vantorel_absent_two", also_absent);
    EXPECT_EQ(absent, nullptr);
    // bind returns nothing to test here; check reports afterwards, and of two missing symbols it
    // names the first.
    const Status bound = lib->check();
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message(), "libc.so.6 lacks the symbol vantorel_absent_one");
}

// The list applies X to one function name after another, so the same list can be expanded in
// different ways. The names must be declared functions, since the table takes their types from the
// declarations.
#define LIBC_SYMBOLS(X) \
    X(strlen)           \
    X(getpid)
// The absent symbol stands between two that exist, so a failure in the middle of the list is
// covered.
#define LIBC_WITH_ABSENT_SYMBOLS(X) \
    X(strlen)                       \
    X(vantorel_absent_symbol)       \
    X(getpid)

VANTOREL_LIBRARY_TABLE(LibcTable, LIBC_SYMBOLS);
VANTOREL_LIBRARY_TABLE(LibcWithAbsentTable, LIBC_WITH_ABSENT_SYMBOLS);
// Defines the table type together with the function absent_library(), which loads the library on
// its first call and hands out the same result later.
VANTOREL_LIBRARY_ON_FIRST_USE(AbsentLibraryTable, absent_library, "libvantorel-absent.so.9",
                              LIBC_SYMBOLS)

TEST(LibraryTable, BindsEveryListedSymbolByItsOwnName) {
    auto libc = LibcTable::load("libc.so.6");
    ASSERT_TRUE(libc.ok()) << libc.error().message();
    EXPECT_EQ(libc->strlen("four"), 4u);
    EXPECT_EQ(libc->getpid(), ::getpid());
}

TEST(LibraryTable, AMissingSymbolOrLibraryIsAnErrorNamingIt) {
    auto partial = LibcWithAbsentTable::load("libc.so.6");
    ASSERT_FALSE(partial.ok());
    EXPECT_EQ(partial.error().message(), "libc.so.6 lacks the symbol vantorel_absent_symbol");

    const auto& absent = absent_library();
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message().rfind("cannot load libvantorel-absent.so.9: ", 0), 0u)
        << absent.error().message();
    EXPECT_EQ(&absent_library(), &absent);  // the outcome is kept, not tried again

    int reports = 0;
    std::string reported;
    // On failure the callback gets the error once and the result is null.
    const AbsentLibraryTable* none = table_or_null(absent, [&](const Error& e) {
        ++reports;
        reported = e.message();
    });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(reported, absent.error().message());
    // Here the error is passed on with the given text and a colon in front.
    auto named = table_address(absent, "cannot use the absent library");
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().message(),
              "cannot use the absent library: " + absent.error().message());
}

}  // namespace
}  // namespace vantorel
