// The byte-level alphabet: every byte 0-255 stands for one printable code point, so that
// byte-level BPE vocabularies hold only visible characters (the space byte is U+0120).
// Immutable tables; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::ml::byte_level {

char32_t byte_to_char(uint8_t b);
// The byte a code point of the alphabet stands for; nullopt for any other code point.
std::optional<uint8_t> char_to_byte(char32_t c);
// Maps the byte-level characters of `s` back to bytes; nullopt when one is outside the
// alphabet.
std::optional<std::string> to_bytes(std::string_view s);

// The pattern that cuts text into words, numbers, punctuation runs and spaces.
inline constexpr std::string_view kSplitPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace vantorel::ml::byte_level
