// Text decoding and Unicode helpers shared by every reader: lenient UTF-8, UTF-16 and
// Windows-1252 decoding, detection of legacy 8-bit encodings, line splitting and word counting
// (the UTF-8 primitives, White_Space and trimming come from core).
// Free functions without shared state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

namespace vantorel::extract {

// The UTF-8 primitives live in core; readers here use them under their extract names.
using vantorel::append_utf8;
using vantorel::decode_utf8_at;
using vantorel::floor_char_boundary;
using vantorel::is_valid_utf8;
using vantorel::is_white_space;
using vantorel::kReplacementChar;
using vantorel::trim_white_space;
using vantorel::utf8_lossy;

// UTF-16 of either byte order; an unpaired surrogate becomes U+FFFD, an odd last byte is ignored.
std::string utf16le_lossy(std::string_view bytes);
std::string utf16be_lossy(std::string_view bytes);
// Windows-1252; the five bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// become U+FFFD.
std::string windows1252_to_utf8(std::string_view bytes);

// What `decode_text` found the bytes to be.
enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Legacy };

// Decodes text of unknown encoding without ever failing: a UTF-16 byte-order mark selects
// UTF-16; valid UTF-8, and text that holds at least one multi-byte UTF-8 sequence (damaged
// UTF-8), are read as UTF-8 with U+FFFD for invalid sequences; anything else is an 8-bit
// legacy text whose code page is detected, Windows-1252 when detection gives no usable answer.
std::string decode_text(std::string_view bytes, TextEncoding* found = nullptr);
// The same, reusing the buffer when the bytes already are valid UTF-8 (no second copy).
std::string decode_owned_text(std::string&& bytes, TextEncoding* found = nullptr);
// Utf16Le or Utf16Be when the bytes start with that byte-order mark, otherwise Utf8 (meaning
// an encoding in which "\n" is the byte 0x0A).
TextEncoding bom_encoding(std::string_view bytes);

// Lines ending at "\n"; the "\n" and one "\r" directly before it are not part of the line; a
// last line without "\n" counts when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

// The number of maximal runs of non-White_Space characters.
size_t count_words(std::string_view text);
// How much text there is, in words, for a reader judging whether it got any: as count_words,
// except that each character of a script written without spaces between words (Han, kana,
// Thai, Lao, Khmer, Myanmar) counts as one.
size_t count_text_words(std::string_view text);

// The parts joined with `separator` between them.
std::string join_strings(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace vantorel::extract
