// The edit distance the fuzzy search rules use: the unrestricted Damerau–Levenshtein distance
// over characters (insertions, deletions, substitutions and transpositions of adjacent
// characters, where a transposed pair may still be edited around, so "ca" to "abc" is 2, not
// the 3 of the optimal-string-alignment variant). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantorel::search {

// The distance between two texts given as code points.
size_t damerau_levenshtein(std::u32string_view a, std::u32string_view b);

// True when the distance is at most `bound`; texts whose lengths differ by more are refused
// before any table is filled.
bool within_edit_distance(std::u32string_view a, std::u32string_view b, size_t bound);
// The same for UTF-8 texts, compared by characters (bytes when both are ASCII).
bool within_edit_distance_utf8(std::string_view a, std::string_view b, size_t bound);

}  // namespace vantorel::search
