// UTF-8 primitives shared by every layer: encoding a scalar value, decoding one character
// with the maximal-subpart replacement rule, validation, and lossy conversion. Free functions
// without shared state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// Decodes the character at bytes[i] and returns the number of bytes it used (at least 1).
// A byte that does not start a valid sequence yields U+FFFD and the length of the maximal
// invalid subpart, so every invalid sequence is replaced by exactly one U+FFFD.
size_t decode_utf8_at(std::string_view bytes, size_t i, char32_t& c);

bool is_valid_utf8(std::string_view bytes);
// UTF-8 with every invalid sequence replaced by U+FFFD; valid input is returned unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vantorel
