// What a query asks for: its intent (images, documents, code), the file types its words name,
// whether it is too short for keyword search, and the whole-phrase and term tests the
// channels apply to texts. Pure functions over constant tables; callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::search {

// What a query looks for, in this order.
enum class QueryIntent { Visual, Document, Code, Neutral };

// "visual", "document", "code" or "neutral".
std::string_view intent_name(QueryIntent intent);

// One row of the type-word table: words naming a kind of file, and its extensions (lower
// case, no dot). A word holding a space is a phrase of consecutive query words.
struct FileTypeGroup {
    std::string_view name;
    std::span<const std::string_view> words;
    std::span<const std::string_view> extensions;
};
// The eleven rows; the first row that matches a query wins.
extern const std::span<const FileTypeGroup> FILE_TYPE_GROUPS;

// Visual, then the type words' extensions, then code and document words (substring tests on
// the lower-cased query, so "capital" holds "api"), else Neutral.
QueryIntent detect_intent(std::string_view query);

// The extensions of the first FILE_TYPE_GROUPS row one of whose words equals a word of the
// lower-cased query (words cut at whitespace, punctuation kept: "photos," is no type word);
// nullopt when no row matches. The query itself is left as it is.
std::optional<std::vector<std::string>> extract_type_filter(std::string_view query);

// True for 0 or 1 characters after trimming, and for 2 without an ASCII digit ("ab", "中文";
// "a1" is long enough).
bool keyword_query_too_short(std::string_view query);

// True when `phrase` occurs in `text` with no ASCII letter or digit byte right before or after
// it (any non-ASCII neighbour is a boundary); overlapping occurrences are tried. An empty
// phrase is never contained. Callers pass both lower-cased.
bool contains_whole_phrase(std::string_view text, std::string_view phrase);

// The maximal runs of ASCII letters and digits of two or more bytes in a lower-cased phrase.
std::vector<std::string_view> phrase_token_runs(std::string_view phrase);

// True when a chunk's term counts hold `term`: a key equal to it for terms under 5 bytes,
// otherwise any key starting with it ("invoic" matches "invoices"). `TermCounts` is a map
// keyed by token text; an ordered map answers the prefix test with one search.
template <typename TermCounts>
bool tokens_have_term(const TermCounts& term_counts, std::string_view term) {
    using Key = typename TermCounts::key_type;
    if (term.size() < 5) return term_counts.find(Key(term)) != term_counts.end();
    if constexpr (requires { term_counts.lower_bound(Key(term)); }) {
        auto it = term_counts.lower_bound(Key(term));
        return it != term_counts.end() && std::string_view(it->first).starts_with(term);
    } else {
        for (const auto& entry : term_counts) {
            if (std::string_view(entry.first).starts_with(term)) return true;
        }
        return false;
    }
}

}  // namespace vantorel::search
