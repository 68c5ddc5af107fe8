/*
 * Translates bytes to printable code points and back through two lookup tables that are filled
 * once, on first use, and only read afterwards. Whole strings are decoded from UTF-8 and given up
 * at the first code point outside the alphabet.
 */
#include "ml/tokenizer/byte_level.h"

#include <array>

#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml::byte_level {

namespace {

struct Tables {
    std::array<char32_t, 256> to_char{};
    std::array<int16_t, 324> to_byte{};  // the alphabet lies below U+0144
    Tables() {
        to_byte.fill(-1);
        char32_t extra = 256;
        for (int b = 0; b < 256; ++b) {
            // Bytes in these ranges stand for themselves. The other 68 take code points from 256
            // up in byte order, so the space byte 32 gets 256 + 32 = 288 and the last is 323.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
            to_char[b] = printable ? static_cast<char32_t>(b) : extra++;
            to_byte[to_char[b]] = static_cast<int16_t>(b);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

char32_t byte_to_char(uint8_t b) {
    return tables().to_char[b];
}

std::optional<uint8_t> char_to_byte(char32_t c) {
    if (c >= tables().to_byte.size() || tables().to_byte[c] < 0) return std::nullopt;
    return static_cast<uint8_t>(tables().to_byte[c]);
}

std::optional<std::string> to_bytes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto d = decode_utf8(s, i);
        auto b = char_to_byte(d.cp);
        if (!b) return std::nullopt;
        out.push_back(static_cast<char>(*b));
        i += d.len;
    }
    return out;
}

}  // namespace vantorel::ml::byte_level
