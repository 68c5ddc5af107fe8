// How well one file's name (or, failing that, its path) matches a query: the per-word match
// values, the file's score and the result the file-name channel shows for it. Pure functions
// over prepared texts; any thread may call them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "search/query_expansion.h"
#include "search/search_filters.h"
#include "search/search_result.h"

namespace vantorel::search {

// The query side, prepared once per search.
struct FileNameQuery {
    std::string whole;                // lower-cased raw query (else query): the whole-name text
    std::vector<std::string> tokens;  // `tokenize(query)`, for the path fallback
    std::vector<TermGroup> groups;    // of the raw query, else one per query token

    // An empty raw query counts as absent.
    static FileNameQuery prepare(std::string_view query, const SearchFilters& filters);
};

// The score a name that holds the whole query gets; every other score stays below it.
inline constexpr double kWholeNameScore = 50.0;

// Combines the groups' values (touched: above 0; strong: 0.8 or more) into a name's score.
class GroupTally {
  public:
    void add(double value);
    std::optional<double> score(std::string_view lower_name, const FileNameQuery& query) const;

  private:
    size_t groups_ = 0;
    size_t touched_ = 0;
    size_t strong_ = 0;
    double sum_ = 0.0;
    double strong_sum_ = 0.0;
};

// How one name token matches a word, weakest first; `match_value` gives each its value.
enum class TokenMatch : uint8_t { None, Prefix, Typo, Contained, Equal };
double match_value(TokenMatch m);

// Whether a word counts only as an equal token: an alternative (synonym), or under 4 bytes.
bool equal_token_only(std::string_view word, bool alternative);
// One name token against a word that counts by more than equality: equal; a longer token
// holding it; a token that is a long enough prefix of it (never then tried for a typo); a
// token within the typo distance (only when `try_typo`).
TokenMatch token_match(std::string_view word, std::string_view token, bool try_typo);
// A word's value from the best match among the name's tokens: a word that counts by more than
// equality is worth 0.8 at least when the lower-cased name holds it.
double word_value(std::string_view word, bool alternative, TokenMatch best,
                  std::string_view lower_name);

// A word against a file name's tokens and its lower-cased form, in [0, 1]: 1 an equal token,
// 0.8 a longer token (or the name) holding it, 0.6 a token within the typo distance, 0.5 a
// token that is a long enough prefix of it. An alternative (synonym), and any word under 4
// bytes, counts only as an equal token.
double term_match_value(std::string_view word, bool alternative,
                        std::span<const std::string_view> name_tokens, std::string_view lower_name);

// The score of a name from the value of each of the query's words: `value_of(g, w)` is the
// value of word w of group g (0 its term, a + 1 its alternative a). Each group takes its best
// word; none when no group is touched.
template <typename ValueOf>
std::optional<double> name_match_score_by(std::string_view lower_name, const FileNameQuery& query,
                                          ValueOf&& value_of);

// The score of a name whose tokens and lower-cased form match at least one term group; none
// when no group touches it.
std::optional<double> name_match_score(std::span<const std::string_view> name_tokens,
                                       std::string_view lower_name, const FileNameQuery& query);
// Whether a query token counts in one path segment: a token of 4 bytes or more anywhere in
// it, a shorter one only between non-alphanumeric bytes (or the segment's ends).
bool token_in_segment(std::string_view segment, std::string_view token);

// The file's score from its name, else from its path segments; none when neither matches.
// `lower_path` has every "\" turned into "/".
std::optional<double> file_name_score(std::span<const std::string_view> name_tokens,
                                      std::string_view lower_name, std::string_view lower_path,
                                      const FileNameQuery& query);

// The channel's result for one file: its record's fields, "File: " and the path shown with
// "/", the score; none when `file_name_score` gives none.
std::optional<SearchResult> score_file_name(const FileRecord& file,
                                            std::span<const std::string_view> name_tokens,
                                            std::string_view lower_name,
                                            std::string_view lower_path,
                                            const FileNameQuery& query);
// The result shape alone, for a score already known.
SearchResult file_name_result(const FileRecord& file, double score);

template <typename ValueOf>
std::optional<double> name_match_score_by(std::string_view lower_name, const FileNameQuery& query,
                                          ValueOf&& value_of) {
    GroupTally tally;
    for (size_t g = 0; g < query.groups.size(); ++g) {
        double value = value_of(g, size_t{0});
        const size_t alternatives = query.groups[g].alternatives.size();
        for (size_t a = 0; a < alternatives && value < 1.0; ++a) {
            value = std::max(value, value_of(g, a + 1));
        }
        tally.add(value);
    }
    return tally.score(lower_name, query);
}

}  // namespace vantorel::search
