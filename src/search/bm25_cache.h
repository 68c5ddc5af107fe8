// The keyword statistics over every stored chunk: per chunk its distinct tokens with their
// counts and its length in words and a filter of its neighbouring word runs, per token the chunks
// holding it (with per block of those lists its highest count, least length and highest damped
// BM25 saturation), per file its chunk positions, and the corpus figures BM25 needs. Built once
// per index state by `build_bm25_cache_from_chunks` (over the data-parallel pool), then
// immutable: the engine replaces it as a whole, and any number of threads may read one at once.
//
// Tokens are numbered in their byte-wise lexicographic order (term ids), so all tokens that
// begin with a prefix form one range of ids, and a chunk's sorted (term id, count) pairs answer
// both exact and prefix questions with a binary search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/prefetch.h"
#include "db/records.h"
#include "search/tokenize.h"

namespace vantorel::search {

using TermId = uint32_t;

// One distinct token of a chunk and how often `tokenize` gave it (repeats counted).
struct TermCount {
    TermId term = 0;
    uint32_t count = 0;
    bool operator==(const TermCount&) const = default;
};

// One chunk: its distinct tokens by ascending term id, and its number of whitespace-separated
// words (not tokens). A view into its cache; valid while the cache lives.
struct ChunkTerms {
    std::span<const TermCount> term_counts;
    double length = 0.0;

    // How often the term occurs in the chunk; 0 when it does not.
    uint32_t count(TermId term) const;
    // The occurrences (repeats counted) of every term in [first, last): with a prefix range of
    // the cache, how many of the chunk's tokens start with the prefix.
    uint64_t count_in_range(TermId first, TermId last) const;
};

class BM25Cache {
  public:
    // An empty cache: no entries, no terms, `avg_len` 1.0.
    explicit BM25Cache(uint64_t generation = 0) : generation_(generation) {}

    // The engine's cache generation this cache was built for.
    uint64_t generation() const { return generation_; }
    // Stamps the cache for a later generation that it still serves: a rebuild after an index
    // change keeps the installed cache and the chunk list it was built from in use until the
    // new ones are in (the change's deleted files hidden by the file list).
    void restamp(uint64_t generation) { generation_ = generation; }
    // Number of chunks; entry i describes the chunk at position i of the list it was built from.
    uint64_t doc_count() const { return lengths_.size(); }
    // Mean of the entries' lengths; 1.0 when there are no chunks or no chunk has a word.
    double avg_len() const { return avg_len_; }
    ChunkTerms entry(size_t position) const;
    // Entry `position`'s length alone.
    double length(size_t position) const { return static_cast<double>(lengths_[position]); }

    // The vocabulary: the distinct tokens of all chunks, as term ids 0 .. unique_terms() - 1.
    size_t unique_terms() const { return term_starts_.empty() ? 0 : term_starts_.size() - 1; }
    std::string_view term(TermId id) const;
    std::optional<TermId> term_id(std::string_view token) const;
    // The ids [first, last) of the tokens that begin with `prefix`.
    std::pair<TermId, TermId> prefix_range(std::string_view prefix) const;

    // Number of chunks whose tokens hold the token at least once; 0 for an unknown token.
    uint64_t doc_freq(TermId id) const { return posting_starts_[id + 1] - posting_starts_[id]; }
    uint64_t doc_freq(std::string_view token) const;
    // The positions of the chunks holding the term, ascending.
    std::span<const uint32_t> postings(TermId id) const;
    // Beside each of those positions, how often the term occurs in that chunk, saturated at 255.
    std::span<const uint8_t> posting_counts(TermId id) const;
    // The postings of all terms, one after another, come in blocks of kPostingBlock entries (a
    // term's list may begin and end inside one): per block the highest count and the least chunk
    // length among its entries, by which a search passes over the blocks whose chunks cannot
    // score high enough. `posting_offset(id)`: where the term's list begins in that sequence.
    static constexpr size_t kPostingBlock = 64;
    uint64_t posting_offset(TermId id) const { return posting_starts_[id]; }
    uint8_t block_top_count(size_t block) const { return block_top_counts_[block]; }
    uint32_t block_least_length(size_t block) const { return block_least_lengths_[block]; }
    // Per block, the highest of its entries' `bm25_saturation` (count capped, at `avg_len()`)
    // times `length_damping`, and the highest damping alone: a term's weight in a chunk of the
    // block, damped, is at most idf times these. Rounded up, never below the doubles' values.
    double block_top_weight(size_t block) const { return block_top_weights_[block]; }
    double block_top_damping(size_t block) const { return block_top_dampings_[block]; }
    // The positions among `postings(id)` of the chunks whose phrase facts do not imply tokens
    // (a phrase may stand in such a text without its runs among the tokens), ascending.
    std::span<const uint32_t> tokenless_phrase_postings(TermId id) const {
        return std::span<const uint32_t>(loose_postings_.data() + loose_starts_[id],
                                         loose_starts_[id + 1] - loose_starts_[id]);
    }
    // `phrase_facts` of chunk `position`'s text.
    PhraseFacts phrase_facts(size_t position) const {
        return {(phrase_facts_[position] & 1) != 0, (phrase_facts_[position] & 2) != 0};
    }

    // The `run_pair` filter of chunk `position`'s text when that text is
    // `PhraseFacts::ascii_foldable` (empty for a text with fewer than two runs); nothing to go
    // by otherwise.
    std::span<const uint64_t> run_pair_filter(size_t position) const {
        return std::span<const uint64_t>(filter_words_.data() + filter_starts_[position],
                                         filter_starts_[position + 1] - filter_starts_[position]);
    }

    // Asks the processor to fetch chunk `position`'s length, phrase facts and the bounds of its
    // run-pair filter: a scan over scattered positions asks some rows ahead, so that the misses
    // overlap instead of stalling each row in turn. No effect on any result.
    void prefetch_chunk_facts(size_t position) const {
        prefetch_line(lengths_.data() + position);
        prefetch_line(phrase_facts_.data() + position);
        prefetch_line(filter_starts_.data() + position);
    }

    // The positions of a file's chunks, ascending; empty for a file without chunks here.
    std::span<const uint32_t> file_chunks(int64_t file_id) const;
    // The files that have chunks here, ascending.
    std::span<const int64_t> files() const { return file_ids_; }
    // The index in files() of chunk `position`'s file.
    uint32_t file_ordinal(size_t position) const { return file_ordinals_[position]; }

    // Bytes the cache's arrays hold (capacity), for diagnostics and benchmarks.
    size_t memory_bytes() const;

  private:
    friend class BM25CacheBuilder;

    uint64_t generation_;
    double avg_len_ = 1.0;

    // Vocabulary: term i is term_bytes_[term_starts_[i], term_starts_[i + 1]).
    std::string term_bytes_;
    std::vector<uint64_t> term_starts_;
    // Entries: chunk i's pairs are pairs_[pair_starts_[i], pair_starts_[i + 1]).
    std::vector<TermCount> pairs_;
    std::vector<uint64_t> pair_starts_;
    std::vector<uint32_t> lengths_;
    std::vector<uint8_t> phrase_facts_;  // per chunk: 1 ascii_foldable, 2 implies_tokens
    // Run-pair filters: chunk i's are filter_words_[filter_starts_[i], ... [i + 1]).
    std::vector<uint64_t> filter_words_;
    std::vector<uint64_t> filter_starts_;
    // Postings: term i's chunk positions are postings_[posting_starts_[i], ... [i + 1]).
    std::vector<uint32_t> postings_;
    std::vector<uint8_t> posting_counts_;  // beside postings_
    std::vector<uint64_t> posting_starts_;
    // Per block of kPostingBlock postings: the highest count, the least length, the highest
    // damped saturation and the highest damping.
    std::vector<uint8_t> block_top_counts_;
    std::vector<uint32_t> block_least_lengths_;
    std::vector<float> block_top_weights_;
    std::vector<float> block_top_dampings_;
    // Term i's tokenless-phrase postings are loose_postings_[loose_starts_[i], ... [i + 1]).
    std::vector<uint32_t> loose_postings_;
    std::vector<uint64_t> loose_starts_;
    // Files: file_ids_[k]'s positions are file_positions_[file_starts_[k], ... [k + 1]).
    std::vector<int64_t> file_ids_;
    std::vector<uint64_t> file_starts_;
    std::vector<uint32_t> file_positions_;
    std::vector<uint32_t> file_ordinals_;  // per chunk: its file's index in file_ids_
};

// Tokenises every chunk's text (over the data-parallel pool) and builds the cache for
// `generation`. An empty list gives an empty cache. A failure inside a worker (memory) is
// rethrown here, on the calling thread.
BM25Cache build_bm25_cache_from_chunks(std::span<const ChunkRecord> chunks, uint64_t generation);

}  // namespace vantorel::search
