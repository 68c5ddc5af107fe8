/*
 * Mixes a model's relevance probabilities into the scores that hits already have, then sorts by
 * the mix. The scorer is called once with all passages, and its answers are matched to hits by
 * position, so the hits keep their order until the blend is done.
 */
#include "search/rerank.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/score_order.h"

namespace vantorel::search {

RerankScorer reranker_scorer(ml::RerankerHandle reranker) {
    // The closure owns its handle, so the scorer may outlive the caller's variable.
    return [reranker = std::move(reranker)](std::string_view query,
                                            std::span<const std::string> passages) {
        return reranker.score(query, passages);
    };
}

std::vector<SearchResult> apply_rerank(const RerankScorer& scorer, std::string_view query,
                                       std::vector<SearchResult> hits) {
    if (hits.size() < 2 || !scorer) return hits;
    std::vector<std::string> passages;
    passages.reserve(hits.size());
    for (const SearchResult& h : hits) passages.push_back("[" + h.filename + "] " + h.chunk_text);
    std::optional<std::vector<float>> probabilities = scorer(query, passages);
    if (!probabilities) return hits;

    double top = std::numeric_limits<double>::lowest();
    for (const SearchResult& h : hits) {
        if (!std::isnan(h.score)) top = std::max(top, h.score);
    }
    // Dividing by the top score brings positive scores to at most 1, the scale of the
    // probabilities. Scores 2.0 and 1.0 with probabilities 0.1 and 0.9 become 0.46 and 0.74, so
    // the second hit moves ahead.
    const double norm = top > 0 ? top : 1.0;
    const size_t n = std::min(probabilities->size(), hits.size());
    for (size_t i = 0; i < n; ++i) {
        const double scaled = hits[i].score / norm;
        // A NaN fused score stays NaN (the comparison below is false for it).
        const double kept = scaled < 0 ? 0.0 : scaled;
        hits[i].score = 0.6 * static_cast<double>((*probabilities)[i]) + 0.4 * kept;
    }
    sort_by_score_keeping_nan(hits, [](const SearchResult& h) { return h.score; });
    return hits;
}

}  // namespace vantorel::search
