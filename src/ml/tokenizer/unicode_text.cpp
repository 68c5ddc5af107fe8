#include "ml/tokenizer/unicode_text.h"

#include <climits>
#include <cstring>
#include <memory>

#include "core/unicode_library.h"

namespace vantorel::ml::text {

Decoded decode_at(std::string_view s, size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1};
    size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (pos + len > s.size()) return {0xFFFD, 1};
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

size_t utf8_length(char32_t cp) {
    if (cp < 0x80) return 1;
    if (cp < 0x800) return 2;
    if (cp < 0x10000) return 3;
    return 4;
}

namespace {
// Writes the `n` = utf8_length(cp) bytes of `cp` to `dst`.
void encode_utf8(char* dst, char32_t cp, size_t n) {
    switch (n) {
        case 1:
            dst[0] = static_cast<char>(cp);
            return;
        case 2:
            dst[0] = static_cast<char>(0xC0 | (cp >> 6));
            dst[1] = static_cast<char>(0x80 | (cp & 0x3F));
            return;
        case 3:
            dst[0] = static_cast<char>(0xE0 | (cp >> 12));
            dst[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            dst[2] = static_cast<char>(0x80 | (cp & 0x3F));
            return;
        default:
            dst[0] = static_cast<char>(0xF0 | (cp >> 18));
            dst[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            dst[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            dst[3] = static_cast<char>(0x80 | (cp & 0x3F));
    }
}
}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto d = decode_at(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

size_t count_code_points(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        auto d = decode_at(s, i);
        if (d.len == 1) return false;  // a lone or truncated sequence
        const char32_t min = d.len == 2 ? 0x80 : d.len == 3 ? 0x800 : 0x10000;
        if (d.cp < min || d.cp > 0x10FFFF || (d.cp >= 0xD800 && d.cp <= 0xDFFF)) return false;
        i += d.len;
    }
    return true;
}

namespace {

// ICU's answers for characters outside ASCII; without the library, no character has a
// property and every one is unassigned.
bool has_property(char32_t c, UProperty property) {
    const UnicodeFunctions* icu = unicode_functions();
    return icu != nullptr && icu->u_hasBinaryProperty(static_cast<UChar32>(c), property);
}

int8_t general_category(char32_t c) {
    const UnicodeFunctions* icu = unicode_functions();
    return icu != nullptr ? icu->u_charType(static_cast<UChar32>(c)) : int8_t{U_UNASSIGNED};
}

}  // namespace

bool is_whitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return has_property(c, UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return has_property(c, UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto t = general_category(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || is_numeric(c);
}

bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return has_property(c, UCHAR_LOWERCASE);
}

bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return has_property(c, UCHAR_UPPERCASE);
}

bool is_punctuation(char32_t c) {
    // ASCII's punctuation; the rest of its printable non-alphanumerics ($ + < = > ^ ` | ~)
    // are symbols.
    if (c < 0x80)
        return c > 0x20 && c < 0x7F &&
               std::strchr("!\"#%&'()*,-./:;?@[\\]_{}", static_cast<int>(c)) != nullptr;
    const auto t = general_category(c);
    return t == U_CONNECTOR_PUNCTUATION || t == U_DASH_PUNCTUATION || t == U_START_PUNCTUATION ||
           t == U_END_PUNCTUATION || t == U_INITIAL_PUNCTUATION || t == U_FINAL_PUNCTUATION ||
           t == U_OTHER_PUNCTUATION;
}

bool is_mark(char32_t c) {
    if (c < 0x80) return false;
    const auto t = general_category(c);
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool is_other(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;  // the controls
    const auto t = general_category(c);
    return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_UNASSIGNED ||
           t == U_PRIVATE_USE_CHAR || t == U_SURROGATE;
}

namespace {

std::u16string to_utf16(std::u32string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::u32string from_utf16(const char16_t* s, size_t n) {
    std::u32string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

template <typename Fn>
std::u32string map_case(char32_t c, Fn fn) {
    if (fn == nullptr) return std::u32string(1, c);
    const std::u16string in = to_utf16(std::u32string_view(&c, 1));
    char16_t buf[16];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n =
        fn(reinterpret_cast<UChar*>(buf), 16, reinterpret_cast<const UChar*>(in.data()),
           static_cast<int32_t>(in.size()), "", &err);
    if (U_FAILURE(err) || n <= 0) return std::u32string(1, c);
    return from_utf16(buf, static_cast<size_t>(n));
}

// ICU's normaliser for `form`; null without the library (text then stays as it is).
const UNormalizer2* instance(const UnicodeFunctions* icu, NormalForm form) {
    if (icu == nullptr) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    switch (form) {
        case NormalForm::NFC:
            return icu->unorm2_getNFCInstance(&err);
        case NormalForm::NFD:
            return icu->unorm2_getNFDInstance(&err);
        case NormalForm::NFKC:
            return icu->unorm2_getNFKCInstance(&err);
        case NormalForm::NFKD:
            return icu->unorm2_getNFKDInstance(&err);
    }
    return nullptr;
}

}  // namespace

std::u32string to_lower(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c + 32 : c);
    const UnicodeFunctions* icu = unicode_functions();
    return map_case(c, icu != nullptr ? icu->u_strToLower : nullptr);
}

std::u32string to_upper(char32_t c) {
    if (c < 0x80) return std::u32string(1, (c >= 'a' && c <= 'z') ? c - 32 : c);
    const UnicodeFunctions* icu = unicode_functions();
    return map_case(c, icu != nullptr ? icu->u_strToUpper : nullptr);
}

namespace {

// Per-character full mappings: the form used when ICU cannot take the text whole.
void append_lower_by_character(std::string& out, std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
        const Decoded d = decode_at(utf8, i);
        if (d.cp == 0xFFFD && d.len == 1) {
            out.push_back(utf8[i]);  // an ill-formed byte stays as it is
        } else {
            for (char32_t c : to_lower(d.cp)) append_utf8(out, c);
        }
        i += d.len;
    }
}

}  // namespace

void append_lower(std::string& out, std::string_view utf8) {
    size_t ascii = 0;
    while (ascii < utf8.size() && static_cast<unsigned char>(utf8[ascii]) < 0x80) ++ascii;
    if (ascii == utf8.size()) {
        const size_t base = out.size();
        out.resize(base + utf8.size());
        for (size_t i = 0; i < utf8.size(); ++i) {
            const char c = utf8[i];
            out[base + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        }
        return;
    }
    // In the root locale the full lower-case mapping equals the simple one for every
    // character but U+0130 (which becomes two) and U+03A3 (final sigma depends on the
    // neighbours); texts without them are mapped character by character. A simple mapping
    // makes a character at most one byte longer, and only one of 2 bytes or more, so room for
    // half as much again is enough.
    const size_t base = out.size();
    out.resize(base + ascii + (utf8.size() - ascii) * 3 / 2 + 1);
    char* w = out.data() + base;
    for (size_t i = 0; i < ascii; ++i) {
        const char c = utf8[i];
        *w++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    const UnicodeFunctions* icu = unicode_functions();
    bool simple = true;
    for (size_t i = ascii; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            *w++ = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
            ++i;
            continue;
        }
        const Decoded d = decode_at(utf8, i);
        const char32_t min = d.len == 2 ? 0x80 : d.len == 3 ? 0x800 : 0x10000;
        if (d.len == 1 || d.cp < min || d.cp > 0x10FFFF || (d.cp >= 0xD800 && d.cp <= 0xDFFF)) {
            *w++ = utf8[i];  // an ill-formed byte stays as it is
            ++i;
            continue;
        }
        if (d.cp == 0x130 || d.cp == 0x3A3) {
            simple = false;
            break;
        }
        const auto lowered = icu != nullptr
                                 ? static_cast<char32_t>(icu->u_tolower(static_cast<UChar32>(d.cp)))
                                 : d.cp;
        const size_t n = utf8_length(lowered);
        if (static_cast<size_t>(out.data() + out.size() - w) < n) {  // never with today's data
            const size_t at = static_cast<size_t>(w - out.data());
            out.resize(out.size() + utf8.size() - i + n);
            w = out.data() + at;
        }
        if (lowered == d.cp) {
            std::memcpy(w, utf8.data() + i, d.len);
        } else {
            encode_utf8(w, lowered, n);
        }
        w += n;
        i += d.len;
    }
    if (simple) {
        out.resize(static_cast<size_t>(w - out.data()));
        return;
    }
    out.resize(base);
    // ICU takes the whole text, so context rules (final sigma) see every neighbour.
    if (!append_lower_in_root_locale(out, utf8)) append_lower_by_character(out, utf8);
}

std::string lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    append_lower(out, utf8);
    return out;
}

bool has_boundary_before(NormalForm form, char32_t c) {
    if (c < 0x80) return true;
    const UnicodeFunctions* icu = unicode_functions();
    const UNormalizer2* n = instance(icu, form);
    return n == nullptr || icu->unorm2_hasBoundaryBefore(n, static_cast<UChar32>(c));
}

std::u32string normalize(NormalForm form, std::u32string_view run) {
    bool ascii = true;
    for (char32_t c : run) ascii = ascii && c < 0x80;
    if (ascii) return std::u32string(run);
    const UnicodeFunctions* icu = unicode_functions();
    const UNormalizer2* n = instance(icu, form);
    if (n == nullptr) return std::u32string(run);
    const std::u16string in = to_utf16(run);
    std::u16string out(in.size() * 4 + 16, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = icu->unorm2_normalize(
        n, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
        reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(len), u'\0');
        err = U_ZERO_ERROR;
        len = icu->unorm2_normalize(
            n, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
            reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &err);
    }
    if (U_FAILURE(err)) return std::u32string(run);
    return from_utf16(out.data(), static_cast<size_t>(len));
}

std::vector<std::pair<size_t, size_t>> graphemes(std::string_view s) {
    std::vector<std::pair<size_t, size_t>> out;
    if (s.empty()) return out;
    const UnicodeFunctions* icu = unicode_functions();
    UErrorCode err = icu != nullptr ? U_ZERO_ERROR : U_MISSING_RESOURCE_ERROR;
    struct Close {
        const UnicodeFunctions* icu;
        void operator()(UText* t) const { icu->utext_close(t); }
        void operator()(UBreakIterator* b) const { icu->ubrk_close(b); }
    };
    std::unique_ptr<UText, Close> text(nullptr, Close{icu});
    std::unique_ptr<UBreakIterator, Close> iter(nullptr, Close{icu});
    if (icu != nullptr) {
        text.reset(icu->utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &err));
        iter.reset(icu->ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err));
    }
    UBreakIterator* bi = iter.get();
    if (U_FAILURE(err)) {
        // Without break rules each code point stands alone.
        for (size_t i = 0; i < s.size();) {
            auto d = decode_at(s, i);
            out.emplace_back(i, i + d.len);
            i += d.len;
        }
        return out;
    }
    icu->ubrk_setUText(bi, text.get(), &err);
    int32_t start = icu->ubrk_first(bi);
    for (int32_t end = icu->ubrk_next(bi); end != UBRK_DONE;
         start = end, end = icu->ubrk_next(bi)) {
        out.emplace_back(static_cast<size_t>(start), static_cast<size_t>(end));
    }
    return out;
}

}  // namespace vantorel::ml::text
