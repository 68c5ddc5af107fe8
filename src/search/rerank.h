// Re-ordering search hits by a cross-encoder: `apply_rerank` blends each hit's fused score with
// the model's probability for "[file name] chunk text" and sorts by the blend. The scorer is
// a callable, so the search command and question retrieval pass the process's re-ranker and
// tests pass scripted scores. Pure apart from the scorer; it may load and run a model, so
// callers run it on a blocking worker. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ml/reranker.h"
#include "search/search_result.h"

namespace vantorel::search {

// One probability per passage, in passage order; nothing when no scores can be had (the
// profile disables re-ranking, the model does not load, scoring failed).
using RerankScorer = std::function<std::optional<std::vector<float>>(
    std::string_view query, std::span<const std::string> passages)>;

// The re-ranker handle as a scorer (the handle is shared, not copied).
RerankScorer reranker_scorer(ml::RerankerHandle reranker);

// Lists of 0 or 1 hits, an empty scorer and a scorer that yields nothing leave `hits` as
// they are. Otherwise hit i (below the number of scores) gets 0.6 × p_i + 0.4 × max(score_i /
// norm, 0), norm being the highest non-NaN score when above 0 and else 1, and the list is
// sorted by score, highest first, equal scores in their order; a hit whose score is NaN keeps
// its place and the others are sorted around it.
std::vector<SearchResult> apply_rerank(const RerankScorer& scorer, std::string_view query,
                                       std::vector<SearchResult> hits);

}  // namespace vantorel::search
