// UTF-8 walking and the character classes the tokeniser pipeline needs (white space,
// letters, digits, punctuation, marks, case mapping, canonical normalisation), answered by
// ICU. Free functions over immutable data; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::ml::text {

// Decodes the code point at `pos` and its byte length. Invalid bytes decode as U+FFFD of
// length 1, so a walk always advances; input that reached the pipeline is valid UTF-8.
struct Decoded {
    char32_t cp;
    size_t len;
};
Decoded decode_at(std::string_view s, size_t pos);
void append_utf8(std::string& out, char32_t cp);
size_t utf8_length(char32_t cp);
std::vector<char32_t> code_points(std::string_view s);
size_t count_code_points(std::string_view s);
// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

bool is_whitespace(char32_t c);    // the White_Space property
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // is_alphabetic or is_numeric
bool is_lowercase(char32_t c);     // the Lowercase property
bool is_uppercase(char32_t c);     // the Uppercase property
bool is_punctuation(char32_t c);   // general categories P*
bool is_mark(char32_t c);          // general categories Mn, Mc, Me
bool is_other(char32_t c);         // general categories Cc, Cf, Cn, Co, Cs
// Full per-character case mappings (a character may map to several).
std::u32string to_lower(char32_t c);
std::u32string to_upper(char32_t c);
// Full lower-casing of a whole UTF-8 string in the root locale, so context rules such as the
// final sigma apply; all-ASCII input takes a byte loop with the same result. Ill-formed bytes
// are copied unchanged. `append_lower` appends to `out` (reusing its capacity).
std::string lower(std::string_view utf8);
void append_lower(std::string& out, std::string_view utf8);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
// Splits `cps` into runs that normalise independently (each run starts at a character with a
// normalisation boundary before it) and normalises each run; `emit(run_begin, run_end,
// normalised)` receives every run in order.
template <typename Emit>
void normalize_runs(NormalForm form, const std::vector<char32_t>& cps, Emit&& emit);
bool has_boundary_before(NormalForm form, char32_t c);
std::u32string normalize(NormalForm form, std::u32string_view run);

template <typename Emit>
void normalize_runs(NormalForm form, const std::vector<char32_t>& cps, Emit&& emit) {
    size_t begin = 0;
    for (size_t i = 1; i <= cps.size(); ++i) {
        if (i == cps.size() || has_boundary_before(form, cps[i])) {
            emit(begin, i, normalize(form, std::u32string_view(cps.data() + begin, i - begin)));
            begin = i;
        }
    }
}

// Extended grapheme clusters of `s`, as byte ranges [start, end).
std::vector<std::pair<size_t, size_t>> graphemes(std::string_view s);

}  // namespace vantorel::ml::text
