#include "search/snippet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "search/edit_distance.h"

namespace vantorel::search {
namespace {

TEST(EditDistance, IsTheUnrestrictedVariantOnCharacters) {
    struct Case {
        std::u32string a, b;
        size_t distance;
    };
    const std::vector<Case> cases = {
        {U"ca", U"abc", 2},  // the restricted variant says 3
        {U"", U"abc", 3},
        {U"abc", U"", 3},
        {U"kitten", U"sitting", 3},
        {U"ab", U"ba", 1},
        {U"invoice", U"inovice", 1},
        {U"straße", U"strasse", 2},  // one character, not two bytes
        {U"äb", U"bä", 1},
        {U"same", U"same", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(damerau_levenshtein(c.a, c.b), c.distance);
        EXPECT_EQ(damerau_levenshtein(c.b, c.a), c.distance);
        EXPECT_TRUE(within_edit_distance(c.a, c.b, c.distance));
        if (c.distance > 0) {
            EXPECT_FALSE(within_edit_distance(c.a, c.b, c.distance - 1));
        }
    }
}

TEST(EditDistance, Utf8BoundAgreesWithTheTableOnAsciiPairs) {
    // Short texts over a small alphabet, so that many pairs lie within the bounds and many
    // share their letters without doing so: the quick refusals must never refuse a true pair.
    std::mt19937 rng(7);
    auto text = [&] {
        std::string s(1 + rng() % 7, 'a');
        for (char& c : s) c = "abcdeA-"[rng() % 7];
        return s;
    };
    size_t within = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string a = text(), b = text();
        const size_t d = damerau_levenshtein(std::u32string(a.begin(), a.end()),
                                             std::u32string(b.begin(), b.end()));
        for (size_t bound : {size_t{1}, size_t{2}}) {
            ASSERT_EQ(within_edit_distance_utf8(a, b, bound), d <= bound) << a << " " << b;
            within += d <= bound;
        }
    }
    EXPECT_GT(within, 1000u);
}

// The text's visible body without the "..." marks.
std::string body(std::string s) {
    if (s.starts_with("...")) s.erase(0, 3);
    if (s.ends_with("...")) s.resize(s.size() - 3);
    return s;
}

TEST(BestSnippet, ShortTextWholeAndLongTextWithoutTermsCutAtItsHead) {
    const std::string exact(150, 'a');
    EXPECT_EQ(best_snippet(exact, "zzz", 150), exact);
    std::string longer = " " + std::string(149, 'b') + "c";  // 151 bytes
    EXPECT_EQ(best_snippet(longer, "zzz", 150), std::string(149, 'b') + "...");
    // The head's cut moves forward to the next boundary, never inside a character.
    std::string accents = std::string(149, 'b') + "é" + "tail";
    EXPECT_EQ(best_snippet(accents, "zzz", 150), std::string(149, 'b') + "é...");
}

TEST(BestSnippet, DensestWindowWinsAndEarlierEqualWindowStays) {
    // Words of nine letters; a space at every position ending in 9.
    std::string s(700, 'x');
    for (size_t i = 9; i < s.size(); i += 10) s[i] = ' ';
    for (size_t at : {10, 500, 520}) s.replace(at, 2, "zz");
    // The window of 500 (start 463) counts two; so does 520's, which does not replace it. The
    // start then moves behind the space at 469.
    EXPECT_EQ(best_snippet(s, "zz", 150), "..." + s.substr(470, 149) + "...");
}

TEST(BestSnippet, OffsetsStayInTheOriginalWhenLowerCasingGrowsCharacters) {
    // Each 'İ' is 2 bytes and lower-cases to 3: offsets of the lower-cased text would point
    // 100 bytes past the needle.
    std::string s;
    for (int i = 0; i < 100; ++i) s += "İ";
    s += " needle " + std::string(300, 'y');
    const std::string snippet = best_snippet(s, "needle", 150);
    EXPECT_TRUE(snippet.starts_with("...needle y")) << snippet;
    EXPECT_TRUE(snippet.ends_with("...")) << snippet;
    EXPECT_TRUE(is_valid_utf8(snippet));
}

TEST(BestSnippet, TermsMatchWhateverTheCaseAtEveryAlignment) {
    // Bytes next to the letters ('@', '[', '`', '{') keep their value; a text with one
    // non-ASCII character anywhere, or more distinct ones than are remembered, matches alike.
    struct Case {
        std::string before;
        std::string needle;
        std::string term;
    };
    std::string many;
    for (const char* c : {"à", "б", "ç", "δ", "ê", "ф", "ğ", "ħ", "ì", "ж", "ķ"}) many += c;
    const std::vector<Case> cases = {{"", "Q@Z[`{A", "q@z[`{a"},
                                     {"é ", "Q@Z[`{A", "q@z[`{a"},
                                     {many + " ", "ÉCOLE Ünd", "école ünd"},
                                     {"", "MIXED case", "mixed case"}};
    for (const Case& c : cases) {
        for (size_t shift = 0; shift < 9; ++shift) {
            const std::string s = c.before + std::string(200 + shift, 'x') + " " + c.needle + " " +
                                  std::string(200, 'y');
            const std::vector<std::string> terms = {c.term};
            const std::string snippet = best_snippet(s, terms, 150);
            EXPECT_NE(snippet.find(c.needle), std::string::npos) << c.term << " " << shift;
        }
    }
}

TEST(BestSnippet, RandomMixedTextsGiveValidCutsInsideTheText) {
    const std::vector<std::string> pieces = {"a",    "B", " ", "İ",  "ß",    "Σ",        "东",
                                             "🙂", "K", "é", "\t", "word", "İstanbul", "ǅ"};
    const std::vector<std::string> queries = {"word", "istanbul", "ß", "东", "a b", "σ", "ǆ"};
    std::mt19937 rng(1234);
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        const size_t n = rng() % 300;
        for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
        const std::string& q = queries[rng() % queries.size()];
        const size_t max = 20 + rng() % 200;
        const std::string snippet = best_snippet(s, q, max);
        ASSERT_TRUE(is_valid_utf8(snippet)) << s << " / " << q;
        ASSERT_NE(s.find(body(snippet)), std::string::npos) << s << " / " << q;
        ASSERT_LE(body(snippet).size(), max + 3);
    }
}

}  // namespace
}  // namespace vantorel::search
