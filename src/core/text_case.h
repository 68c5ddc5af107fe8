// Unicode case mapping in the root locale: the one lower-casing that indexed text, queries,
// file names and extensions are folded with, and the full mappings of single characters.
// Free functions over ICU's immutable data (loaded on the first character outside ASCII);
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

// The full lower-case form of a text, with context rules (final sigma) applied over the whole
// text. Each ill-formed UTF-8 sequence becomes one U+FFFD first, exactly as `utf8_lossy`
// repairs text before it is stored, so folding raw bytes and folding their repaired form give
// the same result. All-ASCII input takes a byte loop with the same result. Without ICU only
// A to Z have a lower-case form.
std::string to_lower(std::string_view text);
// The same, appended to `out` (reusing its capacity).
void append_lower(std::string& out, std::string_view text);

// The full case mappings of one character (a character may map to several: U+0130 lower-cases
// to "i" + U+0307, "ß" upper-cases to "SS"); the character itself without ICU.
std::u32string lower_mapping(char32_t c);
std::u32string upper_mapping(char32_t c);

}  // namespace vantorel
