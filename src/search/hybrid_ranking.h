// The pieces of the fused search's ranking: merging channel hits into one representative
// result per file (`update_best`, `adopt_text`), file age, the coverage of the query's term
// groups by a file (`group_weights`, `group_coverage`, `coverage_factor`) and the relevance
// label. Pure functions over the values they are given; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time_format.h"
#include "search/bm25_cache.h"
#include "search/query_expansion.h"
#include "search/search_result.h"

namespace vantorel::search {

// The one result per file id that represents the file, with the ids in first-seen order (so
// a run's output never depends on hash order).
struct BestResults {
    std::unordered_map<int64_t, size_t> index;  // file id -> position in `results`
    std::vector<SearchResult> results;

    SearchResult* find(int64_t file_id);
};

// Copies the text side of `source` (chunk text and index, source location, matching chunk
// count and locations) into `target`; everything else of `target` stays.
void adopt_text(SearchResult& target, const SearchResult& source);

// Merges one channel hit into `best` under `match_type`. The scores compared are the
// channels' own: a higher one replaces the stored result, but a file-name placeholder text
// ("File: ...") never replaces a real snippet, and a real snippet replaces a placeholder even
// from a lower-scoring hit.
void update_best(BestResults& best, const SearchResult& hit, MatchType match_type);
// The same, moving the hit in where it is kept.
void update_best(BestResults& best, SearchResult&& hit, MatchType match_type);

// max(exp(-0.005 x whole days since `modified_at`), 0.5); a future time counts as 0 days; an
// empty or unreadable time gives 0.5.
double recency_factor(std::string_view modified_at, TimePoint now);

// One query-term group as coverage weighs it: its words (term first), its inverse document
// frequency over the chunks and whether any chunk holds one of its words.
// A word's entries in the keyword statistics, looked up once per search: its term, and for a
// word longer than 4 bytes the range of the terms it starts.
struct WordTerms {
    std::optional<TermId> id;
    std::optional<std::pair<TermId, TermId>> prefixes;
};

struct WeightedGroup {
    std::vector<std::string> words;
    std::vector<WordTerms> terms;  // one per word, from the cache given to `group_weights`
    double weight = 0.0;
    bool present = false;
};
std::vector<WeightedGroup> group_weights(std::span<const TermGroup> groups, const BM25Cache& cache,
                                         double doc_count);

struct CoverageRecord {
    double weight = 0.0;
    bool matched = false;
    bool present = false;
};
// Per group whether one of its words occurs in the file: a word of up to 4 bytes as an equal
// token, a longer one as the start of a token, of the name, the path, then the chunks.
// `cache` is the one the groups were weighed with.
std::vector<CoverageRecord> group_coverage(std::span<const WeightedGroup> groups,
                                           std::span<const std::string> name_tokens,
                                           std::span<const std::string> path_tokens,
                                           const BM25Cache& cache,
                                           std::span<const uint32_t> chunk_positions);

// 1.0 without present groups; 0.3 when the heaviest present group (the last of equal ones)
// weighs 3.0 or more and is unmatched; otherwise 0.3 + 0.7 x matched weight / total weight.
double coverage_factor(std::span<const CoverageRecord> records);

// "high" above 0.7 of the top score, "medium" above 0.3, else "low" (also for top <= 0).
std::string classify_relevance(double score, double top);

}  // namespace vantorel::search
