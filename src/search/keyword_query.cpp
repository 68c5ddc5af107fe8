#include "search/keyword_query.h"

#include <algorithm>
#include <cmath>

#include "core/text_case.h"
#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/edit_distance.h"
#include "search/query_analysis.h"
#include "search/query_expansion.h"
#include "search/run_pairs.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

// Shorter tokens match too many words by their start for a prefix match to mean anything.
constexpr size_t kKeywordQueryPrefixMinBytes = 3;
// Shorter words sit too close to each other for one edit to be a typo rather than another word.
constexpr size_t kKeywordQueryTypoMinBytes = 5;
// Longer tokens (hashes, identifiers, paths) match exactly only: fuzzy matches would be noise.
constexpr size_t kFuzzyMaxBytes = 32;
// Words of 9 bytes or more allow two edits, shorter ones one: long words stay distinct.
constexpr size_t kTwoTyposFromBytes = 9;

bool query_is_ascii(std::string_view s) {
    uint8_t any = 0;
    for (char c : s) any |= static_cast<uint8_t>(c);
    return any < 0x80;
}

char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The phrase's Horspool table: a byte that is not among the phrase's bytes before its last
// moves the window by the phrase's length; upper- and lower-case forms of a letter share a shift.
void build_phrase_shift(KeywordQuery& q) {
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

// How many of a text's characters fall in each of 64 buckets (by code point). Every edit
// changes a bucket count by one on each side at most and a transposition none, so the bag
// distance of two texts never exceeds their edit distance: a cheap refusal before the table.
using CharacterBag = std::array<uint16_t, 64>;

CharacterBag character_bag(std::string_view text) {
    CharacterBag bag{};
    for (size_t i = 0; i < text.size();) {
        const Utf8Char d = decode_utf8(text, i);
        ++bag[d.cp & 63];
        i += d.len;
    }
    return bag;
}

size_t bag_distance(const CharacterBag& a, const CharacterBag& b) {
    size_t more = 0;
    size_t fewer = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k] > b[k]) {
            more += a[k] - b[k];
        } else {
            fewer += b[k] - a[k];
        }
    }
    return std::max(more, fewer);
}

struct TypoProbe {
    QueryTerm* term;
    CharacterBag bag;
};

QueryTerm make_term(const std::string& token, const BM25Stats& stats) {
    QueryTerm term;
    term.text = token;
    auto df_it = stats.doc_freq.find(token);
    const double df = df_it == stats.doc_freq.end() ? 0.0 : static_cast<double>(df_it->second);
    const double n = stats.doc_count;
    term.idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    term.prefix_rule =
        token.size() >= kKeywordQueryPrefixMinBytes && token.size() <= kFuzzyMaxBytes;
    term.typo_rule = token.size() >= kKeywordQueryTypoMinBytes && token.size() <= kFuzzyMaxBytes;
    term.typo_bound = token.size() < kTwoTyposFromBytes ? 1 : 2;
    if (term.typo_rule) term.chars = chars_of(token);
    return term;
}

}  // namespace

std::u32string chars_of(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const Utf8Char d = decode_utf8(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

std::optional<size_t> KeywordQuery::find(std::string_view token) const {
    auto it = std::lower_bound(by_text.begin(), by_text.end(), token,
                               [&](size_t k, std::string_view t) { return terms[k].text < t; });
    if (it == by_text.end() || terms[*it].text != token) return std::nullopt;
    return *it;
}

KeywordQuery build_keyword_query(std::span<const std::string> tokens, std::string_view query,
                                 const std::optional<std::string>& raw_query,
                                 const BM25Stats& stats) {
    // An empty raw query (a caller that skipped expansion) counts as absent.
    const bool has_raw = raw_query && !raw_query->empty();
    KeywordQuery q;
    q.phrase = to_lower(has_raw ? std::string_view(*raw_query) : query);
    q.phrase_ascii = query_is_ascii(q.phrase);
    build_phrase_shift(q);
    q.avg_len = stats.avg_len;

    for (const std::string& t : tokens) {
        std::optional<size_t> k = q.find(t);
        if (!k) {
            k = q.terms.size();
            q.terms.push_back(make_term(t, stats));
            q.by_text.insert(std::upper_bound(q.by_text.begin(), q.by_text.end(), *k,
                                              [&](size_t a, size_t b) {
                                                  return q.terms[a].text < q.terms[b].text;
                                              }),
                             *k);
        }
        q.order.push_back(*k);
    }

    if (has_raw) {
        for (const TermGroup& g : expansion_groups(*raw_query)) {
            std::vector<size_t>& cover = q.groups.emplace_back();
            if (auto k = q.find(g.term)) cover.push_back(*k);
            for (const std::string& alt : g.alternatives) {
                if (auto k = q.find(alt)) cover.push_back(*k);
            }
        }
    } else {
        for (size_t k : q.order) q.groups.push_back({k});
    }
    return q;
}

void bind_to_cache(KeywordQuery& q, const BM25Cache& cache) {
    for (QueryTerm& t : q.terms) {
        t.id = cache.term_id(t.text);
        if (t.prefix_rule) t.prefix_ids = cache.prefix_range(t.text);
    }
    if (!q.phrase_ascii) return;
    q.phrase_pairs = run_pair_hashes(q.phrase);
    // The phrase's runs that are no query term get count columns of their own.
    for (std::string_view run : phrase_token_runs(q.phrase)) {
        if (const std::optional<size_t> k = q.find(run)) {
            q.phrase_columns.push_back(*k);
            q.phrase_run_unknown = q.phrase_run_unknown || !q.terms[*k].id;
            continue;
        }
        const std::optional<TermId> id = cache.term_id(run);
        q.phrase_run_unknown = q.phrase_run_unknown || !id;
        q.phrase_columns.push_back(q.terms.size() + q.extra_columns.size());
        q.extra_columns.push_back(id);
    }
}

void find_typo_terms(const BM25Cache& cache, std::span<const uint32_t> positions, KeywordQuery& q) {
    std::vector<TypoProbe> probes;
    for (QueryTerm& t : q.terms) {
        if (t.typo_rule) probes.push_back({&t, character_bag(t.text)});
    }
    if (probes.empty()) return;
    // The candidates' distinct terms, each met once: a bit per vocabulary term, all clear
    // between calls (the bits set here are cleared before returning).
    thread_local std::vector<uint64_t> seen_bits;
    thread_local std::vector<TermId> seen;
    const size_t words = (cache.unique_terms() + 63) / 64;
    if (seen_bits.size() < words) seen_bits.resize(words, 0);
    seen.clear();
    for (uint32_t p : positions) {
        for (const TermCount& tc : cache.entry(p).term_counts) {
            uint64_t& word = seen_bits[tc.term / 64];
            const uint64_t bit = uint64_t{1} << (tc.term % 64);
            if (word & bit) continue;
            word |= bit;
            seen.push_back(tc.term);
        }
    }
    for (TermId id : seen) seen_bits[id / 64] = 0;
    for (TermId id : seen) {
        const std::string_view term = cache.term(id);
        std::optional<CharacterBag> bag;
        for (TypoProbe& probe : probes) {
            QueryTerm& t = *probe.term;
            const size_t diff = term.size() > t.text.size() ? term.size() - t.text.size()
                                                            : t.text.size() - term.size();
            if (diff > t.typo_bound) continue;
            if (!bag) bag = character_bag(term);
            if (bag_distance(probe.bag, *bag) > t.typo_bound) continue;
            if (within_edit_distance(t.chars, chars_of(term), t.typo_bound)) {
                t.typo_ids.push_back(id);
            }
        }
    }
    for (TypoProbe& probe : probes) {
        std::sort(probe.term->typo_ids.begin(), probe.term->typo_ids.end());
    }
}

bool chunk_has_phrase(std::string_view chunk, const KeywordQuery& q, std::string& buffer,
                      bool foldable) {
    const std::string_view phrase = q.phrase;
    if (phrase.empty()) return false;
    if (!(foldable && q.phrase_ascii) && !query_is_ascii(chunk)) {
        buffer.clear();
        append_lower(buffer, chunk);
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

}  // namespace vantorel::search
