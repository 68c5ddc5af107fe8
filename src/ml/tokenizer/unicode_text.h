// The character classes the tokeniser pipeline needs (white space, letters, digits,
// punctuation, marks), canonical normalisation and grapheme clusters, answered by
// ICU. Free functions over immutable data; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::ml::text {

// Texts are walked with the UTF-8 primitives of core/utf8.h and lower-cased with
// core/text_case.h; input that reached the pipeline is valid UTF-8.

bool is_whitespace(char32_t c);    // the White_Space property
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // is_alphabetic or is_numeric
bool is_lowercase(char32_t c);     // the Lowercase property
bool is_uppercase(char32_t c);     // the Uppercase property
bool is_punctuation(char32_t c);   // general categories P*
bool is_mark(char32_t c);          // general categories Mn, Mc, Me
bool is_other(char32_t c);         // general categories Cc, Cf, Cn, Co, Cs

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
