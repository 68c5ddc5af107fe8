// UTF-8 primitives shared by every layer: encoding a scalar value, decoding one character
// with the maximal-subpart replacement rule, validation, and lossy conversion. Free functions
// without shared state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The number of bytes of the UTF-8 form `append_utf8` writes for `c` (3 for a surrogate or a
// value above U+10FFFF, which become U+FFFD).
constexpr size_t utf8_length(char32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000 || c > 0x10FFFF) return 3;
    return 4;
}

// Writes the utf8_length(c) bytes of the UTF-8 form of `c` to `dst` and returns their number
// (surrogates and values above U+10FFFF become U+FFFD).
size_t encode_utf8(char* dst, char32_t c);
// Appends the UTF-8 form of a scalar value, as encode_utf8 writes it.
void append_utf8(std::string& out, char32_t c);

// One decoded character: its value and the number of bytes it used (at least 1).
struct Utf8Char {
    char32_t cp;
    size_t len;
};
// Decodes the character at bytes[i]. A byte that does not start a valid sequence (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a cut sequence)
// yields U+FFFD and the length of the maximal invalid subpart, so every invalid sequence is
// replaced by exactly one U+FFFD and a walk always advances.
Utf8Char decode_utf8(std::string_view bytes, size_t i);
// The same, for loops that keep the character in a variable of their own.
inline size_t decode_utf8_at(std::string_view bytes, size_t i, char32_t& c) {
    const Utf8Char d = decode_utf8(bytes, i);
    c = d.cp;
    return d.len;
}
// Every character of the text, as decode_utf8 reads them.
std::vector<char32_t> code_points(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// UTF-8 with every invalid sequence replaced by U+FFFD; valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

// The largest character boundary of `text` that is not above `limit` (the text's length when
// `limit` is past it): a cut there never splits a character.
size_t floor_char_boundary(std::string_view text, size_t limit);
// The smallest character boundary of `text` that is not below `limit` (at most its length).
size_t ceil_char_boundary(std::string_view text, size_t limit);

// The Unicode White_Space property (U+FEFF is not whitespace).
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The first `n` characters of the text (each invalid sequence counting as one), all of it when
// it is shorter; never splits a character.
std::string_view first_chars(std::string_view text, size_t n);
// The number of characters, counted as first_chars counts them.
size_t char_count(std::string_view text);

}  // namespace vantorel
