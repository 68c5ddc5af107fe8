// `best_snippet`: the window of a chunk text that a result shows, cut around the densest run
// of query-term occurrences. Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vantorel::search {

// A text of at most `max_bytes` is returned whole. Otherwise the occurrences of the query's
// tokens are found case-insensitively (offsets kept in the original text, so a character
// whose lower-case form is longer never shifts the window) and the window of `max_bytes`
// holding the most of them wins; it starts a quarter of the window before its first
// occurrence, then just after a space. Every cut lies on a character boundary inside the text;
// the result is trimmed, with "..." where text was cut away. Without any occurrence the text's
// head is shown.
std::string best_snippet(std::string_view text, std::string_view query, size_t max_bytes);
// The same with the query already cut into its tokens (`tokenize(query)`), for callers that
// make many snippets for one query.
std::string best_snippet(std::string_view text, std::span<const std::string> query_tokens,
                         size_t max_bytes);

}  // namespace vantorel::search
