#include "core/text_case.h"

#include <cstring>

#include "core/unicode_library.h"
#include "core/utf8.h"

namespace vantorel {

namespace {

constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// One ICU full mapping (u_strToLower or u_strToUpper) of a single character; the character
// itself without the function or when ICU fails.
template <typename Fn>
std::u32string map_case(char32_t c, Fn fn) {
    if (fn == nullptr || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::u32string(1, c);
    char16_t in[2];
    int32_t in_len = 1;
    if (c >= 0x10000) {
        in[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        in[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        in_len = 2;
    } else {
        in[0] = static_cast<char16_t>(c);
    }
    char16_t buf[16];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n =
        fn(reinterpret_cast<UChar*>(buf), 16, reinterpret_cast<const UChar*>(in), in_len, "", &err);
    if (U_FAILURE(err) || n <= 0) return std::u32string(1, c);
    std::u32string out;
    for (int32_t i = 0; i < n; ++i) {
        char32_t u = buf[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && buf[i + 1] >= 0xDC00 &&
            buf[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (buf[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(u);
    }
    return out;
}

// Per-character full mappings of valid UTF-8: the form used when ICU cannot take the text
// whole (it then differs only in a final sigma).
void append_lower_by_character(std::string& out, std::string_view valid) {
    for (size_t i = 0; i < valid.size();) {
        const Utf8Char d = decode_utf8(valid, i);
        if (d.cp < 0x80) {
            out.push_back(ascii_lower(valid[i]));
        } else {
            for (char32_t c : lower_mapping(d.cp)) append_utf8(out, c);
        }
        i += d.len;
    }
}

}  // namespace

std::u32string lower_mapping(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
    const UnicodeFunctions* icu = unicode_functions();
    return map_case(c, icu != nullptr ? icu->u_strToLower : nullptr);
}

std::u32string upper_mapping(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'a' && c <= 'z') ? c - 32 : c);
    const UnicodeFunctions* icu = unicode_functions();
    return map_case(c, icu != nullptr ? icu->u_strToUpper : nullptr);
}

void append_lower(std::string& out, std::string_view text) {
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii == text.size()) {
        const size_t base = out.size();
        out.resize(base + text.size());
        for (size_t i = 0; i < text.size(); ++i) out[base + i] = ascii_lower(text[i]);
        return;
    }
    // In the root locale the full lower-case mapping equals the simple one for every
    // character but U+0130 (which becomes two) and U+03A3 (final sigma depends on the
    // neighbours); texts without them are mapped character by character. A simple mapping
    // makes a character at most one byte longer, and only one of 2 bytes or more, so room for
    // half as much again is enough for valid text; a repaired sequence may need more, which
    // the loop makes room for.
    const size_t base = out.size();
    out.resize(base + ascii + (text.size() - ascii) * 3 / 2 + 1);
    char* w = out.data() + base;
    for (size_t i = 0; i < ascii; ++i) *w++ = ascii_lower(text[i]);
    const UnicodeFunctions* icu = unicode_functions();
    bool simple = true;
    for (size_t i = ascii; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            *w++ = ascii_lower(static_cast<char>(b));
            ++i;
            continue;
        }
        const Utf8Char d = decode_utf8(text, i);
        if (d.cp == 0x130 || d.cp == 0x3A3) {
            simple = false;
            break;
        }
        // An ill-formed sequence decodes as U+FFFD, which has no other case.
        const char32_t lowered =
            icu != nullptr && d.cp != kReplacementChar
                ? static_cast<char32_t>(icu->u_tolower(static_cast<UChar32>(d.cp)))
                : d.cp;
        const size_t n = utf8_length(lowered);
        if (static_cast<size_t>(out.data() + out.size() - w) < n) {
            const size_t at = static_cast<size_t>(w - out.data());
            out.resize(out.size() + (text.size() - i) * 3 + n);
            w = out.data() + at;
        }
        // A cut sequence of three bytes decodes as U+FFFD of three bytes too: only a
        // character that decoded as itself is copied.
        if (lowered == d.cp && d.cp != kReplacementChar) {
            std::memcpy(w, text.data() + i, d.len);
        } else {
            encode_utf8(w, lowered);
        }
        w += n;
        i += d.len;
    }
    if (simple) {
        out.resize(static_cast<size_t>(w - out.data()));
        return;
    }
    out.resize(base);
    // ICU takes the whole text, so context rules (final sigma) see every neighbour; it would
    // copy ill-formed bytes unchanged, so the text is repaired first.
    std::string repaired;
    std::string_view valid = text;
    if (!is_valid_utf8(text)) {
        repaired = utf8_lossy(text);
        valid = repaired;
    }
    if (!append_lower_in_root_locale(out, valid)) append_lower_by_character(out, valid);
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_lower(out, text);
    return out;
}

}  // namespace vantorel
