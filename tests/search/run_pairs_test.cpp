// Run pairs and their per-text filter: what a pair is made of (runs folded, the bytes between
// them exact, bytes outside ASCII as separators), that a filter holds every pair of its text,
// and that it turns away most pairs it was not given.
#include "search/run_pairs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vantorel::search {
namespace {

TEST(RunPairsTest, PairsAreRunsWithTheBytesBetween) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"Filter EXPRESSIONS run", "filter expressions run", true},     // A to Z folded
        {"--filter expressions run!", "filter expressions run", true},  // ends do not count
        {"expressions. Run", "expressions run", false},                 // the bytes between differ
        {"expressions  run", "expressions run", false},
        {"rel-2 x", "rel 2 x", false},
        {"ab12 cd", "ab 12 cd", false},  // letters and digits make one run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(run_pair_hashes(c.a) == run_pair_hashes(c.b), c.same);
    }
    EXPECT_TRUE(run_pair_hashes("single").empty());
    EXPECT_TRUE(run_pair_hashes(" -- ").empty());
    // A character outside ASCII separates runs: "caf" and "bar", with its bytes between them.
    EXPECT_EQ(run_pair_hashes("caf\xC3\xA9 bar").size(), 1u);
    EXPECT_NE(run_pair_hashes("caf\xC3\xA9 bar"), run_pair_hashes("caf bar"));
}

TEST(RunPairsTest, FilterHoldsItsPairsAndTurnsAwayMostOthers) {
    std::mt19937 rng(7);
    const std::vector<std::string> separators = {" ", ", ", ". ", "-", "_", "\n", " \xE2\x80\x94 "};
    size_t passed = 0;
    size_t asked = 0;
    for (int t = 0; t < 200; ++t) {
        std::string text;
        const size_t words = 1 + rng() % 300;
        for (size_t w = 0; w < words; ++w) {
            text += "w" + std::to_string(rng() % 2000);
            text += separators[rng() % separators.size()];
        }
        const std::vector<uint64_t> pairs = run_pair_hashes(text);
        std::vector<uint64_t> filter(run_pair_filter_words(pairs.size()));
        for (uint64_t h : pairs) add_to_run_pair_filter(filter, h);
        for (uint64_t h : pairs) ASSERT_TRUE(run_pair_filter_may_hold(filter, h)) << text;
        // Pairs of words no text holds.
        for (int k = 0; k < 20; ++k) {
            const std::string other = "v" + std::to_string(rng()) + " v" + std::to_string(rng());
            passed += run_pair_filter_may_hold(filter, run_pair_hashes(other).front()) ? 1 : 0;
            ++asked;
        }
    }
    EXPECT_LT(passed * 10, asked);  // about one in thirty passes
    // No pairs: nothing is held.
    EXPECT_FALSE(run_pair_filter_may_hold({}, run_pair_hashes("a b").front()));
}

}  // namespace
}  // namespace vantorel::search
