/*
 * Encodes, decodes, checks and measures UTF-8 text. Apart from ASCII shortcuts and the two
 * boundary searches, which only look at byte patterns, the walks over text rest on decode_utf8: it
 * reports a character and how many bytes to advance, at least one even for bad input, so the loops
 * end.
 */
#include "core/utf8.h"

namespace vantorel {

size_t encode_utf8(char* dst, char32_t c) {
    // Replaced before the length is chosen, so a surrogate or too large value takes the three-byte
    // branch, as utf8_length counts it.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
    if (c < 0x80) {
        dst[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        // The lead byte carries the top bits and each continuation byte six more: U+00E9 gives
        // 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
        dst[0] = static_cast<char>(0xC0 | (c >> 6));
        dst[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        dst[0] = static_cast<char>(0xE0 | (c >> 12));
        dst[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        dst[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    dst[0] = static_cast<char>(0xF0 | (c >> 18));
    dst[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    dst[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    dst[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    char bytes[4];
    out.append(bytes, encode_utf8(bytes, c));
}

Utf8Char decode_utf8(std::string_view bytes, size_t i) {
    // The caller must pass i below bytes.size(); only the following bytes are checked against the
    // end.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) return {b0, 1};
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t value;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // E0 followed by less than A0 would be an overlong form of a value below 0x800, and ED
        // followed by more than 9F would be a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        // F0 followed by less than 90 would encode a value below 0x10000, and F4 followed by more
        // than 8F one above 0x10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacementChar, 1};
    }
    size_t used = 1;
    for (size_t k = 0; k < need; ++k) {
        if (i + used >= bytes.size()) return {kReplacementChar, used};
        const auto b = static_cast<unsigned char>(bytes[i + used]);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        // The offending byte is not counted, so the next call reads it as a start of its own: E2
        // 82 41 gives U+FFFD with length 2, then "A".
        if (b < min || b > max) return {kReplacementChar, used};
        // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
        ++used;
    }
    return {value, used};
}

std::vector<char32_t> code_points(std::string_view bytes) {
    std::vector<char32_t> out;
    // One slot per byte is the upper bound, reached by pure ASCII.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Utf8Char d = decode_utf8(bytes, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        const size_t n = decode_utf8_at(bytes, i, c);
        // A replaced sequence is never three bytes long unless it really was U+FFFD (EF BF BD),
        // except a four-byte sequence cut after three bytes, which the byte check tells apart.
        if (c == kReplacementChar && bytes.substr(i, n) != "\xEF\xBF\xBD") return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // The extra eighth is headroom, not a bound: one bad byte becomes the three bytes of U+FFFD,
    // and the string grows further if many do.
    out.reserve(bytes.size() + bytes.size() / 8);
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        char32_t c;
        const size_t n = decode_utf8_at(bytes, i, c);
        append_utf8(out, c);
        i += n;
    }
    return out;
}

size_t floor_char_boundary(std::string_view text, size_t limit) {
    if (limit >= text.size()) return text.size();
    // Bytes of the form 10xxxxxx continue a character, so the cut moves left past them: limit 1 in
    // C3 A9 gives 0.
    size_t i = limit;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    return i;
}

size_t ceil_char_boundary(std::string_view text, size_t limit) {
    // Moves right instead: limit 1 in C3 A9 gives 2. A limit past the end skips the loop and
    // yields the length.
    size_t i = limit;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return i < text.size() ? i : text.size();
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        const size_t n = decode_utf8_at(text, begin, c);
        if (!is_white_space(c)) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        // Finds the lead byte of the last character, so a final U+3000 (E3 80 80) is decoded from
        // its E3. Stopping at begin keeps the search out of the part already trimmed.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c;
        decode_utf8_at(text, start, c);
        if (!is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t c;
        i += decode_utf8_at(text, i, c);
    }
    return text.substr(0, i);
}

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_utf8(text, i).len;
    }
    return count;
}

}  // namespace vantorel
