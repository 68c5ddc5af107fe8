/*
 * Scores a file by its name and turns to its path only when the name touches no term group.
 * `token_match` classes one name token against one query word, `term_match_value` keeps the best
 * class and turns it into a value from 0 to 1, and `name_match_score_by` passes each group's best
 * value to a `GroupTally`, which computes the score. Names and paths must arrive lower-cased,
 * since only `prepare` folds case here, and only for the whole-query text.
 */
#include "search/file_name_match.h"

#include <algorithm>

#include "core/text_case.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/edit_distance.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace {

constexpr size_t kShortWordBytes = 4;  // shorter words count only as equal tokens
constexpr size_t kTypoMinBytes = 5;
constexpr size_t kTypoMaxBytes = 32;
constexpr size_t kPrefixMinBytes = 4;
constexpr size_t kPrefixMinPercent = 60;
constexpr double kStrongValue = 0.8;
// Keeps names with strong matches under `kWholeNameScore`, whatever the number of groups.
constexpr double kStrongCap = 48.99;
constexpr double kWeakScale = 15.0;

// Bytes of non-ASCII characters are not alphanumeric here, so they act as word boundaries in
// `token_in_segment`.
bool ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool has_equal_token(std::string_view word, std::span<const std::string_view> tokens) {
    return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
}

// Splits the path at "/" and counts the tokens found in some segment.
std::optional<double> path_score(std::string_view lower_path,
                                 const std::vector<std::string>& tokens) {
    // The result is at most 2: with tokens "search" and "xyz", the path "src/search/a.cpp" matches
    // one of two and gets 1.0.
    if (tokens.empty()) return std::nullopt;
    size_t matched = 0;
    for (const std::string& q : tokens) {
        size_t begin = 0;
        bool counts = false;
        while (!counts) {
            const size_t slash = lower_path.find('/', begin);
            // Without a further slash, `slash - begin` is a huge count that `substr` cuts at the
            // path's end, so the last segment is tested too.
            counts = token_in_segment(lower_path.substr(begin, slash - begin), q);
            if (slash == std::string_view::npos) break;
            begin = slash + 1;
        }
        if (counts) ++matched;
    }
    if (matched == 0) return std::nullopt;
    return 2.0 * static_cast<double>(matched) / static_cast<double>(tokens.size());
}

}  // namespace

FileNameQuery FileNameQuery::prepare(std::string_view query, const SearchFilters& filters) {
    FileNameQuery q;
    const bool has_raw = filters.raw_query && !filters.raw_query->empty();
    q.whole = to_lower(has_raw ? std::string_view(*filters.raw_query) : query);
    q.tokens = tokenize(query);
    if (has_raw) {
        q.groups = expansion_groups(*filters.raw_query);
    } else {
        for (const std::string& t : q.tokens) q.groups.push_back(TermGroup{t, {}});
    }
    return q;
}

// The values rise in the enum's order, which lets `term_match_value` compare the enum itself and
// convert only the best match.
double match_value(TokenMatch m) {
    switch (m) {
        case TokenMatch::Equal:
            return 1.0;
        case TokenMatch::Contained:
            return kStrongValue;
        case TokenMatch::Typo:
            return 0.6;
        case TokenMatch::Prefix:
            return 0.5;
        case TokenMatch::None:
            break;
    }
    return 0.0;
}

bool equal_token_only(std::string_view word, bool alternative) {
    return alternative || word.size() < kShortWordBytes;
}

TokenMatch token_match(std::string_view word, std::string_view t, bool try_typo) {
    const size_t length = word.size();
    if (t == word) return TokenMatch::Equal;
    if (t.size() > length && t.find(word) != std::string_view::npos) return TokenMatch::Contained;
    // The share is a whole-number percentage of bytes: for "reports", "repor" passes with 71, but
    // "repo" gives 57 and falls through to the typo test.
    if (t.size() < length && word.starts_with(t) && t.size() >= kPrefixMinBytes &&
        100 * t.size() / length >= kPrefixMinPercent) {
        // A prefix is never tried for a typo, though 0.6 would be more.
        return TokenMatch::Prefix;
    }
    // Words of 5 to 8 bytes allow one edit, those of 9 to 32 allow two. The word's length is taken
    // in bytes, while the distance counts characters.
    if (try_typo && length >= kTypoMinBytes && length <= kTypoMaxBytes &&
        within_edit_distance_utf8(word, t, length >= 9 ? 2 : 1)) {
        return TokenMatch::Typo;
    }
    return TokenMatch::None;
}

double word_value(std::string_view word, bool alternative, TokenMatch best,
                  std::string_view lower_name) {
    // Looking in the whole name catches a word that no single token holds, such as one running
    // across a token boundary; it lifts a typo, a prefix or no match to 0.8.
    double value = match_value(best);
    if (!equal_token_only(word, alternative) && value < kStrongValue &&
        lower_name.find(word) != std::string_view::npos) {
        value = kStrongValue;
    }
    return value;
}

double term_match_value(std::string_view word, bool alternative,
                        std::span<const std::string_view> name_tokens,
                        std::string_view lower_name) {
    if (equal_token_only(word, alternative)) {
        return has_equal_token(word, name_tokens) ? 1.0 : 0.0;
    }
    TokenMatch best = TokenMatch::None;
    for (std::string_view t : name_tokens) {
        // Once a token scored 0.6 or more, a typo cannot raise the best.
        best = std::max(best, token_match(word, t, best < TokenMatch::Typo));
        if (best == TokenMatch::Equal) return 1.0;
    }
    return word_value(word, alternative, best, lower_name);
}

bool token_in_segment(std::string_view segment, std::string_view token) {
    if (token.size() >= kShortWordBytes) return segment.find(token) != std::string_view::npos;
    // Advancing by one byte lets a later occurrence count after a rejected one: "ab" in "cab-ab"
    // fails after the "c" but passes after the "-".
    for (size_t at = segment.find(token); at != std::string_view::npos;
         at = segment.find(token, at + 1)) {
        const bool left = at == 0 || !ascii_alnum(segment[at - 1]);
        const size_t end = at + token.size();
        const bool right = end == segment.size() || !ascii_alnum(segment[end]);
        if (left && right) return true;
    }
    return false;
}

// Groups worth 0 must be added as well, since the group count is the divisor that lowers the score
// for unmatched words.
void GroupTally::add(double value) {
    ++groups_;
    if (value > 0.0) ++touched_;
    if (value >= kStrongValue) {
        ++strong_;
        strong_sum_ += value;
    }
    sum_ += value;
}

std::optional<double> GroupTally::score(std::string_view lower_name,
                                        const FileNameQuery& query) const {
    // This comes before the whole-name test, so a name that merely contains the query gets no
    // score if no group matched: "ab" inside "cab" is too short to count.
    if (touched_ == 0) return std::nullopt;
    if (query.whole.empty() || lower_name.find(query.whole) != std::string_view::npos) {
        return kWholeNameScore;
    }
    const double g = static_cast<double>(groups_);
    const double k = static_cast<double>(touched_);
    if (strong_ > 0) {
        const double i = static_cast<double>(strong_);
        // Each equal word brings 25 and each contained one 20. Above 45 the sum is squeezed
        // towards 49: three equal words give 75, which becomes 46.6, and 46.85 with the 0.25 for
        // all groups touched.
        double x = 25.0 * i * (strong_sum_ / i);
        if (x > 45.0) x = 45.0 + 4.0 * (1.0 - 45.0 / x);
        return std::min(0.25 * std::min(k / g, 1.0) + x, kStrongCap);
    }
    // One typo among two groups gives 0.5 * 0.3 * 15 = 2.25. As each value here is below 0.8, the
    // result stays under 12, while a single strong group gives at least 20.
    return (k / g) * (sum_ / g) * kWeakScale;
}

std::optional<double> name_match_score(std::span<const std::string_view> name_tokens,
                                       std::string_view lower_name, const FileNameQuery& query) {
    return name_match_score_by(lower_name, query, [&](size_t g, size_t w) {
        const TermGroup& group = query.groups[g];
        return w == 0 ? term_match_value(group.term, false, name_tokens, lower_name)
                      : term_match_value(group.alternatives[w - 1], true, name_tokens, lower_name);
    });
}

std::optional<double> file_name_score(std::span<const std::string_view> name_tokens,
                                      std::string_view lower_name, std::string_view lower_path,
                                      const FileNameQuery& query) {
    // A name score is final even when it is small; the two scores are not added or compared.
    if (auto score = name_match_score(name_tokens, lower_name, query)) return score;
    return path_score(lower_path, query.tokens);
}

SearchResult file_name_result(const FileRecord& file, double score) {
    SearchResult r = result_for_file(file);
    std::string shown = file.path;
    std::replace(shown.begin(), shown.end(), '\\', '/');
    r.chunk_text = "File: " + shown;
    r.chunk_index = 0;
    r.relevance = "medium";
    r.score = score;
    r.match_type = MatchType::Filename;
    r.matching_chunk_count = 1;
    return r;
}

std::optional<SearchResult> score_file_name(const FileRecord& file,
                                            std::span<const std::string_view> name_tokens,
                                            std::string_view lower_name,
                                            std::string_view lower_path,
                                            const FileNameQuery& query) {
    const std::optional<double> score = file_name_score(name_tokens, lower_name, lower_path, query);
    if (!score) return std::nullopt;
    return file_name_result(file, *score);
}

}  // namespace vantorel::search
