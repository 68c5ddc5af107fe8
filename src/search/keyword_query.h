// The keyword channel's view of one query: its distinct tokens with their weights and matching
// rules, the term groups that coverage counts, and the whole phrase with what its test needs.
// Built once per search by `build_keyword_query` (and `bind_to_cache` when a keyword cache is
// current), then read-only: every scoring worker and the pick share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/bm25_cache.h"
#include "search/bm25_stats.h"

namespace vantorel::search {

// The keyword channel's ranking rules, each of which a benchmark may switch off to measure what
// it does to a ranking. Every search of the application runs with all of them on.
struct KeywordRules {
    bool idf_floor = true;       // every query token adds its idf, found in the chunk or not
    bool fuzzy = true;           // prefix and typo matches count (when few chunks match exactly)
    bool length_damping = true;  // short chunks weigh less
    bool coverage = true;        // the share of term groups matched scales (or drops) a chunk
    bool phrase_boost = true;    // a chunk holding the whole query as a phrase weighs more
    bool type_weight = true;     // the file type's weight for the query's intent
    bool log_damping = true;     // log files weigh less
    bool file_dedupe = true;     // one result per file (junk files damped there)
    bool cluster_dedupe = true;  // a few results per near-identical file name
    bool operator==(const KeywordRules&) const = default;
};

// One distinct query token and what every chunk's scoring shares about it.
struct QueryTerm {
    std::string text;
    double idf = 0.0;
    bool prefix_rule = false;  // chunk tokens that start with it count (fuzzy matching)
    bool typo_rule = false;    // chunk tokens within `typo_bound` edits count (fuzzy matching)
    size_t typo_bound = 0;
    std::u32string chars;  // for the edit distance
    // With the cache:
    std::optional<TermId> id;
    std::pair<TermId, TermId> prefix_ids{0, 0};
    std::vector<TermId> typo_ids;  // the candidates' terms within the bound, ascending
};

struct KeywordQuery {
    std::vector<QueryTerm> terms;  // distinct
    std::vector<size_t> order;     // the query's tokens as indices into `terms`, repeats kept
    std::vector<std::vector<size_t>> groups;  // per term group: the terms that cover it
    std::string phrase;
    // Horspool shifts for the phrase over ASCII texts, by byte, either case of a letter alike.
    std::array<uint8_t, 256> phrase_shift{};
    double avg_len = 1.0;
    KeywordRules rules;
    bool fuzzy = true;
    bool phrase_ascii = true;
    // For chunks whose `PhraseFacts` imply tokens, with an ASCII phrase: the count columns (see
    // `Candidates`) of the phrase's token runs, all of which such a chunk must hold to hold the
    // phrase; `phrase_run_unknown` when a run is no known term, so that no such chunk holds it.
    std::vector<size_t> phrase_columns;
    bool phrase_run_unknown = false;
    // With an ASCII phrase: the hashes of its pairs of neighbouring word runs, each of which a
    // foldable chunk's run-pair filter must hold for the chunk to hold the phrase.
    std::vector<uint64_t> phrase_pairs;
    // Terms outside the query whose counts the cached scoring reads beside the query's own (the
    // phrase's runs that are no query token); nothing for a term the cache does not know.
    std::vector<std::optional<TermId>> extra_columns;

    // The index in `terms` of a distinct token, or nothing.
    std::optional<size_t> find(std::string_view token) const;
    // Indices into `terms` in the byte order of their texts, for `find`.
    std::vector<size_t> by_text;
};

// The query's term groups and weights: `tokens` (of `query`, not empty) with their idf from
// `stats`; the phrase is the lower-cased raw query when there is one, else the lower-cased
// query; the groups are the raw query's expansion groups, else one group per token.
KeywordQuery build_keyword_query(std::span<const std::string> tokens, std::string_view query,
                                 const std::optional<std::string>& raw_query,
                                 const BM25Stats& stats);

// Gives the terms their ids and prefix ranges in a current cache, and the phrase's runs their
// count columns.
void bind_to_cache(KeywordQuery& q, const BM25Cache& cache);

// Finds, among the distinct terms of the chunks at `positions`, the typo candidates of each term
// with the typo rule: one edit distance per distinct term.
void find_typo_terms(const BM25Cache& cache, std::span<const uint32_t> positions, KeywordQuery& q);

// Whether the lower-cased chunk holds the query's phrase as whole words (`contains_whole_phrase`).
// An ASCII text, or one that is `PhraseFacts::ascii_foldable` (`foldable`) when the phrase is
// ASCII, is compared in place with A to Z folded; any other text is lower-cased into the
// caller's buffer first.
bool chunk_has_phrase(std::string_view chunk, const KeywordQuery& q, std::string& buffer,
                      bool foldable = false);

// The characters of a UTF-8 text, for the edit distance.
std::u32string chars_of(std::string_view s);

}  // namespace vantorel::search
