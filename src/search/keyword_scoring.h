// The keyword channel's scoring: the candidates a current keyword cache offers (the chunks that
// hold an exact query token, with their counts read off the postings; or, given a floor that the
// picked chunks reach, only those whose score bound reaches it), and the one BM25 scorer
// that every way of counting a chunk's terms goes through (the candidates' count rows, a cache
// entry, or a chunk's text tokenised now). Scoring runs over the data-parallel pool; the
// results are plain values that the calling thread owns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "search/bm25_cache.h"
#include "search/keyword_query.h"
#include "search/row_snapshots.h"
#include "search/search_cancel.h"

namespace vantorel::search {

// A chunk that holds the whole query as a phrase weighs three times as much: the words in the
// order typed say more than the same words scattered through the chunk.
inline constexpr double kPhraseBoost = 3.0;

// A scored chunk before the phrase test: its score is `base * (phrase ? boost : 1) * damping`,
// multiplied in that order, so `bound()` is never below it. The test reads the whole chunk,
// so it runs only while a chunk can still reach the results.
struct Partial {
    double base = std::numeric_limits<double>::quiet_NaN();  // NaN: nothing scored
    double damping = 1.0;
    // False when the chunk's terms already rule the phrase out: its score is then known without
    // reading its text.
    bool phrase_possible = true;

    // The final score once the phrase test said whether the chunk holds the phrase.
    double with_phrase(bool phrase) const { return base * (phrase ? kPhraseBoost : 1.0) * damping; }
    // The highest score the chunk can reach.
    double bound() const { return with_phrase(phrase_possible); }
};

struct ScoredChunk {
    double score;  // the bound until the phrase test, then the score
    uint32_t position;
    Partial partial;
};

// Rank order: higher score first, then lower chunk position.
inline bool ranks_before(const ScoredChunk& a, const ScoredChunk& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
}

// Offers `item` to `best`, a heap of at most `most` items with the last in `before` order on
// top: it enters while there is room, or in place of that last when it ranks before it.
template <typename T, typename Before>
void offer_to_best(std::vector<T>& best, size_t most, const T& item, Before before) {
    if (best.size() < most) {
        best.push_back(item);
        std::push_heap(best.begin(), best.end(), before);
    } else if (most > 0 && before(item, best.front())) {
        std::pop_heap(best.begin(), best.end(), before);
        best.back() = item;
        std::push_heap(best.begin(), best.end(), before);
    }
}

// What a scoring gave: beside each listed chunk position its partial score (a NaN base where
// nothing scored), and how many scored.
struct PositionScores {
    std::vector<uint32_t> positions;
    std::vector<Partial> partials;
    size_t count = 0;

    // The scored chunks whose bound is at least `min_bound`, in position order.
    std::vector<ScoredChunk> chunks(
        double min_bound = -std::numeric_limits<double>::infinity()) const;
    // The `most` scored chunks with the highest bounds (ties by position), in position order.
    PositionScores best(size_t most) const;
};

// The chunks that hold at least one exact query token (ascending positions), with each one's
// count of every column term, read off the postings: the distinct query terms first, then the
// query's `extra_columns`; saturated at 255.
struct Candidates {
    std::vector<uint32_t> positions;
    size_t columns = 0;
    std::vector<uint8_t> counts;  // positions.size() rows of `columns`

    uint8_t count(size_t candidate, size_t column) const {
        return counts[candidate * columns + column];
    }
    const uint8_t* row(size_t candidate) const { return counts.data() + candidate * columns; }
};

// Gathers the candidates of a query bound to `cache`; `keep(position)`, when given, drops the
// chunks for which it is false.
Candidates gather_candidates(const BM25Cache& cache, const KeywordQuery& q,
                             const std::function<bool(uint32_t)>& keep);

// Whether fewer than `limit` chunks of `cache` hold an exact token of `q` (bound to it),
// whatever the filters: the count that turns fuzzy matching on, which the candidates that
// filters thinned out would understate.
bool fewer_exact_holders(const BM25Cache& cache, const KeywordQuery& q, size_t limit);

// For a search that matches exactly, with a known query term: a share of the chunks that hold
// the query's terms, likely to score high, with the counts of every column, as
// `gather_candidates` gives them. Their best `wanted` that pass give a floor for
// `gather_above_floor` (any share does: its best chunks are among the chunks the full pick
// weighs). The share: the chunks holding the rarest terms together (intersected rarest first,
// as many terms as leave `wanted` chunks; when the rarest term alone is in fewer, the next
// rarest join it first until `wanted` chunks hold one of them, and when all but the commonest
// are in fewer still, the commonest's chunks with the highest counts join them); of one known
// term, its chunks with the highest counts. `keep` as for `gather_candidates`; positions at or past
// `chunk_count` are left out. Nothing for no known term, more than 64 terms, or when fewer than
// `wanted` chunks hold any known term.
std::optional<Candidates> gather_rarest_together(const BM25Cache& cache, const KeywordQuery& q,
                                                 const std::function<bool(uint32_t)>& keep,
                                                 size_t chunk_count, size_t wanted);

// For a search that matches exactly: the candidates of `gather_candidates` less the chunks
// whose score is known to stay below `floor` (the final score of a chunk the pick would take,
// with enough such chunks at or above it): the least weighty terms whose chunks cannot reach it
// on their own, whatever their counts and length, add no candidates of their own (their counts
// are still read for the others).
Candidates gather_above_floor(const BM25Cache& cache, const KeywordQuery& q,
                              const std::function<bool(uint32_t)>& keep, double floor);

// Scores the candidates of `cache` (positions at or past `chunk_count` score nothing). Pruned,
// the exact counts come off the candidates' rows and each scored chunk is marked when its terms
// rule the phrase out; unpruned, the counts are asked of the cache's entries, as a check on the
// postings. Pruned, a chunk whose bound is below `floor` is left unscored, and without
// `phrase_rules` no chunk is marked (each one's phrase is left to its text). Pruned without
// fuzzy matching, `known` may hold the partial scores of some of the candidates worked out
// before (by this function over rows of the same counts, without floor or phrase rules): those
// are taken as they are, not worked out again. A raised cancel token stops the scoring; what
// was scored by then is kept.
PositionScores score_candidates(const KeywordQuery& q, const BM25Cache& cache,
                                const Candidates& candidates, size_t chunk_count, bool pruned,
                                const std::optional<SearchCancel>& cancel,
                                double floor = -std::numeric_limits<double>::infinity(),
                                bool phrase_rules = true, const PositionScores* known = nullptr);

// Marks each scored chunk of `scores` whose terms, or whose neighbouring word runs, rule the
// phrase out, as the pruned scoring does; `scores` holds positions of `candidates` (scored
// without `phrase_rules`).
void rule_on_phrases(const KeywordQuery& q, const BM25Cache& cache, const Candidates& candidates,
                     PositionScores& scores);

// Scores every chunk of the list by tokenising its text now, without a cache.
PositionScores score_every_chunk(const KeywordQuery& q, const ChunkList& chunks,
                                 const std::optional<SearchCancel>& cancel);

}  // namespace vantorel::search
