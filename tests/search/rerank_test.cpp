// Re-ranking hits with a scripted scorer: the blend of probability and fused score, the order
// it gives, and the lists it leaves alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "search/rerank.h"

namespace vantorel::search {
namespace {

// Name and text both carry the id, so a passage shows which hit it was built from.
SearchResult rerank_hit(int64_t id, double score) {
    SearchResult r;
    r.file_id = id;
    r.filename = "f" + std::to_string(id);
    r.chunk_text = "text " + std::to_string(id);
    r.score = score;
    return r;
}

// The scorer ignores its input and returns the same scores on each call; nullopt stands for a
// scorer that has none. The lambda copies the pointer, so the passages vector must outlive it, and
// the strings are copied out because a span owns nothing.
RerankScorer scripted(std::optional<std::vector<float>> scores,
                      std::vector<std::string>* passages = nullptr) {
    return [=](std::string_view, std::span<const std::string> p) {
        if (passages) passages->assign(p.begin(), p.end());
        return scores;
    };
}

std::vector<int64_t> order(const std::vector<SearchResult>& hits) {
    std::vector<int64_t> out;
    for (const auto& h : hits) out.push_back(h.file_id);
    return out;
}

TEST(ApplyRerank, BlendsProbabilityWithTheNormalisedScoreAndSorts) {
    std::vector<std::string> passages;
    auto out = apply_rerank(scripted(std::vector<float>{0.1f, 0.5f, 0.9f}, &passages), "q",
                            {rerank_hit(1, 2.0), rerank_hit(2, 1.0), rerank_hit(3, -4.0)});
    EXPECT_EQ(passages, (std::vector<std::string>{"[f1] text 1", "[f2] text 2", "[f3] text 3"}));
    // 0.6 p + 0.4 max(score / 2, 0): 1 -> 0.46, 2 -> 0.5, 3 -> 0.54.
    EXPECT_EQ(order(out), (std::vector<int64_t>{3, 2, 1}));
    // The float literals matter: 0.9f differs from 0.9 by about 2.4e-8, which even after the
    // factor 0.6 is more than the tolerance of 1e-9.
    EXPECT_NEAR(out[0].score, 0.6 * 0.9f, 1e-9);
    EXPECT_NEAR(out[1].score, 0.6 * 0.5f + 0.2, 1e-9);
    EXPECT_NEAR(out[2].score, 0.6 * 0.1f + 0.4, 1e-9);
}

TEST(ApplyRerank, LeavesListsAloneWithoutScores) {
    // The lower score comes first on purpose: sorting by fused score would swap the two hits, so
    // equality shows that the list was not even reordered.
    const std::vector<SearchResult> two = {rerank_hit(1, 0.2), rerank_hit(2, 0.9)};
    EXPECT_EQ(apply_rerank(scripted(std::nullopt), "q", two), two);
    EXPECT_EQ(apply_rerank({}, "q", two), two);
    const std::vector<SearchResult> one = {rerank_hit(1, 0.2)};
    int calls = 0;
    // A single hit has no order to change, so the scorer must not be called at all; the counter
    // proves it.
    RerankScorer counting = [&](std::string_view, std::span<const std::string>) {
        ++calls;
        return std::optional<std::vector<float>>(std::vector<float>{1.0f});
    };
    EXPECT_EQ(apply_rerank(counting, "q", one), one);
    EXPECT_EQ(calls, 0);
}

TEST(ApplyRerank, ScoresAtOrBelowZeroFollowTheScorerAndNanKeepsItsPlace) {
    // The top score is 0 here, so dividing by it would give 0 / 0 for the third hit. The order
    // comes from the probabilities alone: 0.7, 0.4, 0.2.
    auto all_negative =
        apply_rerank(scripted(std::vector<float>{0.2f, 0.7f, 0.4f}), "q",
                     {rerank_hit(1, -1.0), rerank_hit(2, -3.0), rerank_hit(3, 0.0)});
    EXPECT_EQ(order(all_negative), (std::vector<int64_t>{2, 3, 1}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The other three hits blend to 0.46, 0.94 and 0.58 and are sorted around the NaN hit, which
    // stays second with its score untouched although the scorer gave it 0.5. A NaN inside the
    // comparison would break the ordering that sorting relies on.
    auto with_nan = apply_rerank(
        scripted(std::vector<float>{0.1f, 0.5f, 0.9f, 0.3f}), "q",
        {rerank_hit(1, 1.0), rerank_hit(2, nan), rerank_hit(3, 1.0), rerank_hit(4, 1.0)});
    EXPECT_EQ(order(with_nan), (std::vector<int64_t>{3, 2, 4, 1}));
    EXPECT_TRUE(std::isnan(with_nan[1].score));
    // Fewer scores than hits: the rest keep their fused score (1: 0.6 + 0.4 x 0.5 / 0.9).
    auto short_list = apply_rerank(scripted(std::vector<float>{1.0f}), "q",
                                   {rerank_hit(1, 0.5), rerank_hit(2, 0.9)});
    // The unscored hit still sets the divisor 0.9, and its unblended 0.9 beats the first hit's
    // 0.82 despite that one's full probability.
    EXPECT_EQ(order(short_list), (std::vector<int64_t>{2, 1}));
    EXPECT_DOUBLE_EQ(short_list[0].score, 0.9);
    EXPECT_NEAR(short_list[1].score, 0.6 + 0.4 * 0.5 / 0.9, 1e-9);
}

}  // namespace
}  // namespace vantorel::search
