// The keyword channel's pick: from the scored chunks, the best few whose files are there and
// pass the filters, with the whole-phrase test run only on chunks that can still reach them.
// Runs on the searching thread (the phrase tests spread over the data-parallel pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "db/records.h"
#include "search/bm25_cache.h"
#include "search/keyword_query.h"
#include "search/keyword_scoring.h"
#include "search/row_snapshots.h"
#include "search/search_filters.h"

namespace vantorel::search {

struct PickedChunk {
    ScoredChunk chunk;  // its final score
    const FileRecord* file;
};

// The whole-phrase tests the picks of one search ran: beside each tested chunk position
// whether its text holds the phrase, so that a later pick of the same search reads the answer
// instead of reading the text again. Owned by the search; written by its thread between the
// pool's batches of tests.
class PhraseVerdicts {
  public:
    // Whether chunk `position`'s text holds the phrase, when tested before.
    std::optional<bool> find(uint32_t position) const;
    void add(uint32_t position, bool holds);

  private:
    std::vector<std::pair<uint32_t, bool>> tested_;  // ascending positions
};

// What the pick reads besides the scores.
struct PickSource {
    const KeywordQuery& query;
    const ChunkList& chunks;
    const FileList& files;
    const SearchFilters& filters;
    // The current keyword cache of `chunks`: its phrase facts spare lower-casing most texts, and
    // its file ordinals reading the chunks' rows for their files. Null: every text that is not
    // ASCII is lower-cased for its phrase test, and each chunk's row gives its file.
    const BM25Cache* cache = nullptr;
    // The tests run so far for the same query, read and added to; null: none kept.
    PhraseVerdicts* verdicts = nullptr;
};

// Every scored chunk's final score, then the first `wanted` that pass in rank order: the
// reference the pruned pick must equal.
std::vector<PickedChunk> pick_in_full(const PositionScores& scores, size_t wanted,
                                      const PickSource& source);

// The same chunks, in the same order, with the same scores, testing phrases only where a chunk's
// bound can still enter.
std::vector<PickedChunk> pick_pruned(const PositionScores& scores, size_t wanted,
                                     const PickSource& source);

}  // namespace vantorel::search
