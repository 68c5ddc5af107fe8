/*
 * Merges channel hits into one result per file and computes the factors that re-weight its score.
 * BestResults maps a file id to a position, so during merging results are only appended or
 * overwritten in place. Coverage runs in three steps: group_weights looks up the words and weighs
 * each group, group_coverage tests one file against them, and coverage_factor reduces the records
 * to a multiplier.
 */
#include "search/hybrid_ranking.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vantorel::search {

namespace {

// With this decay the floor takes over at 139 whole days: exp(-0.69) is about 0.502 at 138 days,
// exp(-0.695) about 0.499 at 139.
constexpr double kRecencyDecay = 0.005;
constexpr double kRecencyFloor = 0.5;
constexpr size_t kExactWordBytes = 4;  // words up to this long match whole tokens only

bool is_placeholder(const std::string& text) {
    return text.size() > 5 && text.starts_with("File: ");
}

// "api" does not match the token "apis", but "config" matches "configs". The length is in bytes,
// so a short word with multi-byte letters can already count as long.
bool word_matches(std::string_view word, std::span<const std::string> tokens) {
    if (word.size() <= kExactWordBytes) {
        return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
    }
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](const std::string& t) { return t.starts_with(word); });
}

bool chunks_match(const WordTerms& word, const BM25Cache& cache,
                  std::span<const uint32_t> positions) {
    if (positions.empty()) return false;
    // The id is unset when the exact word is no term of the cache; a longer word may still match
    // through its prefix range below.
    if (word.id) {
        for (uint32_t p : positions) {
            if (cache.entry(p).count(*word.id) > 0) return true;
        }
    }
    if (!word.prefixes) return false;
    const auto [first, last] = *word.prefixes;
    if (first >= last) return false;
    for (uint32_t p : positions) {
        if (cache.entry(p).count_in_range(first, last) > 0) return true;
    }
    return false;
}

// Whether a stored result stays against a hit that scores no higher; it then takes the hit's
// real text in place of a file-name placeholder.
bool stored_stays(SearchResult* stored, const SearchResult& hit) {
    // A tie keeps the stored result, so among equal scores the hit merged first wins.
    if (stored == nullptr || hit.score > stored->score) return false;
    // Only the text side changes hands: the stored score and match type stay.
    if (is_placeholder(stored->chunk_text) && !is_placeholder(hit.chunk_text)) {
        adopt_text(*stored, hit);
    }
    return true;
}

}  // namespace

// The pointer goes into `results`, so the next push_back may invalidate it.
SearchResult* BestResults::find(int64_t file_id) {
    auto it = index.find(file_id);
    return it == index.end() ? nullptr : &results[it->second];
}

void adopt_text(SearchResult& target, const SearchResult& source) {
    target.chunk_text = source.chunk_text;
    target.chunk_index = source.chunk_index;
    target.source_location = source.source_location;
    target.matching_chunk_count = source.matching_chunk_count;
    target.matching_locations = source.matching_locations;
}

void update_best(BestResults& best, const SearchResult& hit, MatchType match_type) {
    // A hit that replaces nothing is not copied.
    if (stored_stays(best.find(hit.file_id), hit)) return;
    // The check runs again in the other overload with the same outcome, since a false answer
    // changed nothing.
    update_best(best, SearchResult(hit), match_type);
}

void update_best(BestResults& best, SearchResult&& hit, MatchType match_type) {
    SearchResult* stored = best.find(hit.file_id);
    if (stored_stays(stored, hit)) return;
    // Set only once the hit is known to win. adopt_text leaves it alone, so a winner that borrows
    // a snippet still names its own channel.
    hit.match_type = match_type;
    if (stored == nullptr) {
        // Recorded before the push, when the size equals the position the hit will get, and before
        // the move empties the hit.
        best.index.emplace(hit.file_id, best.results.size());
        best.results.push_back(std::move(hit));
        return;
    }
    // A stored snippet scoring 2 against a "File: a.txt" hit scoring 5 ends as score 5 with the
    // old snippet.
    if (!is_placeholder(stored->chunk_text) && is_placeholder(hit.chunk_text)) {
        adopt_text(hit, *stored);
    }
    *stored = std::move(hit);
}

double recency_factor(std::string_view modified_at, TimePoint now) {
    double days = 365.0;  // exp(-1.825) < 0.5: the floor
    if (auto t = parse_rfc3339(modified_at); t.ok()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
        // Integer division drops the part day: 47 hours count as 1 day.
        days = seconds <= 0 ? 0.0 : static_cast<double>(seconds / 86'400);
    }
    return std::max(std::exp(-kRecencyDecay * days), kRecencyFloor);
}

std::vector<WeightedGroup> group_weights(std::span<const TermGroup> groups, const BM25Cache& cache,
                                         double doc_count) {
    std::vector<WeightedGroup> out;
    out.reserve(groups.size());
    const bool no_terms = cache.unique_terms() == 0;
    // The 1.0 inside the logarithm keeps the weight positive even for a term in every chunk. With
    // 100 chunks, a term in one weighs about 4.21 and a term in all about 0.005.
    auto idf = [&](uint64_t df) {
        const double d = static_cast<double>(df);
        return std::log((doc_count - d + 0.5) / (d + 0.5) + 1.0);
    };
    for (const TermGroup& g : groups) {
        WeightedGroup& w = out.emplace_back();
        w.words.push_back(g.term);
        w.words.insert(w.words.end(), g.alternatives.begin(), g.alternatives.end());
        for (const std::string& word : w.words) {
            WordTerms& t = w.terms.emplace_back();
            // Pushed once per word, so terms[i] belongs to words[i]; group_coverage relies on
            // this.
            t.id = cache.term_id(word);
            if (word.size() > kExactWordBytes) t.prefixes = cache.prefix_range(word);
        }
        // With an empty cache the groups stay not present, which makes coverage_factor return 1.0.
        if (no_terms) continue;
        // The term's own frequency decides when it occurs at all; alternatives set the weight only
        // when it does not.
        if (const uint64_t df = cache.doc_freq(g.term); df > 0) {
            w.weight = idf(df);
            w.present = true;
            continue;
        }
        for (const std::string& alt : g.alternatives) {
            if (const uint64_t df = cache.doc_freq(alt); df > 0) {
                // The rarest alternative found gives the weight. Only exact terms count here, so a
                // group known just by prefix stays not present.
                w.weight = w.present ? std::max(w.weight, idf(df)) : idf(df);
                w.present = true;
            }
        }
    }
    return out;
}

std::vector<CoverageRecord> group_coverage(std::span<const WeightedGroup> groups,
                                           std::span<const std::string> name_tokens,
                                           std::span<const std::string> path_tokens,
                                           const BM25Cache& cache,
                                           std::span<const uint32_t> chunk_positions) {
    std::vector<CoverageRecord> out;
    out.reserve(groups.size());
    for (const WeightedGroup& g : groups) {
        CoverageRecord& r = out.emplace_back();
        r.weight = g.weight;
        r.present = g.present;
        // One matching word, term or alternative, settles the group. The chunks are consulted only
        // after the name and path fail.
        for (size_t w = 0; w < g.words.size() && !r.matched; ++w) {
            r.matched = word_matches(g.words[w], name_tokens) ||
                        word_matches(g.words[w], path_tokens) ||
                        chunks_match(g.terms[w], cache, chunk_positions);
        }
    }
    return out;
}

double coverage_factor(std::span<const CoverageRecord> records) {
    double total = 0.0;
    double matched = 0.0;
    const CoverageRecord* heaviest = nullptr;
    for (const CoverageRecord& r : records) {
        // A group found nowhere in the index says nothing about one file, so it does not lower the
        // factor.
        if (!r.present) continue;
        total += r.weight;
        if (r.matched) matched += r.weight;
        if (heaviest == nullptr || r.weight >= heaviest->weight) heaviest = &r;
    }
    if (heaviest == nullptr || total <= 0.0) return 1.0;
    // With weights 4 and 2, matching only the 2 gives 0.3 rather than about 0.53, while matching
    // only the 4 gives about 0.77.
    if (!heaviest->matched && heaviest->weight >= 3.0) return 0.3;
    return 0.3 + 0.7 * matched / total;
}

std::string classify_relevance(double score, double top) {
    // Written as a negation so that a NaN top also gives "low".
    if (!(top > 0.0)) return "low";
    const double ratio = score / top;
    // The bounds are strict: 7 out of 10 is "medium".
    if (ratio > 0.7) return "high";
    if (ratio > 0.3) return "medium";
    return "low";
}

}  // namespace vantorel::search
