// The keyword channel of `SearchEngine`: BM25 over the stored chunks with prefix and typo
// matching, coverage of the query's term groups, the whole-phrase boost and short-chunk
// damping. With a current keyword cache only chunks holding an exact query token are scored;
// without one every chunk is tokenised (twice: statistics, then scoring).
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "core/saturating.h"
#include "core/utf8.h"
#include "ml/tensor/compute_pool.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/edit_distance.h"
#include "search/query_analysis.h"
#include "search/query_expansion.h"
#include "search/result_dedupe.h"
#include "search/run_pairs.h"
#include "search/search_engine.h"
#include "search/snippet.h"
#include "search/tokenize.h"
#include "search/type_weights.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr uint32_t kTfCap = 10;
constexpr double kPrefixWeight = 0.7;
constexpr double kTypoWeight = 0.5;
constexpr size_t kFuzzyMaxBytes = 32;
constexpr size_t kPrefixMinBytes = 3;
constexpr size_t kTypoMinBytes = 5;
// With the cache, fuzzy matching runs only while fewer chunks than this hold an exact token.
constexpr size_t kFuzzyCandidateLimit = 400;
constexpr double kPhraseBoost = 3.0;
constexpr double kLogDamping = 0.15;
constexpr size_t kSnippetBytes = 150;
constexpr size_t kResultsPerCluster = 3;
// The cancel token is read at chunk positions that are multiples of this.
constexpr size_t kCancelStride = 1024;
// Candidates per pool part when their scores are read off the postings alone: such a score
// takes tens of nanoseconds, so a smaller search runs on the calling thread.
constexpr int64_t kScoringGrain = 2048;
// Scores sampled for the pick's first threshold.
constexpr size_t kThresholdSample = 512;

// One distinct query token and what every chunk's scoring shares about it.
struct QueryTerm {
    std::string text;
    double idf = 0.0;
    bool prefix_rule = false;
    bool typo_rule = false;
    size_t typo_bound = 0;
    std::u32string chars;  // for the edit distance
    // With the cache:
    std::optional<TermId> id;
    std::pair<TermId, TermId> prefix_ids{0, 0};
    std::vector<TermId> typo_ids;  // the candidates' terms within the bound, ascending
};

// Everything the scoring of one search shares, read-only once built.
struct Query {
    std::vector<QueryTerm> terms;  // distinct
    std::vector<size_t> order;     // the query's tokens as indices into `terms`, repeats kept
    std::vector<std::vector<size_t>> groups;  // per term group: the terms that cover it
    std::string phrase;
    // Horspool shifts for the phrase over ASCII texts, by byte, either case of a letter alike.
    std::array<uint8_t, 256> phrase_shift{};
    double avg_len = 1.0;
    bool fuzzy = true;
    bool phrase_ascii = true;
    // For chunks whose `PhraseFacts` imply tokens, with an ASCII phrase: the count columns (see
    // Candidates) of the phrase's token runs, all of which such a chunk must hold to hold the
    // phrase; `phrase_run_unknown` when a run is no known term, so that no such chunk holds it.
    std::vector<size_t> phrase_columns;
    bool phrase_run_unknown = false;
    // With an ASCII phrase: the hashes of its pairs of neighbouring word runs, each of which a
    // foldable chunk's run-pair filter must hold for the chunk to hold the phrase.
    std::vector<uint64_t> phrase_pairs;
};

double bm25_term(double idf, double tf, double length, double avg_len) {
    return idf * (tf * (kK1 + 1.0) / (tf + kK1 * (1.0 - kB + kB * length / avg_len)) + 1.0);
}

double length_damping(double length) {
    if (length < 20) return 0.15;
    if (length < 40) return 0.4;
    if (length < 60) return 0.7;
    return 1.0;
}

std::u32string chars_of(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const text::Decoded d = text::decode_at(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

bool is_ascii(std::string_view s) {
    uint8_t any = 0;
    for (char c : s) any |= static_cast<uint8_t>(c);
    return any < 0x80;
}

char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The phrase's Horspool table: a byte that is not among the phrase's bytes before its last
// moves the window by the phrase's length; upper- and lower-case forms of a letter share a shift.
void build_phrase_shift(Query& q) {
    const size_t n = q.phrase.size();
    const auto whole = static_cast<uint8_t>(std::min<size_t>(n, 255));
    q.phrase_shift.fill(whole);
    for (size_t k = 0; k + 1 < n; ++k) {
        const auto shift = static_cast<uint8_t>(std::min<size_t>(n - 1 - k, 255));
        const auto c = static_cast<unsigned char>(q.phrase[k]);
        q.phrase_shift[c] = shift;
        if (c >= 'a' && c <= 'z') q.phrase_shift[c - 32] = shift;
    }
}

// `contains_whole_phrase` of the lower-cased text, without lower-casing an ASCII text or one
// that is `PhraseFacts::ascii_foldable` (`foldable`) when the phrase is ASCII: an ASCII phrase
// matches its lower-case form exactly where it matches its own bytes with A to Z folded. Any
// other text is lower-cased into the caller's buffer first.
bool chunk_has_phrase(std::string_view chunk, const Query& q, std::string& buffer,
                      bool foldable = false) {
    const std::string_view phrase = q.phrase;
    if (phrase.empty()) return false;
    if (!(foldable && q.phrase_ascii) && !is_ascii(chunk)) {
        buffer.clear();
        text::append_lower(buffer, chunk);
        return contains_whole_phrase(buffer, phrase);
    }
    // An ASCII text never lower-cases to a non-ASCII phrase.
    if (!q.phrase_ascii) return false;
    auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    const size_t n = phrase.size();
    if (n > chunk.size()) return false;
    const char last = phrase[n - 1];
    for (size_t at = 0; at + n <= chunk.size();) {
        const char end = chunk[at + n - 1];
        if (fold_ascii(end) == last) {
            size_t k = 0;
            while (k + 1 < n && fold_ascii(chunk[at + k]) == phrase[k]) ++k;
            if (k + 1 == n) {
                const bool left_ok = at == 0 || !alnum(chunk[at - 1]);
                const bool right_ok = at + n == chunk.size() || !alnum(chunk[at + n]);
                if (left_ok && right_ok) return true;
            }
        }
        at += q.phrase_shift[static_cast<unsigned char>(end)];
    }
    return false;
}

// A scored chunk before the phrase test: its score is `base * (phrase ? 3 : 1) * damping`,
// multiplied in that order, so `bound()` is never below it. The test reads the whole chunk,
// so it runs only while a chunk can still reach the results.
struct Partial {
    double base = std::numeric_limits<double>::quiet_NaN();
    double damping = 1.0;
    // False when the chunk's terms already rule the phrase out: its score is then known without
    // reading its text.
    bool phrase_possible = true;
};

// The sum, coverage and length factors of one chunk given `tf(k)` and `matched(k)` of each
// distinct query term k; nothing when no term matched, the sum is not positive or coverage
// drops it.
template <typename Tf, typename Matched>
std::optional<Partial> partial_score(const Query& q, const Tf& tf, const Matched& matched,
                                     double length) {
    bool any = false;
    for (size_t k = 0; k < q.terms.size() && !any; ++k) any = matched(k);
    if (!any) return std::nullopt;
    double sum = 0.0;
    for (size_t k : q.order) sum += bm25_term(q.terms[k].idf, tf(k), length, q.avg_len);
    if (!(sum > 0.0)) return std::nullopt;
    if (!q.groups.empty()) {
        size_t covered = 0;
        for (const auto& group : q.groups) {
            if (std::any_of(group.begin(), group.end(), matched)) ++covered;
        }
        const size_t g = q.groups.size();
        if (g >= 3 && covered * 100 / g < 30) return std::nullopt;
        sum *= 0.3 + 0.7 * static_cast<double>(covered) / static_cast<double>(g);
    }
    return Partial{sum, length_damping(length)};
}

std::optional<Partial> partial_score(const Query& q, const std::vector<double>& tf,
                                     const std::vector<char>& matched, double length) {
    return partial_score(
        q, [&](size_t k) { return tf[k]; }, [&](size_t k) { return matched[k] != 0; }, length);
}

// A chunk's distinct tokens with their counts, in byte order, for the uncached scoring.
struct TokenCounts {
    std::vector<std::string> tokens;                // sorted, repeats kept
    std::vector<std::pair<size_t, uint32_t>> runs;  // start in `tokens`, count

    void build(std::string_view chunk_text, size_t& words) {
        tokens.clear();
        runs.clear();
        words = tokenize_each(chunk_text, [&](std::string_view t) { tokens.emplace_back(t); });
        std::sort(tokens.begin(), tokens.end());
        for (size_t i = 0; i < tokens.size();) {
            size_t j = i + 1;
            while (j < tokens.size() && tokens[j] == tokens[i]) ++j;
            runs.emplace_back(i, static_cast<uint32_t>(j - i));
            i = j;
        }
    }
    uint32_t count(std::string_view t) const {
        auto it = std::lower_bound(tokens.begin(), tokens.end(), t);
        auto end = std::upper_bound(it, tokens.end(), t);
        return static_cast<uint32_t>(end - it);
    }
    size_t starting_with(std::string_view prefix) const {
        auto it = std::lower_bound(tokens.begin(), tokens.end(), prefix);
        size_t n = 0;
        for (; it != tokens.end() && std::string_view(*it).starts_with(prefix); ++it) ++n;
        return n;
    }
};

struct ScoredChunk {
    double score;  // the bound until the phrase test, then the score
    uint32_t position;
    Partial partial;
};

bool ranks_before(const ScoredChunk& a, const ScoredChunk& b) {
    return a.score != b.score ? a.score > b.score : a.position < b.position;
}

// What `score_positions` gave: beside each listed position its partial score (a NaN base where
// nothing scored), and how many scored.
struct PositionScores {
    std::vector<uint32_t> positions;
    std::vector<Partial> partials;
    size_t count = 0;

    static double bound(const Partial& p) {
        return p.base * (p.phrase_possible ? kPhraseBoost : 1.0) * p.damping;
    }
    // The scored chunks whose bound is at least `min_bound`, in position order.
    std::vector<ScoredChunk> chunks(
        double min_bound = -std::numeric_limits<double>::infinity()) const {
        std::vector<ScoredChunk> out;
        out.reserve(min_bound == -std::numeric_limits<double>::infinity() ? count : 0);
        for (size_t i = 0; i < positions.size(); ++i) {
            const Partial& p = partials[i];
            if (std::isnan(p.base)) continue;
            const double b = bound(p);
            if (b >= min_bound) out.push_back({b, positions[i], p});
        }
        return out;
    }
};

// Runs `score(k)` for every k-th listed position over the pool. A raised token stops each
// worker at its next multiple of the stride.
template <typename Score>
PositionScores score_positions(std::vector<uint32_t> positions,
                               const std::optional<SearchCancel>& cancel, Score&& score,
                               int64_t grain = 64) {
    PositionScores out;
    out.positions = std::move(positions);
    out.partials.resize(out.positions.size());
    std::atomic<size_t> count{0};
    ml::parallel_for(
        static_cast<int64_t>(out.positions.size()), grain, [&](int64_t begin, int64_t end) {
            size_t last_block = std::numeric_limits<size_t>::max();
            size_t scored = 0;
            for (auto k = static_cast<size_t>(begin); k < static_cast<size_t>(end); ++k) {
                const size_t block = out.positions[k] / kCancelStride;
                if (cancel && block != last_block) {
                    last_block = block;
                    if (cancel->is_raised()) break;
                }
                if (auto s = score(k)) {
                    out.partials[k] = *s;
                    ++scored;
                }
            }
            count.fetch_add(scored, std::memory_order_relaxed);
        });
    out.count = count.load();
    return out;
}

// The chunks that hold at least one exact query token (ascending positions), with each one's
// count of every column term, read off the postings: the distinct query terms first, then
// any further terms the caller needs counts of (the phrase's runs); saturated at 255.
struct Candidates {
    std::vector<uint32_t> positions;
    size_t columns = 0;
    std::vector<uint8_t> counts;  // positions.size() rows of `columns`

    uint8_t count(size_t candidate, size_t column) const {
        return counts[candidate * columns + column];
    }
    const uint8_t* row(size_t candidate) const { return counts.data() + candidate * columns; }
};

// `keep(position)`, when given, drops the chunks for which it is false.
Candidates gather_candidates(const BM25Cache& cache, const Query& q,
                             std::span<const std::optional<TermId>> extra_columns,
                             const std::function<bool(uint32_t)>& keep) {
    Candidates c;
    c.columns = q.terms.size() + extra_columns.size();
    // One list of postings alone: the candidates are its positions, their counts its counts.
    size_t lists = 0;
    size_t column = 0;
    for (size_t k = 0; k < q.terms.size(); ++k) {
        if (q.terms[k].id) {
            ++lists;
            column = k;
        }
    }
    const bool extra_lists = std::any_of(extra_columns.begin(), extra_columns.end(),
                                         [](const std::optional<TermId>& id) { return id; });
    if (!keep && lists == 1 && !extra_lists) {
        const TermId id = *q.terms[column].id;
        const std::span<const uint32_t> at = cache.postings(id);
        const std::span<const uint8_t> counts = cache.posting_counts(id);
        c.positions.assign(at.begin(), at.end());
        c.counts.assign(at.size() * c.columns, 0);
        for (size_t row = 0; row < at.size(); ++row)
            c.counts[row * c.columns + column] = counts[row];
        return c;
    }
    const size_t n = static_cast<size_t>(cache.doc_count());
    std::vector<uint64_t> bits((n + 63) / 64, 0);
    size_t postings = 0;
    for (const QueryTerm& t : q.terms) {
        if (!t.id) continue;
        for (uint32_t p : cache.postings(*t.id)) bits[p / 64] |= uint64_t{1} << (p % 64);
        postings += cache.doc_freq(*t.id);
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
    // rank[w]: the candidates in the words before w, so a position's row is one popcount away.
    std::vector<uint32_t> rank(bits.size());
    c.positions.reserve(std::min(n, postings));
    for (size_t w = 0; w < bits.size(); ++w) {
        rank[w] = static_cast<uint32_t>(c.positions.size());
        for (uint64_t b = bits[w]; b != 0; b &= b - 1) {
            c.positions.push_back(
                static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(b))));
        }
    }
    c.counts.assign(c.positions.size() * c.columns, 0);
    auto fill = [&](TermId id, size_t column) {
        const std::span<const uint32_t> at = cache.postings(id);
        const std::span<const uint8_t> counts = cache.posting_counts(id);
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
        if (q.terms[k].id) fill(*q.terms[k].id, k);
    }
    for (size_t e = 0; e < extra_columns.size(); ++e) {
        if (extra_columns[e]) fill(*extra_columns[e], q.terms.size() + e);
    }
    return c;
}

// The typo candidates of each term among the distinct terms of the candidate chunks: one
// distance per distinct term.
void find_typo_terms(const BM25Cache& cache, const std::vector<uint32_t>& candidates, Query& q) {
    if (std::none_of(q.terms.begin(), q.terms.end(),
                     [](const QueryTerm& t) { return t.typo_rule; }))
        return;
    std::vector<TermId> seen;
    for (uint32_t p : candidates) {
        for (const TermCount& tc : cache.entry(p).term_counts) seen.push_back(tc.term);
    }
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (QueryTerm& t : q.terms) {
        if (!t.typo_rule) continue;
        for (TermId id : seen) {
            const std::string_view term = cache.term(id);
            const size_t diff = term.size() > t.text.size() ? term.size() - t.text.size()
                                                            : t.text.size() - term.size();
            if (diff > t.typo_bound) continue;
            if (within_edit_distance(t.chars, chars_of(term), t.typo_bound)) {
                t.typo_ids.push_back(id);
            }
        }
    }
}

}  // namespace

BM25Stats SearchEngine::compute_bm25_stats(std::span<const ChunkRecord> chunks,
                                           std::span<const std::string> query_tokens) {
    std::vector<std::string_view> distinct(query_tokens.begin(), query_tokens.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::unordered_map<std::string_view, size_t> index;
    for (size_t k = 0; k < distinct.size(); ++k) index.emplace(distinct[k], k);

    std::mutex merge;
    std::vector<uint64_t> freq(distinct.size(), 0);
    uint64_t words = 0;
    ml::parallel_for(static_cast<int64_t>(chunks.size()), 64, [&](int64_t begin, int64_t end) {
        std::vector<uint64_t> local(distinct.size(), 0);
        // The last chunk each token was counted for, so a chunk counts once per token.
        std::vector<int64_t> last(distinct.size(), -1);
        uint64_t local_words = 0;
        for (int64_t i = begin; i < end; ++i) {
            local_words +=
                tokenize_each(chunks[static_cast<size_t>(i)].text, [&](std::string_view t) {
                    auto it = index.find(t);
                    if (it != index.end() && last[it->second] != i) {
                        last[it->second] = i;
                        ++local[it->second];
                    }
                });
        }
        std::lock_guard lock(merge);
        for (size_t k = 0; k < local.size(); ++k) freq[k] += local[k];
        words += local_words;
    });

    BM25Stats stats;
    stats.doc_count = static_cast<double>(chunks.size());
    // No chunks, or none with a word: every length would divide by zero.
    stats.avg_len = words == 0 ? 1.0 : static_cast<double>(words) / stats.doc_count;
    for (size_t k = 0; k < distinct.size(); ++k) {
        if (freq[k] > 0) stats.doc_freq.emplace(std::string(distinct[k]), freq[k]);
    }
    return stats;
}

Result<std::vector<SearchResult>> SearchEngine::keyword_search(std::string_view query, size_t limit,
                                                               const SearchFilters& filters) const {
    VANTOREL_ASSIGN_OR_RETURN(SharedChunks chunks, get_chunks());
    VANTOREL_ASSIGN_OR_RETURN(SharedFiles files, get_files());

    const std::vector<std::string> tokens = tokenize(query);
    if (tokens.empty()) return std::vector<SearchResult>{};

    const BM25Cache* cache = current_bm25_cache();
    BM25Stats stats;
    if (cache) {
        stats.doc_count = static_cast<double>(cache->doc_count());
        stats.avg_len = cache->avg_len();
        for (const std::string& t : tokens) {
            if (const uint64_t df = cache->doc_freq(t); df > 0) stats.doc_freq.emplace(t, df);
        }
    } else {
        stats = compute_bm25_stats(chunks->records(), tokens);
    }

    // An empty raw query (a caller that skipped expansion) counts as absent.
    const bool has_raw = filters.raw_query && !filters.raw_query->empty();
    Query q;
    q.phrase = text::lower(has_raw ? *filters.raw_query : query);
    q.phrase_ascii = is_ascii(q.phrase);
    build_phrase_shift(q);
    q.avg_len = stats.avg_len;
    std::unordered_map<std::string_view, size_t> term_index;
    for (const std::string& t : tokens) {
        auto [it, fresh] = term_index.try_emplace(t, q.terms.size());
        if (fresh) {
            QueryTerm term;
            term.text = t;
            auto df_it = stats.doc_freq.find(t);
            const double df =
                df_it == stats.doc_freq.end() ? 0.0 : static_cast<double>(df_it->second);
            const double n = stats.doc_count;
            term.idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
            term.prefix_rule = t.size() >= kPrefixMinBytes && t.size() <= kFuzzyMaxBytes;
            term.typo_rule = t.size() >= kTypoMinBytes && t.size() <= kFuzzyMaxBytes;
            term.typo_bound = t.size() < 9 ? 1 : 2;
            if (term.typo_rule) term.chars = chars_of(t);
            q.terms.push_back(std::move(term));
        }
        q.order.push_back(it->second);
    }
    auto cover_of = [&](const std::string& word, std::vector<size_t>& out) {
        auto it = term_index.find(word);
        if (it != term_index.end()) out.push_back(it->second);
    };
    if (has_raw) {
        for (const TermGroup& g : expansion_groups(*filters.raw_query)) {
            std::vector<size_t>& cover = q.groups.emplace_back();
            cover_of(g.term, cover);
            for (const std::string& alt : g.alternatives) cover_of(alt, cover);
        }
    } else {
        for (size_t k : q.order) q.groups.push_back({k});
    }

    const QueryIntent intent = detect_intent(query);
    if (keyword_query_too_short(query)) return std::vector<SearchResult>{};

    const ChunkList& list = *chunks;
    PositionScores scores;
    const std::optional<SearchCancel>& cancel = filters.cancel;
    if (cache && cache->doc_count() > 0) {
        for (QueryTerm& t : q.terms) {
            t.id = cache->term_id(t.text);
            if (t.prefix_rule) t.prefix_ids = cache->prefix_range(t.text);
        }
        // The phrase's runs that are no query term get count columns of their own.
        std::vector<std::optional<TermId>> extra_columns;
        if (q.phrase_ascii) {
            q.phrase_pairs = run_pair_hashes(q.phrase);
            for (std::string_view run : phrase_token_runs(q.phrase)) {
                auto it = term_index.find(run);
                if (it != term_index.end()) {
                    q.phrase_columns.push_back(it->second);
                    q.phrase_run_unknown = q.phrase_run_unknown || !q.terms[it->second].id;
                    continue;
                }
                const std::optional<TermId> id = cache->term_id(run);
                q.phrase_run_unknown = q.phrase_run_unknown || !id;
                q.phrase_columns.push_back(q.terms.size() + extra_columns.size());
                extra_columns.push_back(id);
            }
        }
        // Chunks without an exact query token yield nothing; only the others are scored. When
        // the filters can turn files away, chunks of such files are dropped here, each file
        // asked once (the pick asks the whole filters again).
        std::function<bool(uint32_t)> keep;
        std::vector<uint8_t> verdicts;  // per file ordinal: 0 not asked, 1 kept, 2 turned away
        if (keyword_pruning_ && has_plain_filters(filters)) {
            verdicts.assign(cache->files().size(), 0);
            keep = [&](uint32_t position) {
                const uint32_t ordinal = cache->file_ordinal(position);
                uint8_t& v = verdicts[ordinal];
                if (v == 0) {
                    const FileRecord* file = files->find(cache->files()[ordinal]);
                    v = file != nullptr && passes_plain_filters(*file, filters) ? 1 : 2;
                }
                return v == 1;
            };
        }
        const Candidates candidates = gather_candidates(*cache, q, extra_columns, keep);

        q.fuzzy = candidates.positions.size() < kFuzzyCandidateLimit;
        if (q.fuzzy) find_typo_terms(*cache, candidates.positions, q);
        const bool prune = keyword_pruning_;
        // Marks a scored chunk whose terms, or whose neighbouring word runs, rule the phrase out.
        auto rule_on_phrase = [&](size_t row, uint32_t i, Partial& partial) {
            if (q.phrase.empty()) {
                partial.phrase_possible = false;
                return;
            }
            if (!q.phrase_ascii) return;
            const PhraseFacts facts = cache->phrase_facts(i);
            if (facts.implies_tokens) {
                partial.phrase_possible =
                    !q.phrase_run_unknown &&
                    std::all_of(q.phrase_columns.begin(), q.phrase_columns.end(),
                                [&](size_t c) { return candidates.count(row, c) > 0; });
            }
            if (partial.phrase_possible && facts.ascii_foldable && !q.phrase_pairs.empty()) {
                const std::span<const uint64_t> filter = cache->run_pair_filter(i);
                partial.phrase_possible =
                    std::all_of(q.phrase_pairs.begin(), q.phrase_pairs.end(),
                                [&](uint64_t h) { return run_pair_filter_may_hold(filter, h); });
            }
        };
        if (prune && !q.fuzzy) {
            // Without fuzzy matching every count a score needs is on the candidate's row.
            scores = score_positions(
                candidates.positions, cancel,
                [&](size_t row) -> std::optional<Partial> {
                    const uint32_t i = candidates.positions[row];
                    if (i >= list.size()) return std::nullopt;
                    const uint8_t* counts = candidates.row(row);
                    std::optional<Partial> partial = partial_score(
                        q,
                        [&](size_t k) {
                            return static_cast<double>(std::min<uint32_t>(counts[k], kTfCap));
                        },
                        [&](size_t k) { return counts[k] != 0; }, cache->length(i));
                    if (partial) rule_on_phrase(row, i, *partial);
                    return partial;
                },
                kScoringGrain);
        } else {
            scores = score_positions(
                candidates.positions, cancel, [&](size_t row) -> std::optional<Partial> {
                    const uint32_t i = candidates.positions[row];
                    // A cache marked current but shorter than the list leaves the rest unscored.
                    if (i >= list.size()) return std::nullopt;
                    const ChunkTerms entry = cache->entry(i);
                    thread_local std::vector<double> tf;
                    thread_local std::vector<char> matched;
                    tf.assign(q.terms.size(), 0.0);
                    matched.assign(q.terms.size(), 0);
                    for (size_t k = 0; k < q.terms.size(); ++k) {
                        const QueryTerm& t = q.terms[k];
                        // Unpruned, the count is asked of the chunk's own entry, as a check on
                        // the postings' counts.
                        const uint32_t c = !t.id   ? 0
                                           : prune ? candidates.count(row, k)
                                                   : entry.count(*t.id);
                        if (c > 0) {
                            tf[k] = std::min(c, kTfCap);
                            matched[k] = 1;
                            continue;
                        }
                        if (!q.fuzzy) continue;
                        if (t.prefix_rule) {
                            const uint64_t j =
                                entry.count_in_range(t.prefix_ids.first, t.prefix_ids.second);
                            if (j > 0) {
                                tf[k] = kPrefixWeight * static_cast<double>(j);
                                matched[k] = 1;
                                continue;
                            }
                        }
                        if (t.typo_rule) {
                            uint64_t hits = 0;
                            for (TermId id : t.typo_ids) hits += entry.count(id);
                            if (hits > 0) {
                                tf[k] = kTypoWeight * static_cast<double>(hits);
                                matched[k] = 1;
                            }
                        }
                    }
                    std::optional<Partial> partial = partial_score(q, tf, matched, entry.length);
                    if (partial && prune) rule_on_phrase(row, i, *partial);
                    return partial;
                });
        }
    } else {
        std::vector<uint32_t> all(list.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
        scores = score_positions(std::move(all), cancel, [&](size_t i) -> std::optional<Partial> {
            thread_local TokenCounts counts;
            thread_local std::vector<double> tf;
            thread_local std::vector<char> matched;
            size_t words = 0;
            counts.build(list[i].text, words);
            tf.assign(q.terms.size(), 0.0);
            matched.assign(q.terms.size(), 0);
            for (size_t k = 0; k < q.terms.size(); ++k) {
                const QueryTerm& t = q.terms[k];
                if (const uint32_t c = counts.count(t.text); c > 0) {
                    tf[k] = std::min(c, kTfCap);
                    matched[k] = 1;
                    continue;
                }
                if (t.prefix_rule) {
                    if (const size_t j = counts.starting_with(t.text); j > 0) {
                        tf[k] = kPrefixWeight * static_cast<double>(j);
                        matched[k] = 1;
                        continue;
                    }
                }
                if (t.typo_rule) {
                    uint64_t hits = 0;
                    for (const auto& [start, count] : counts.runs) {
                        const std::string& token = counts.tokens[start];
                        const size_t diff = token.size() > t.text.size()
                                                ? token.size() - t.text.size()
                                                : t.text.size() - token.size();
                        if (diff > t.typo_bound) continue;
                        if (within_edit_distance(t.chars, chars_of(token), t.typo_bound))
                            hits += count;
                    }
                    if (hits > 0) {
                        tf[k] = kTypoWeight * static_cast<double>(hits);
                        matched[k] = 1;
                    }
                }
            }
            return partial_score(q, tf, matched, static_cast<double>(words));
        });
    }

    // The best 3 x limit results, in score order then chunk order, among the chunks whose files
    // are there and pass the filters.
    const size_t wanted = saturating_mul(limit, 3);
    std::vector<SearchResult> hits;
    hits.reserve(std::min(wanted, scores.count));
    // Beside each hit, its chunk's position: the snippets are cut for the results alone.
    std::vector<uint32_t> hit_positions;
    hit_positions.reserve(hits.capacity());
    struct Ready {
        ScoredChunk chunk;
        const FileRecord* file;
    };
    auto emit = [&](const Ready& next) {
        const ChunkRecord& chunk = list[next.chunk.position];
        const FileRecord* file = next.file;
        const std::string extension = text::lower(file->extension);
        double score = next.chunk.score;
        if (extension == "log") score *= kLogDamping;
        score *= file_type_weight(extension, intent);

        SearchResult& r = hits.emplace_back(result_for_file(*file));
        hit_positions.push_back(next.chunk.position);
        r.chunk_index = chunk.chunk_index;
        r.source_location = chunk.source_location;
        r.relevance = "medium";
        r.score = score;
        r.match_type = "content";
        r.matching_chunk_count = 1;
    };
    // With the cache (and pruning) the texts' phrase facts spare lower-casing most of them.
    const bool prune_phrases = keyword_pruning_ && cache && cache->doc_count() > 0;
    auto test_phrases = [&](std::vector<Ready>& chunks) {
        ml::parallel_for(static_cast<int64_t>(chunks.size()), 16, [&](int64_t begin, int64_t end) {
            thread_local std::string buffer;
            for (int64_t i = begin; i < end; ++i) {
                ScoredChunk& c = chunks[static_cast<size_t>(i)].chunk;
                const bool foldable =
                    prune_phrases && cache->phrase_facts(c.position).ascii_foldable;
                const bool phrase = chunk_has_phrase(list[c.position].text, q, buffer, foldable);
                c.score = c.partial.base * (phrase ? kPhraseBoost : 1.0) * c.partial.damping;
            }
        });
    };
    auto file_of = [&](const ScoredChunk& c) -> const FileRecord* {
        const FileRecord* file = files->find(list[c.position].file_id);
        return file != nullptr && passes_filters(*file, filters) ? file : nullptr;
    };
    auto by_rank = [](const Ready& a, const Ready& b) { return ranks_before(a.chunk, b.chunk); };
    // Brings the first `count` chunks of [begin, end) in rank order to its front, sorted.
    // A few from many are picked through a heap, which asks most chunks one comparison.
    auto sort_front = [](auto begin, auto end, size_t count) {
        const auto mid = begin + static_cast<ptrdiff_t>(count);
        if (mid < end && count * 16 < static_cast<size_t>(end - begin)) {
            std::partial_sort(begin, mid, end, ranks_before);
            return;
        }
        if (mid < end) std::nth_element(begin, mid, end, ranks_before);
        std::sort(begin, mid, ranks_before);
    };
    if (!keyword_pruning_) {
        // Every chunk's score in full, then the plain walk in score order.
        std::vector<Ready> all;
        all.reserve(scores.count);
        for (const ScoredChunk& c : scores.chunks()) all.push_back({c, nullptr});
        test_phrases(all);
        std::sort(all.begin(), all.end(), by_rank);
        for (Ready& r : all) {
            if (hits.size() >= wanted) break;
            r.file = file_of(r.chunk);
            if (r.file != nullptr) emit(r);
        }
    } else if (wanted > 0) {
        // From `pool`, the best `wanted` chunks (at most) whose files pass, in a heap with the
        // last in rank order on top. A chunk whose bound does not rank before that last cannot
        // enter.
        auto pick_from = [&](std::vector<ScoredChunk>& pool) {
            std::vector<Ready> best;
            best.reserve(std::min(wanted, pool.size()));
            auto can_enter = [&](const ScoredChunk& bound) {
                return best.size() < wanted || ranks_before(bound, best.front().chunk);
            };
            auto offer = [&](const Ready& r) {
                if (best.size() < wanted) {
                    best.push_back(r);
                    std::push_heap(best.begin(), best.end(), by_rank);
                } else if (ranks_before(r.chunk, best.front().chunk)) {
                    std::pop_heap(best.begin(), best.end(), by_rank);
                    best.back() = r;
                    std::push_heap(best.begin(), best.end(), by_rank);
                }
            };
            // Known scores (the phrase is ruled out) to the front, bounds after them.
            const auto open_begin =
                std::partition(pool.begin(), pool.end(),
                               [](const ScoredChunk& c) { return !c.partial.phrase_possible; });
            const auto known_count = static_cast<size_t>(open_begin - pool.begin());
            // Known scores in rank order, in growing runs, until `wanted` of them pass: nothing
            // after those can enter.
            size_t step = std::max<size_t>(std::min(wanted, known_count), 1);
            for (size_t done = 0; done < known_count && best.size() < wanted;) {
                const size_t count = std::min(step, known_count - done);
                sort_front(pool.begin() + static_cast<ptrdiff_t>(done), open_begin, count);
                for (size_t i = done; i < done + count && best.size() < wanted; ++i) {
                    if (const FileRecord* file = file_of(pool[i])) offer({pool[i], file});
                }
                done += count;
                step = saturating_mul(step, 2);
            }
            // The others by their bounds, in doubling batches whose phrase tests run over the
            // pool, until no untested bound can enter.
            auto open_end = std::remove_if(open_begin, pool.end(),
                                           [&](const ScoredChunk& c) { return !can_enter(c); });
            auto open_count = static_cast<size_t>(open_end - open_begin);
            std::vector<Ready> tested;
            step = std::max<size_t>(std::min(wanted, open_count), 64);
            for (size_t done = 0; done < open_count;) {
                const size_t count = std::min(step, open_count - done);
                const auto from = open_begin + static_cast<ptrdiff_t>(done);
                sort_front(from, open_end, count);
                tested.clear();
                bool more = true;
                for (auto it = from; it != from + static_cast<ptrdiff_t>(count); ++it) {
                    if (!can_enter(*it)) {
                        more = false;
                        break;
                    }
                    if (const FileRecord* file = file_of(*it)) tested.push_back({*it, file});
                }
                test_phrases(tested);
                for (const Ready& r : tested) offer(r);
                if (!more) break;
                done += count;
                step = saturating_mul(step, 2);
                // The bounds that can no longer enter leave before the next batch is sorted.
                open_end = std::remove_if(open_begin + static_cast<ptrdiff_t>(done), open_end,
                                          [&](const ScoredChunk& c) { return !can_enter(c); });
                open_count = static_cast<size_t>(open_end - open_begin);
            }
            return best;
        };
        // Many candidates: first only those whose score or bound reaches a threshold taken
        // from a sample of the scores without the phrase (below every final score). When the
        // pick among them fills up with nothing ranking below the threshold, no chunk left out
        // could have entered (each one's final score is below the threshold); otherwise the
        // pick runs over every candidate.
        std::vector<Ready> best;
        bool picked = false;
        const size_t scored = scores.count;
        if (scored > kThresholdSample * 4 && wanted <= scored / 64) {
            auto no_phrase = [](const Partial& p) {
                return p.phrase_possible ? p.base * 1.0 * p.damping : PositionScores::bound(p);
            };
            // An even sample over the listed positions, of those that scored.
            std::vector<double> sample;
            sample.reserve(kThresholdSample);
            const size_t listed = scores.positions.size();
            const size_t stride = listed / kThresholdSample;
            for (size_t k = 0; k < kThresholdSample; ++k) {
                const Partial& p = scores.partials[k * stride];
                if (!std::isnan(p.base)) sample.push_back(no_phrase(p));
            }
            if (sample.size() >= kThresholdSample / 4) {
                // About four times `wanted` chunks are expected to reach this sample rank.
                const size_t rank =
                    std::min(sample.size() - 1, saturating_mul(wanted, 4 * sample.size()) / scored);
                std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(rank),
                                 sample.end(), std::greater<>());
                const double threshold = sample[rank];
                std::vector<ScoredChunk> reaching = scores.chunks(threshold);
                best = pick_from(reaching);
                picked = best.size() == wanted && best.front().chunk.score >= threshold;
            }
        }
        if (!picked) {
            std::vector<ScoredChunk> all = scores.chunks();
            best = pick_from(all);
        }
        std::sort(best.begin(), best.end(), by_rank);
        for (const Ready& r : best) emit(r);
    }

    // The log and type weights change scores after the pick: the results are put back in score
    // order (stable, so equal scores keep the pick's order), as the de-duplications expect.
    std::vector<size_t> order(hits.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return hits[a].score > hits[b].score; });
    std::vector<SearchResult> sorted;
    std::vector<uint32_t> sorted_positions;
    sorted.reserve(hits.size());
    sorted_positions.reserve(hits.size());
    for (size_t i : order) {
        sorted.push_back(std::move(hits[i]));
        sorted_positions.push_back(hit_positions[i]);
    }
    std::vector<size_t> origins;
    std::vector<SearchResult> unique = dedupe_by_file(std::move(sorted), &origins);
    std::unordered_map<int64_t, uint32_t> chunk_of;  // file id → the kept hit's chunk position
    chunk_of.reserve(unique.size());
    for (size_t i = 0; i < unique.size(); ++i) {
        chunk_of.emplace(unique[i].file_id, sorted_positions[origins[i]]);
    }
    std::vector<SearchResult> out = cluster_dedupe(std::move(unique), kResultsPerCluster);
    if (out.size() > limit) out.resize(limit);
    // Snippets are cut for the results alone.
    const std::vector<std::string> terms = tokenize(query);
    for (SearchResult& r : out) {
        r.chunk_text = best_snippet(list[chunk_of.at(r.file_id)].text, terms, kSnippetBytes);
    }
    return out;
}

}  // namespace vantorel::search
