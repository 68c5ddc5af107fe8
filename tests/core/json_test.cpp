/*
 * Checks that parsing keeps object keys in document order, folds repeated keys into one entry,
 * builds nested values and reports bad text as an error result. A helper generates objects of a
 * chosen size, so the same expectations run on small and large ones.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

// An object of `n` keys k0..k(n-1) with the values 0..n-1, then `extra` appended as written.
std::string object_text(int n, const std::string& extra = "") {
    // With n = 2 and extra = ,"x":9 the result is {"k0":0,"k1":1,"x":9}. A non-empty extra brings
    // its own leading comma and so needs n to be at least 1.
    std::string s = "{";
    for (int i = 0; i < n; ++i) {
        s += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return s + extra + "}";
}

std::string keys_of(const Json& j) {
    std::string out;
    for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + " ";
    return out;
}

TEST(ParseJson, KeepsDocumentOrderInSmallAndLargeObjects) {
    for (int n : {3, 40, 5000}) {
        auto j = parse_json(object_text(n));
        ASSERT_TRUE(j.ok()) << n;
        ASSERT_EQ(j->size(), static_cast<size_t>(n));
        size_t i = 0;
        for (auto it = j->begin(); it != j->end(); ++it, ++i) {
            // Sorted keys would run k0, k1, k10, k2, so from n = 40 on this fails for a container
            // that orders by key.
            ASSERT_EQ(it.key(), "k" + std::to_string(i)) << n;
            ASSERT_EQ(it.value(), static_cast<int>(i)) << n;
        }
    }
    auto reversed = parse_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
    ASSERT_TRUE(reversed.ok());
    EXPECT_EQ(keys_of(*reversed), "z a m ");
    EXPECT_EQ(keys_of((*reversed)["m"]), "y b ");
}

TEST(ParseJson, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
    // Below and above the size from which keys are appended without a search.
    for (int n : {4, 100}) {
        // For n = 4 the text holds seven pairs but five distinct keys, hence the expected size n +
        // 1.
        auto j = parse_json(object_text(n, R"(,"k1":"again","new":true,"k1":"last")"));
        ASSERT_TRUE(j.ok()) << n;
        EXPECT_EQ(j->size(), static_cast<size_t>(n) + 1) << n;
        auto it = j->begin();
        ++it;
        EXPECT_EQ(it.key(), "k1") << n;
        EXPECT_EQ(it.value(), "last") << n;
        EXPECT_EQ((*j)["new"], true) << n;
        EXPECT_EQ(std::prev(j->end()).key(), "new") << n;
    }
}

TEST(ParseJson, BuildsNestedValuesOfEveryType) {
    auto j = parse_json(
        R"([{"a":[1,-2,3.5,"x",null,true,false,{}]},[],[[{"deep":[{"k":"v"}]}]],18446744073709551615])");
    ASSERT_TRUE(j.ok());
    // The last number is 2^64 - 1, which fits an unsigned 64-bit integer but would lose digits as
    // a double.
    EXPECT_EQ(
        dump_json(*j),
        R"([{"a":[1,-2,3.5,"x",null,true,false,{}]},[],[[{"deep":[{"k":"v"}]}]],18446744073709551615])");
    auto scalar = parse_json(" \"text\" ");
    ASSERT_TRUE(scalar.ok());
    EXPECT_EQ(*scalar, "text");
}

TEST(ParseJson, ErrorsNameWhatWasParsedAndWhere) {
    for (const char* bad : {"", "{", R"({"a":1,})", "[1] 2", R"({"a" 1})", "nul"}) {
        auto j = parse_json(bad, "settings value");
        ASSERT_FALSE(j.ok()) << bad;
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(j.error().message().rfind("invalid settings value: ", 0), 0u)
            << j.error().message();
        EXPECT_NE(j.error().message().find("parse error"), std::string::npos)
            << j.error().message();
    }
}

}  // namespace
}  // namespace vantorel
