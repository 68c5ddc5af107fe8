#include "search/keyword_scoring.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "core/saturating.h"
#include "ml/tensor/compute_pool.h"
#include "search/bm25_weight.h"
#include "search/edit_distance.h"
#include "search/run_pairs.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace {

// A chunk word that merely starts with the query token is weaker evidence than the token.
constexpr double kPrefixWeight = 0.7;
// A word within a typo or two of the query token is weaker still: it may be another word.
constexpr double kTypoWeight = 0.5;
// Of three or more term groups, a chunk covering under 30 % met only side words: dropped.
constexpr size_t kCoverageMinGroups = 3;
constexpr size_t kCoverageMinPercent = 30;
// Coverage scales the sum from 0.3 (no group) to 1.0 (all), so whole-query matches lead.
constexpr double kCoverageBase = 0.3;
constexpr double kCoverageShare = 0.7;
// Workers read the cancel token once per this many chunk positions: nearly free, yet prompt.
constexpr size_t kCancelStride = 1024;
// Rows per pool part when scores come off the postings alone (tens of nanoseconds each): a
// millisecond or so, so that fewer rows stay on the calling thread, which beats waking the pool
// (whose workers then spin a while on cores the caller may share).
constexpr int64_t kRowScoringGrain = 16384;
// Chunks per pool part when a score reads a cache entry or tokenises a text (a microsecond or
// more each), by the same measure.
constexpr int64_t kEntryScoringGrain = 256;
// A query of one known term takes at least this many times the wanted chunks, those with the
// highest counts, for its floor: room for the ones the filters and the phrase tests let down.
constexpr size_t kOneTermShare = 2;
// How many rows ahead the row scoring asks for a chunk's facts (its filter at half the
// distance): about the misses a core keeps in flight.
constexpr size_t kPrefetchRows = 16;
// Terms are sets of bits in one word when their bounds are worked out.
constexpr size_t kMaxBoundedTerms = 64;
// A union term in fewer chunks than this walks its whole list: passing over blocks of it would
// save little beside the work of bounding them.
constexpr uint64_t kSkipMinPostings = 512;
// A list more than this many times longer than the candidates is sought in, not walked.
constexpr size_t kSeekShare = 8;
// The relative and absolute slack of a bound (far above the rounding of a sum of a few terms).
constexpr double kBoundMargin = 1e-9;

// The sum, coverage and length factors of one chunk given each distinct query term's `tf(k)`
// (0 where the term did not match); nothing when no term matched, the sum is not positive or
// coverage drops the chunk.
template <typename Tf>
std::optional<Partial> partial_score(const KeywordQuery& q, const Tf& tf, double length) {
    auto matched = [&](size_t k) { return tf(k) > 0.0; };
    bool any = false;
    for (size_t k = 0; k < q.terms.size() && !any; ++k) any = matched(k);
    if (!any) return std::nullopt;
    double sum = 0.0;
    const double floor = q.rules.idf_floor ? 1.0 : 0.0;
    for (size_t k : q.order) sum += bm25_term(q.terms[k].idf, tf(k), length, q.avg_len, floor);
    if (!(sum > 0.0)) return std::nullopt;
    if (q.rules.coverage && !q.groups.empty()) {
        size_t covered = 0;
        for (const auto& group : q.groups) {
            if (std::any_of(group.begin(), group.end(), matched)) ++covered;
        }
        const size_t g = q.groups.size();
        if (g >= kCoverageMinGroups && covered * 100 / g < kCoverageMinPercent) return std::nullopt;
        sum *=
            kCoverageBase + kCoverageShare * static_cast<double>(covered) / static_cast<double>(g);
    }
    return Partial{sum, q.rules.length_damping ? length_damping(length) : 1.0};
}

// A term's frequency in a chunk: `counts` answers, for distinct query term k, how often the
// chunk holds it exactly (`exact(k)`) and, when its kind can (`kFuzzy`), how many of the
// chunk's tokens start with it (`prefix(k)`) or lie within its typo bound (`typos(k)`). The
// first rule that matches gives the frequency; 0 when none does.
template <typename Counts>
double term_frequency(const KeywordQuery& q, const Counts& counts, size_t k) {
    if (const uint32_t c = counts.exact(k); c > 0) return std::min(c, kTfCap);
    if constexpr (Counts::kFuzzy) {
        const QueryTerm& t = q.terms[k];
        if (!q.fuzzy) return 0.0;
        if (t.prefix_rule) {
            if (const uint64_t j = counts.prefix(k); j > 0) {
                return kPrefixWeight * static_cast<double>(j);
            }
        }
        if (t.typo_rule) {
            if (const uint64_t hits = counts.typos(k); hits > 0) {
                return kTypoWeight * static_cast<double>(hits);
            }
        }
    }
    return 0.0;
}

// The one scorer, over any source of a chunk's term counts (see `term_frequency`). A source
// that can match fuzzily has each frequency worked out once into `tf`, the caller's scratch;
// exact counts alone are a table read, asked where needed.
template <typename Counts>
std::optional<Partial> score_chunk(const KeywordQuery& q, const Counts& counts, double length,
                                   std::vector<double>& tf) {
    if constexpr (!Counts::kFuzzy) {
        return partial_score(
            q, [&](size_t k) { return term_frequency(q, counts, k); }, length);
    } else {
        tf.resize(q.terms.size());
        for (size_t k = 0; k < q.terms.size(); ++k) tf[k] = term_frequency(q, counts, k);
        return partial_score(
            q, [&](size_t k) { return tf[k]; }, length);
    }
}

// A candidate's exact counts off its row of the postings: no fuzzy matching.
struct RowCounts {
    static constexpr bool kFuzzy = false;
    const uint8_t* row;
    uint32_t exact(size_t k) const { return row[k]; }
};

// A cached chunk's counts: exact ones off the candidate's row (pruned) or its entry, fuzzy ones
// off its entry.
struct EntryCounts {
    static constexpr bool kFuzzy = true;
    const KeywordQuery& q;
    const ChunkTerms& entry;
    const uint8_t* row;  // null: ask the entry
    uint32_t exact(size_t k) const {
        const std::optional<TermId>& id = q.terms[k].id;
        return !id ? 0 : row != nullptr ? row[k] : entry.count(*id);
    }
    uint64_t prefix(size_t k) const {
        const auto [first, last] = q.terms[k].prefix_ids;
        return entry.count_in_range(first, last);
    }
    uint64_t typos(size_t k) const {
        uint64_t hits = 0;
        for (TermId id : q.terms[k].typo_ids) hits += entry.count(id);
        return hits;
    }
};

// A chunk's distinct tokens with their counts, in byte order, tokenised now.
struct TokenCounts {
    static constexpr bool kFuzzy = true;
    const KeywordQuery* q = nullptr;
    std::vector<std::string> tokens;                // sorted, repeats kept
    std::vector<std::pair<size_t, uint32_t>> runs;  // start in `tokens`, count

    // Tokenises the text; returns its number of words.
    size_t build(std::string_view chunk_text) {
        tokens.clear();
        runs.clear();
        const size_t words =
            tokenize_each(chunk_text, [&](std::string_view t) { tokens.emplace_back(t); });
        std::sort(tokens.begin(), tokens.end());
        for (size_t i = 0; i < tokens.size();) {
            size_t j = i + 1;
            while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
            runs.emplace_back(i, static_cast<uint32_t>(j - i));
            i = j;
        }
        return words;
    }
    uint32_t exact(size_t k) const {
        const std::string& t = q->terms[k].text;
        auto it = std::lower_bound(tokens.begin(), tokens.end(), t);
        auto end = std::upper_bound(it, tokens.end(), t);
        return static_cast<uint32_t>(end - it);
    }
    uint64_t prefix(size_t k) const {
        const std::string& prefix = q->terms[k].text;
        auto it = std::lower_bound(tokens.begin(), tokens.end(), prefix);
        uint64_t n = 0;
        for (; it != tokens.end() && std::string_view(*it).starts_with(prefix); ++it) ++n;
        return n;
    }
    uint64_t typos(size_t k) const {
        const QueryTerm& t = q->terms[k];
        uint64_t hits = 0;
        for (const auto& [start, count] : runs) {
            const std::string& token = tokens[start];
            const size_t diff = token.size() > t.text.size() ? token.size() - t.text.size()
                                                             : t.text.size() - token.size();
            if (diff > t.typo_bound) continue;
            if (within_edit_distance(t.chars, chars_of(token), t.typo_bound)) hits += count;
        }
        return hits;
    }
};

// Runs `score(k, tf)` for every k-th listed position over the pool, `tf` being the part's
// scratch. A raised token stops each worker at its next multiple of the stride.
template <typename Score>
PositionScores score_positions(std::vector<uint32_t> positions,
                               const std::optional<SearchCancel>& cancel, int64_t grain,
                               Score&& score) {
    PositionScores out;
    out.positions = std::move(positions);
    out.partials.resize(out.positions.size());
    std::atomic<size_t> count{0};
    ml::parallel_for(
        static_cast<int64_t>(out.positions.size()), grain, [&](int64_t begin, int64_t end) {
            std::vector<double> tf;
            size_t last_block = std::numeric_limits<size_t>::max();
            size_t scored = 0;
            for (auto k = static_cast<size_t>(begin); k < static_cast<size_t>(end); ++k) {
                const size_t block = out.positions[k] / kCancelStride;
                if (cancel && block != last_block) {
                    last_block = block;
                    if (cancel->is_raised()) break;
                }
                if (auto s = score(k, tf)) {
                    out.partials[k] = *s;
                    ++scored;
                }
            }
            count.fetch_add(scored, std::memory_order_relaxed);
        });
    out.count = count.load();
    return out;
}

// Whether a candidate's terms leave the phrase possible in a chunk whose phrase facts imply
// tokens: every run of the phrase is a known term, and the chunk holds each.
bool terms_allow_phrase(const KeywordQuery& q, const Candidates& candidates, size_t row) {
    return !q.phrase_run_unknown &&
           std::all_of(q.phrase_columns.begin(), q.phrase_columns.end(),
                       [&](size_t c) { return candidates.count(row, c) > 0; });
}

// Whether `rule_on_phrase` reads the chunk's run-pair filter: when its terms leave the phrase
// possible.
bool phrase_filter_read(const KeywordQuery& q, const BM25Cache& cache, const Candidates& candidates,
                        size_t row, uint32_t position) {
    if (q.phrase.empty() || !q.phrase_ascii || q.phrase_pairs.empty()) return false;
    const PhraseFacts facts = cache.phrase_facts(position);
    return facts.ascii_foldable &&
           (!facts.implies_tokens || terms_allow_phrase(q, candidates, row));
}

// Marks a scored candidate whose terms, or whose neighbouring word runs, rule the phrase out.
void rule_on_phrase(const KeywordQuery& q, const BM25Cache& cache, const Candidates& candidates,
                    size_t row, uint32_t position, Partial& partial) {
    if (q.phrase.empty()) {
        partial.phrase_possible = false;
        return;
    }
    if (!q.phrase_ascii) return;
    const PhraseFacts facts = cache.phrase_facts(position);
    if (facts.implies_tokens) partial.phrase_possible = terms_allow_phrase(q, candidates, row);
    if (partial.phrase_possible && facts.ascii_foldable && !q.phrase_pairs.empty()) {
        const std::span<const uint64_t> filter = cache.run_pair_filter(position);
        partial.phrase_possible =
            std::all_of(q.phrase_pairs.begin(), q.phrase_pairs.end(),
                        [&](uint64_t h) { return run_pair_filter_may_hold(filter, h); });
    }
}

// The first index at or after `from` whose position is at least `target` (galloping, so that
// a walk over ascending targets costs about the logarithm of each gap).
size_t seek_position(std::span<const uint32_t> list, size_t from, uint32_t target) {
    size_t low = from;
    size_t high = from;
    size_t step = 1;
    while (high < list.size() && list[high] < target) {
        low = high + 1;
        high += step;
        step *= 2;
    }
    high = std::min(high, list.size());
    return static_cast<size_t>(std::lower_bound(list.begin() + static_cast<ptrdiff_t>(low),
                                                list.begin() + static_cast<ptrdiff_t>(high),
                                                target) -
                               list.begin());
}

// Copies a term's counts into `column` of the rows whose positions its postings hold, seeking
// each row's position in turn.
void fill_by_seeking(Candidates& c, std::span<const uint32_t> at, std::span<const uint8_t> counts,
                     size_t column) {
    size_t j = 0;
    for (size_t row = 0; row < c.positions.size() && j < at.size(); ++row) {
        j = seek_position(at, j, c.positions[row]);
        if (j < at.size() && at[j] == c.positions[row])
            c.counts[row * c.columns + column] = counts[j];
    }
}

// Blocks of one union term's postings (see `BM25Cache::kPostingBlock`) whose chunks join the
// union only through another list: those holding another union term, or one of `recover`.
struct SkippedBlocks {
    size_t term = 0;
    // Per block of the term's list, from the one its list starts in: 0 walked, 1 skipped with
    // its chunks that hold a term of `recover` joining, 2 skipped whole.
    std::vector<uint8_t> skipped;
    std::vector<size_t> recover;
};

// The chunks holding at least one exact match of a term in `in_union` (which holds only known
// terms), and those of the lists `also`, with the counts of every column: see `Candidates`.
// With `skip`, the chunks of its skipped blocks that hold no other term of the union or of its
// `recover` are left out.
Candidates gather_union(const BM25Cache& cache, const KeywordQuery& q,
                        const std::function<bool(uint32_t)>& keep,
                        const std::vector<bool>& in_union,
                        const std::vector<std::span<const uint32_t>>& also,
                        const SkippedBlocks* skip = nullptr) {
    Candidates c;
    c.columns = q.terms.size() + q.extra_columns.size();
    size_t lists = 0;
    size_t column = 0;
    for (size_t k = 0; k < q.terms.size(); ++k) {
        if (in_union[k]) {
            ++lists;
            column = k;
        }
    }
    if (lists == 0) return c;
    std::vector<uint64_t> bits;
    std::vector<uint32_t> rank;
    if (!keep && lists == 1 && also.empty() && skip == nullptr) {
        // One list of postings alone: the candidates are its positions, its counts theirs.
        const TermId id = *q.terms[column].id;
        const std::span<const uint32_t> at = cache.postings(id);
        const std::span<const uint8_t> counts = cache.posting_counts(id);
        c.positions.assign(at.begin(), at.end());
        c.counts.assign(at.size() * c.columns, 0);
        for (size_t row = 0; row < at.size(); ++row)
            c.counts[row * c.columns + column] = counts[row];
    } else {
        const size_t n = static_cast<size_t>(cache.doc_count());
        bits.assign((n + 63) / 64, 0);
        size_t postings = 0;
        for (size_t k = 0; k < q.terms.size(); ++k) {
            if (!in_union[k] || (skip != nullptr && k == skip->term)) continue;
            const TermId id = *q.terms[k].id;
            for (uint32_t p : cache.postings(id)) bits[p / 64] |= uint64_t{1} << (p % 64);
            postings += cache.doc_freq(id);
        }
        if (skip != nullptr) {
            // The skipped chunks that hold a term of `recover` join all the same.
            const TermId id = *q.terms[skip->term].id;
            const std::span<const uint32_t> at = cache.postings(id);
            const uint64_t offset = cache.posting_offset(id);
            const uint64_t first_block = offset / BM25Cache::kPostingBlock;
            std::vector<uint64_t> skipped(skip->recover.empty() ? 0 : bits.size(), 0);
            // Block by block: a block skipped whole is passed over without reading its entries.
            for (size_t i = 0; i < at.size();) {
                const uint64_t block = (offset + i) / BM25Cache::kPostingBlock;
                const size_t end =
                    std::min<size_t>(at.size(), (block + 1) * BM25Cache::kPostingBlock - offset);
                const uint8_t how = skip->skipped[block - first_block];
                std::vector<uint64_t>* into = how == 0                       ? &bits
                                              : how == 1 && !skipped.empty() ? &skipped
                                                                             : nullptr;
                if (into != nullptr) {
                    for (size_t j = i; j < end; ++j)
                        (*into)[at[j] / 64] |= uint64_t{1} << (at[j] % 64);
                }
                i = end;
            }
            postings += at.size();
            for (size_t k : skip->recover) {
                for (uint32_t p : cache.postings(*q.terms[k].id))
                    bits[p / 64] |= skipped[p / 64] & uint64_t{1} << (p % 64);
            }
        }
        for (const std::span<const uint32_t> list : also) {
            for (uint32_t p : list) bits[p / 64] |= uint64_t{1} << (p % 64);
            postings += list.size();
        }
        if (keep) {
            for (size_t w = 0; w < bits.size(); ++w) {
                for (uint64_t b = bits[w]; b != 0; b &= b - 1) {
                    const int bit = __builtin_ctzll(b);
                    if (!keep(static_cast<uint32_t>(w * 64 + static_cast<size_t>(bit))))
                        bits[w] &= ~(uint64_t{1} << bit);
                }
            }
        }
        // rank[w]: the candidates in the words before w, so a position's row is one popcount
        // away.
        rank.resize(bits.size());
        c.positions.reserve(std::min(n, postings));
        for (size_t w = 0; w < bits.size(); ++w) {
            rank[w] = static_cast<uint32_t>(c.positions.size());
            for (uint64_t b = bits[w]; b != 0; b &= b - 1) {
                c.positions.push_back(
                    static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(b))));
            }
        }
        c.counts.assign(c.positions.size() * c.columns, 0);
    }
    // The union's own lists through the bits; any other list by seeking when the candidates
    // are few beside it, else through the bits as well.
    auto fill = [&](TermId id, size_t column, bool own) {
        const std::span<const uint32_t> at = cache.postings(id);
        const std::span<const uint8_t> counts = cache.posting_counts(id);
        if (bits.empty() || (!own && c.positions.size() * kSeekShare < at.size())) {
            fill_by_seeking(c, at, counts, column);
            return;
        }
        for (size_t i = 0; i < at.size(); ++i) {
            const uint32_t p = at[i];
            const uint64_t word = bits[p / 64];
            const uint64_t bit = uint64_t{1} << (p % 64);
            if (!(word & bit)) continue;
            const size_t row =
                rank[p / 64] + static_cast<size_t>(__builtin_popcountll(word & (bit - 1)));
            c.counts[row * c.columns + column] = counts[i];
        }
    };
    for (size_t k = 0; k < q.terms.size(); ++k) {
        if (!q.terms[k].id || (bits.empty() && k == column)) continue;
        fill(*q.terms[k].id, k, in_union[k]);
    }
    for (size_t e = 0; e < q.extra_columns.size(); ++e) {
        if (q.extra_columns[e]) fill(*q.extra_columns[e], q.terms.size() + e, false);
    }
    return c;
}

// Of a term's chunks counted by how often they hold it (`at_count`, `chunks` in all): the
// lowest count of those with the highest counts that make at least kOneTermShare x `wanted`
// of them, all at that count taken.
size_t lowest_count_kept(const std::array<size_t, 256>& at_count, size_t chunks, size_t wanted) {
    const size_t least = std::min(chunks, saturating_mul(wanted, kOneTermShare));
    size_t lowest = at_count.size();
    for (size_t held = 0; held < least;) held += at_count[--lowest];
    return lowest;
}

// A little above a bound worked out in another order than the scores it bounds, so that the
// rounding of either cannot make a score exceed it.
double with_margin(double bound) {
    return bound * (1.0 + kBoundMargin) + kBoundMargin;
}

// The coverage factor of a chunk whose exact matches are among the terms of `held` (a bit per
// term), or 1 without the coverage rule.
double coverage_bound(const KeywordQuery& q, uint64_t held) {
    if (!q.rules.coverage || q.groups.empty()) return 1.0;
    size_t covered = 0;
    for (const auto& group : q.groups) {
        if (std::any_of(group.begin(), group.end(), [&](size_t k) { return held >> k & 1; }))
            ++covered;
    }
    return kCoverageBase +
           kCoverageShare * static_cast<double>(covered) / static_cast<double>(q.groups.size());
}

// The highest score without the phrase that a chunk of at least `least_length` words can reach
// whose exact matches are among the terms of `held` (a bit per term), each term occurring at
// most `top_tf` times: per length band from there on its damping times the sum at the band's
// shortest length, with the coverage of every group that `held` reaches.
double score_bound(const KeywordQuery& q, const std::vector<uint32_t>& top_tf, uint64_t held,
                   double least_length = 0.0) {
    const double floor = q.rules.idf_floor ? 1.0 : 0.0;
    const double coverage = coverage_bound(q, held);
    auto sum_at = [&](double length) {
        double sum = 0.0;
        for (size_t k : q.order) {
            const double tf = (held >> k & 1) ? static_cast<double>(top_tf[k]) : 0.0;
            sum += bm25_term(q.terms[k].idf, tf, length, q.avg_len, floor);
        }
        return sum;
    };
    double best =
        sum_at(least_length) * (q.rules.length_damping ? length_damping(least_length) : 1.0);
    if (q.rules.length_damping) {
        for (size_t s = 0; s < std::size(kLengthDamping); ++s) {
            if (kLengthDamping[s].below <= least_length) continue;
            const double next =
                s + 1 < std::size(kLengthDamping) ? kLengthDamping[s + 1].factor : 1.0;
            best = std::max(best, sum_at(kLengthDamping[s].below) * next);
        }
    }
    return std::max(best, 0.0) * coverage;
}

// Whether a chunk whose exact matches are among `held` can hold the phrase when its phrase
// facts imply tokens (see `rule_on_phrase`), or whatever its facts (`any_facts`).
bool phrase_reachable(const KeywordQuery& q, uint64_t held, bool any_facts) {
    if (q.phrase.empty()) return false;
    if (any_facts || !q.phrase_ascii) return true;
    return !q.phrase_run_unknown &&
           std::all_of(q.phrase_columns.begin(), q.phrase_columns.end(),
                       [&](size_t c) { return c >= q.terms.size() || (held >> c & 1) != 0; });
}

// `score_bound` with the phrase boost where `phrase_reachable` allows it.
double bound_with_phrase(const KeywordQuery& q, const std::vector<uint32_t>& top_tf, uint64_t held,
                         bool any_facts, double least_length = 0.0) {
    const double b = score_bound(q, top_tf, held, least_length);
    return phrase_reachable(q, held, any_facts) ? b * kPhraseBoost : b;
}

}  // namespace

std::vector<ScoredChunk> PositionScores::chunks(double min_bound) const {
    std::vector<ScoredChunk> out;
    out.reserve(min_bound == -std::numeric_limits<double>::infinity() ? count : 0);
    for (size_t i = 0; i < positions.size(); ++i) {
        const Partial& p = partials[i];
        if (std::isnan(p.base)) continue;
        const double b = p.bound();
        if (b >= min_bound) out.push_back({b, positions[i], p});
    }
    return out;
}

PositionScores PositionScores::best(size_t most) const {
    // A heap of the best so far with the last in rank order on top: most chunks are turned
    // away by one comparison with it, and none is copied out beforehand.
    std::vector<ScoredChunk> kept;
    kept.reserve(std::min(most, count));
    for (size_t i = 0; i < positions.size() && most > 0; ++i) {
        const Partial& p = partials[i];
        if (!std::isnan(p.base))
            offer_to_best(kept, most, ScoredChunk{p.bound(), positions[i], p}, ranks_before);
    }
    std::sort(kept.begin(), kept.end(),
              [](const ScoredChunk& a, const ScoredChunk& b) { return a.position < b.position; });
    PositionScores out;
    out.count = kept.size();
    out.positions.reserve(kept.size());
    out.partials.reserve(kept.size());
    for (const ScoredChunk& c : kept) {
        out.positions.push_back(c.position);
        out.partials.push_back(c.partial);
    }
    return out;
}

Candidates gather_candidates(const BM25Cache& cache, const KeywordQuery& q,
                             const std::function<bool(uint32_t)>& keep) {
    std::vector<bool> in_union(q.terms.size());
    for (size_t k = 0; k < q.terms.size(); ++k) in_union[k] = q.terms[k].id.has_value();
    return gather_union(cache, q, keep, in_union, {});
}

bool fewer_exact_holders(const BM25Cache& cache, const KeywordQuery& q, size_t limit) {
    uint64_t total = 0;
    for (const QueryTerm& t : q.terms) {
        if (!t.id) continue;
        const uint64_t df = cache.doc_freq(*t.id);
        if (df >= limit) return false;
        total += df;
    }
    if (total < limit) return true;
    // Each list is shorter than the limit: their union, counted, costs little.
    std::vector<uint32_t> holders;
    holders.reserve(total);
    for (const QueryTerm& t : q.terms) {
        if (!t.id) continue;
        const std::span<const uint32_t> at = cache.postings(*t.id);
        holders.insert(holders.end(), at.begin(), at.end());
    }
    std::sort(holders.begin(), holders.end());
    return static_cast<size_t>(std::unique(holders.begin(), holders.end()) - holders.begin()) <
           limit;
}

std::optional<Candidates> gather_rarest_together(const BM25Cache& cache, const KeywordQuery& q,
                                                 const std::function<bool(uint32_t)>& keep,
                                                 size_t chunk_count, size_t wanted) {
    if (wanted == 0 || q.terms.size() > kMaxBoundedTerms) return std::nullopt;
    std::vector<size_t> known;  // the terms with postings, rarest first
    for (size_t k = 0; k < q.terms.size(); ++k) {
        if (q.terms[k].id) known.push_back(k);
    }
    if (known.empty()) return std::nullopt;
    std::stable_sort(known.begin(), known.end(), [&](size_t a, size_t b) {
        return cache.doc_freq(*q.terms[a].id) < cache.doc_freq(*q.terms[b].id);
    });
    Candidates all;
    all.columns = q.terms.size() + q.extra_columns.size();
    auto passes = [&](uint32_t p) { return p < chunk_count && (!keep || keep(p)); };
    Candidates next;
    next.columns = all.columns;
    // Term k joins the rows: each of its chunks with a row gets its count there, and those
    // without one that hold it at least `least_count` times and pass (`joining` of them at
    // most) get a row of their own.
    auto join = [&](size_t k, size_t least_count, size_t joining) {
        const std::span<const uint32_t> at = cache.postings(*q.terms[k].id);
        const std::span<const uint8_t> counts = cache.posting_counts(*q.terms[k].id);
        next.positions.clear();
        next.counts.clear();
        next.positions.reserve(all.positions.size() + joining);
        next.counts.reserve((all.positions.size() + joining) * all.columns);
        size_t row = 0;
        auto take_row = [&] {
            next.positions.push_back(all.positions[row]);
            next.counts.insert(next.counts.end(), all.row(row), all.row(row) + all.columns);
            ++row;
        };
        for (size_t i = 0; i < at.size(); ++i) {
            while (row < all.positions.size() && all.positions[row] < at[i]) take_row();
            if (row < all.positions.size() && all.positions[row] == at[i]) {
                take_row();
            } else if (counts[i] >= least_count && passes(at[i])) {
                next.positions.push_back(at[i]);
                next.counts.resize(next.counts.size() + all.columns, 0);
            } else {
                continue;
            }
            next.counts[next.counts.size() - all.columns + k] = counts[i];
        }
        while (row < all.positions.size()) take_row();
        std::swap(all, next);
    };
    // Term k's chunks with the highest counts join the rows: at least kOneTermShare x `wanted`
    // of those that pass (all of those at the lowest count taken), the count being what lifts a
    // chunk's score.
    auto join_highest = [&](size_t k) {
        const std::span<const uint32_t> at = cache.postings(*q.terms[k].id);
        const std::span<const uint8_t> counts = cache.posting_counts(*q.terms[k].id);
        std::array<size_t, 256> at_count{};
        size_t passing = 0;
        for (size_t i = 0; i < at.size(); ++i) {
            if (!passes(at[i])) continue;
            ++at_count[counts[i]];
            ++passing;
        }
        const size_t lowest = lowest_count_kept(at_count, passing, wanted);
        size_t joining = 0;
        for (size_t c = lowest; c < at_count.size(); ++c) joining += at_count[c];
        join(k, lowest, joining);
    };
    // One term: its chunks with the highest counts. Else the rarest term's chunks; when they
    // are too few, the next rarest join them until `wanted` chunks hold one of them. The
    // commonest term joins only with its chunks of the highest counts: all of its chunks would
    // be nearly all of the candidates, and a floor from them would leave out next to nothing.
    if (known.size() == 1) {
        join_highest(known.front());
    } else {
        join(known.front(), 0, cache.doc_freq(*q.terms[known.front()].id));
    }
    size_t t = 1;
    for (; all.positions.size() < wanted && t + 1 < known.size(); ++t) {
        join(known[t], 0, cache.doc_freq(*q.terms[known[t]].id));
    }
    if (all.positions.size() < wanted && t + 1 == known.size()) {
        join_highest(known[t]);
        ++t;
    }
    if (all.positions.size() < wanted) return std::nullopt;
    // Intersected rarest first while `wanted` chunks stay; the remaining terms and the extra
    // columns then only give their counts to the chunks so far.
    for (; t < known.size(); ++t) {
        const size_t k = known[t];
        const std::span<const uint32_t> at = cache.postings(*q.terms[k].id);
        const std::span<const uint8_t> counts = cache.posting_counts(*q.terms[k].id);
        next.positions.resize(all.positions.size());
        next.counts.resize(all.counts.size());
        size_t rows = 0;
        size_t j = 0;
        for (size_t row = 0; row < all.positions.size() && j < at.size(); ++row) {
            j = seek_position(at, j, all.positions[row]);
            if (j == at.size() || at[j] != all.positions[row]) continue;
            next.positions[rows] = all.positions[row];
            uint8_t* to = next.counts.data() + rows * all.columns;
            std::copy(all.row(row), all.row(row) + all.columns, to);
            to[k] = counts[j];
            ++rows;
        }
        if (rows < wanted) break;
        next.positions.resize(rows);
        next.counts.resize(rows * all.columns);
        std::swap(all, next);
    }
    for (; t < known.size(); ++t) {
        const TermId id = *q.terms[known[t]].id;
        fill_by_seeking(all, cache.postings(id), cache.posting_counts(id), known[t]);
    }
    for (size_t e = 0; e < q.extra_columns.size(); ++e) {
        if (const std::optional<TermId> id = q.extra_columns[e]) {
            fill_by_seeking(all, cache.postings(*id), cache.posting_counts(*id),
                            q.terms.size() + e);
        }
    }
    return all;
}

Candidates gather_above_floor(const BM25Cache& cache, const KeywordQuery& q,
                              const std::function<bool(uint32_t)>& keep, double floor) {
    std::vector<bool> in_union(q.terms.size());
    std::vector<size_t> known;
    for (size_t k = 0; k < q.terms.size(); ++k) {
        in_union[k] = q.terms[k].id.has_value();
        if (in_union[k]) known.push_back(k);
    }
    if (q.terms.size() > kMaxBoundedTerms) return gather_union(cache, q, keep, in_union, {});
    // Each term's highest count, capped as its score caps it.
    std::vector<uint32_t> top_tf(q.terms.size(), 0);
    for (size_t k : known) {
        const std::span<const uint8_t> counts = cache.posting_counts(*q.terms[k].id);
        uint8_t top = 0;
        for (uint8_t c : counts) top = std::max(top, c);
        top_tf[k] = std::min<uint32_t>(top, kTfCap);
    }
    // The least weighty terms first leave the union while the chunks holding only left-out
    // terms stay below the floor (chunks whose facts imply tokens; the others holding left-out
    // terms stay candidates unless they too stay below it).
    std::stable_sort(known.begin(), known.end(), [&](size_t a, size_t b) {
        return bm25_term(q.terms[a].idf, top_tf[a], 0.0, q.avg_len, 0.0) <
               bm25_term(q.terms[b].idf, top_tf[b], 0.0, q.avg_len, 0.0);
    });
    uint64_t left_out = 0;
    for (size_t k : known) {
        const uint64_t with = left_out | (uint64_t{1} << k);
        if (with_margin(bound_with_phrase(q, top_tf, with, false)) < floor) left_out = with;
    }
    const bool loose_stay = with_margin(bound_with_phrase(q, top_tf, left_out, true)) >= floor;
    std::vector<std::span<const uint32_t>> also;
    size_t union_terms = 0;
    for (size_t k : known) {
        if (left_out >> k & 1) {
            in_union[k] = false;
            if (loose_stay) also.push_back(cache.tokenless_phrase_postings(*q.terms[k].id));
        } else {
            ++union_terms;
        }
    }
    // Every term left out: no chunk reaches the floor (which a chunk reaches): kept whole.
    if (union_terms == 0) {
        for (size_t k : known) in_union[k] = true;
        also.clear();
        return gather_union(cache, q, keep, in_union, also);
    }
    // The commonest term of the union passes over the blocks of its list whose chunks, holding
    // no other known term, stay below the floor by the block's highest count and least length;
    // the chunks there that hold a left-out term are recovered unless the block's chunks stay
    // below it with every left-out term too, and the term's chunks whose phrase facts do not
    // imply tokens stay.
    SkippedBlocks skip;
    skip.term = q.terms.size();
    for (size_t k : known) {
        if (in_union[k] &&
            (skip.term == q.terms.size() ||
             cache.doc_freq(*q.terms[k].id) > cache.doc_freq(*q.terms[skip.term].id)))
            skip.term = k;
    }
    const TermId id = *q.terms[skip.term].id;
    if (cache.doc_freq(id) < kSkipMinPostings) return gather_union(cache, q, keep, in_union, also);
    const uint64_t first = cache.posting_offset(id) / BM25Cache::kPostingBlock;
    const uint64_t last =
        (cache.posting_offset(id) + cache.doc_freq(id) - 1) / BM25Cache::kPostingBlock;
    skip.skipped.resize(last - first + 1);
    std::vector<uint32_t> block_tf = top_tf;
    size_t skipped = 0;
    bool recovers = false;
    const uint64_t alone = uint64_t{1} << skip.term;
    // A chunk holding the term alone scores (idle + own x saturation) x damping x the factor:
    // `idle` the weight every query term adds unheld, `own` the term's idf per occurrence in
    // the query. The block's top damped saturation and damping bound it (when the cache's
    // mean length is the query's and the damping applies, as those were worked out with).
    const bool weighed = q.rules.length_damping && q.avg_len == cache.avg_len();
    double idle = 0.0;
    double own = 0.0;
    for (size_t k : q.order) {
        idle += q.terms[k].idf * (q.rules.idf_floor ? 1.0 : 0.0);
        if (k == skip.term) own += q.terms[k].idf;
    }
    const double alone_factor =
        coverage_bound(q, alone) * (phrase_reachable(q, alone, false) ? kPhraseBoost : 1.0);
    for (uint64_t b = first; b <= last; ++b) {
        block_tf[skip.term] = std::min<uint32_t>(cache.block_top_count(b), kTfCap);
        const auto least = static_cast<double>(cache.block_least_length(b));
        const bool weighed_below =
            weighed &&
            with_margin((idle * cache.block_top_damping(b) + own * cache.block_top_weight(b)) *
                        alone_factor) < floor;
        if (!weighed_below &&
            with_margin(bound_with_phrase(q, block_tf, alone, false, least)) >= floor)
            continue;
        const bool whole =
            with_margin(bound_with_phrase(q, block_tf, alone | left_out, false, least)) < floor;
        skip.skipped[b - first] = whole ? 2 : 1;
        recovers = recovers || !whole;
        ++skipped;
    }
    if (skipped == 0) return gather_union(cache, q, keep, in_union, also);
    for (size_t k : known) {
        if (recovers && (left_out >> k & 1)) skip.recover.push_back(k);
    }
    also.push_back(cache.tokenless_phrase_postings(id));
    return gather_union(cache, q, keep, in_union, also, &skip);
}

PositionScores score_candidates(const KeywordQuery& q, const BM25Cache& cache,
                                const Candidates& candidates, size_t chunk_count, bool pruned,
                                const std::optional<SearchCancel>& cancel, double floor,
                                bool phrase_rules, const PositionScores* known) {
    // A cache marked current but shorter than the list leaves the rest unscored.
    auto in_list = [&](size_t row) { return candidates.positions[row] < chunk_count; };
    if (pruned && !q.fuzzy) {
        // Beside each row, the index of its chunk among the `known` scores (kNotKnown: none).
        constexpr uint32_t kNotKnown = std::numeric_limits<uint32_t>::max();
        std::vector<uint32_t> known_at;
        if (known != nullptr && known->count > 0) {
            known_at.assign(candidates.positions.size(), kNotKnown);
            size_t j = 0;
            for (size_t row = 0; row < candidates.positions.size(); ++row) {
                j = seek_position(known->positions, j, candidates.positions[row]);
                if (j == known->positions.size()) break;
                if (known->positions[j] == candidates.positions[row])
                    known_at[row] = static_cast<uint32_t>(j);
            }
        }
        auto score_row = [&](size_t row, uint32_t i, std::vector<double>& tf) {
            if (!known_at.empty() && known_at[row] != kNotKnown) {
                const Partial& p = known->partials[known_at[row]];
                return std::isnan(p.base) ? std::nullopt : std::optional<Partial>(p);
            }
            return score_chunk(q, RowCounts{candidates.row(row)}, cache.length(i), tf);
        };
        // Without fuzzy matching every count a score needs is on the candidate's row. The rows'
        // chunks lie scattered over the cache's per-chunk arrays: their facts are asked for
        // some rows ahead, and half as far ahead the filter words that the phrase rule will
        // read (after the facts that locate them).
        const bool rules_phrases = phrase_rules || q.phrase.empty();
        const size_t rows = candidates.positions.size();
        auto prefetch_ahead = [&](size_t row) {
            if (row + kPrefetchRows < rows &&
                candidates.positions[row + kPrefetchRows] < chunk_count)
                cache.prefetch_chunk_facts(candidates.positions[row + kPrefetchRows]);
            const size_t ahead = row + kPrefetchRows / 2;
            if (!rules_phrases || ahead >= rows || candidates.positions[ahead] >= chunk_count)
                return;
            const uint32_t p = candidates.positions[ahead];
            if (phrase_filter_read(q, cache, candidates, ahead, p))
                prefetch_run_pair_probes(cache.run_pair_filter(p), q.phrase_pairs.front());
        };
        return score_positions(candidates.positions, cancel, kRowScoringGrain,
                               [&](size_t row, std::vector<double>& tf) -> std::optional<Partial> {
                                   prefetch_ahead(row);
                                   if (!in_list(row)) return std::nullopt;
                                   const uint32_t i = candidates.positions[row];
                                   std::optional<Partial> partial = score_row(row, i, tf);
                                   // Below the floor even with the phrase: no test can lift it.
                                   if (!partial || partial->with_phrase(true) < floor)
                                       return std::nullopt;
                                   if (phrase_rules || q.phrase.empty())
                                       rule_on_phrase(q, cache, candidates, row, i, *partial);
                                   if (partial->bound() < floor) return std::nullopt;
                                   return partial;
                               });
    }
    return score_positions(
        candidates.positions, cancel, kEntryScoringGrain,
        [&](size_t row, std::vector<double>& tf) -> std::optional<Partial> {
            if (!in_list(row)) return std::nullopt;
            const uint32_t i = candidates.positions[row];
            const ChunkTerms entry = cache.entry(i);
            const EntryCounts counts{q, entry, pruned ? candidates.row(row) : nullptr};
            std::optional<Partial> partial = score_chunk(q, counts, entry.length, tf);
            if (partial && pruned) {
                if (partial->with_phrase(true) < floor) return std::nullopt;
                if (phrase_rules || q.phrase.empty())
                    rule_on_phrase(q, cache, candidates, row, i, *partial);
                if (partial->bound() < floor) return std::nullopt;
            }
            return partial;
        });
}

void rule_on_phrases(const KeywordQuery& q, const BM25Cache& cache, const Candidates& candidates,
                     PositionScores& scores) {
    for (size_t i = 0; i < scores.positions.size(); ++i) {
        const uint32_t position = scores.positions[i];
        const auto it =
            std::lower_bound(candidates.positions.begin(), candidates.positions.end(), position);
        if (it == candidates.positions.end() || *it != position) continue;
        const auto row = static_cast<size_t>(it - candidates.positions.begin());
        if (!std::isnan(scores.partials[i].base))
            rule_on_phrase(q, cache, candidates, row, position, scores.partials[i]);
    }
}

PositionScores score_every_chunk(const KeywordQuery& q, const ChunkList& chunks,
                                 const std::optional<SearchCancel>& cancel) {
    std::vector<uint32_t> all(chunks.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
    return score_positions(std::move(all), cancel, kEntryScoringGrain,
                           [&](size_t i, std::vector<double>& tf) -> std::optional<Partial> {
                               thread_local TokenCounts counts;
                               counts.q = &q;
                               const size_t words = counts.build(chunks[i].text);
                               return score_chunk(q, counts, static_cast<double>(words), tf);
                           });
}

}  // namespace vantorel::search
