// How well one file's name (or, failing that, its path) matches a query: the per-word match
// values, the file's score and the result the file-name channel shows for it. Pure functions
// over prepared texts; any thread may call them.
#pragma once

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

// A word against a file name's tokens and its lower-cased form, in [0, 1]: 1 an equal token,
// 0.8 a longer token (or the name) holding it, 0.6 a token within the typo distance, 0.5 a
// token that is a long enough prefix of it. An alternative (synonym), and any word under 4
// bytes, counts only as an equal token.
double term_match_value(std::string_view word, bool alternative,
                        std::span<const std::string_view> name_tokens, std::string_view lower_name);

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

}  // namespace vantorel::search
