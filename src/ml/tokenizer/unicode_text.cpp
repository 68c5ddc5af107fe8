/*
 * Classifies characters, normalises text and finds grapheme clusters. The character classes and
 * normalisation settle ASCII with plain comparisons and turn to ICU, through the table that
 * unicode_functions() returns, for the rest. That table may be null: properties are then false,
 * categories unassigned, text stays unnormalised and each code point is its own cluster.
 * Normalisation works on UTF-16, so a run is converted on the way in and back on the way out.
 */
#include "ml/tokenizer/unicode_text.h"

#include <climits>
#include <cstring>
#include <memory>

#include "core/unicode_library.h"
#include "core/utf8.h"

namespace vantorel::ml::text {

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
    // 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return has_property(c, UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). The neighbours
    // stay out: '@' (0x40) becomes 0x60, just below 'a', and '[' (0x5B) becomes 0x7B, just above
    // 'z'.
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

// The lower bound in the ASCII test also keeps U+0000 away from strchr, which would match it
// against the string's terminator.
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

// The one class that non-ASCII characters fall into without ICU, because general_category then
// reports them all as unassigned.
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
        // Code points past U+FFFF take a surrogate pair. For U+1F600 the remainder is 0xF600: its
        // upper bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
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
        // Joins a high surrogate only with a low one right after it; a lone surrogate passes
        // through as its own value. The test of i + 1 comes first so that a high surrogate at the
        // end reads nothing past it.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

// ICU's normaliser for `form`; null without the library (text then stays as it is).
const UNormalizer2* instance(const UnicodeFunctions* icu, NormalForm form) {
    if (icu == nullptr) return nullptr;
    // ICU calls return at once when the code passed in already holds a failure, so it has to start
    // clear. A failed lookup yields null, which callers treat like a missing library.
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

bool has_boundary_before(NormalForm form, char32_t c) {
    // An ASCII character never composes with what comes before it, so a run may start at it in all
    // four forms.
    if (c < 0x80) return true;
    const UnicodeFunctions* icu = unicode_functions();
    const UNormalizer2* n = instance(icu, form);
    // Without a normaliser every character is a boundary, which is harmless because normalize then
    // returns its run unchanged.
    return n == nullptr || icu->unorm2_hasBoundaryBefore(n, static_cast<UChar32>(c));
}

std::u32string normalize(NormalForm form, std::u32string_view run) {
    bool ascii = true;
    for (char32_t c : run) ascii = ascii && c < 0x80;
    // ASCII text is already in all four normal forms.
    if (ascii) return std::u32string(run);
    const UnicodeFunctions* icu = unicode_functions();
    const UNormalizer2* n = instance(icu, form);
    if (n == nullptr) return std::u32string(run);
    const std::u16string in = to_utf16(run);
    // A first guess that often spares a second call. U+FDFA grows to 18 units under NFKC: one fits
    // in 1 * 4 + 16 = 20, but two passed together need 36 and have 24.
    std::u16string out(in.size() * 4 + 16, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = icu->unorm2_normalize(
        n, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
        reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU still returns the full length needed, so the second buffer fits exactly.
        // The error must be cleared, or the second call would do nothing.
        out.assign(static_cast<size_t>(len), u'\0');
        err = U_ZERO_ERROR;
        len = icu->unorm2_normalize(
            n, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
            reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &err);
    }
    // A failure of either call keeps the text as it was instead of losing it.
    if (U_FAILURE(err)) return std::u32string(run);
    // The buffer may be longer than the result; only the first `len` units are text.
    return from_utf16(out.data(), static_cast<size_t>(len));
}

std::vector<std::pair<size_t, size_t>> graphemes(std::string_view s) {
    std::vector<std::pair<size_t, size_t>> out;
    if (s.empty()) return out;
    const UnicodeFunctions* icu = unicode_functions();
    // A missing library starts out as a failure, so it shares the code point fallback with a
    // failed ICU open.
    UErrorCode err = icu != nullptr ? U_ZERO_ERROR : U_MISSING_RESOURCE_ERROR;
    struct Close {
        const UnicodeFunctions* icu;
        void operator()(UText* t) const { icu->utext_close(t); }
        void operator()(UBreakIterator* b) const { icu->ubrk_close(b); }
    };
    // unique_ptr never calls its deleter on null, so Close is not run with a null `icu`. The
    // iterator is declared after the text it reads and is therefore closed before it.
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
            const Utf8Char d = decode_utf8(s, i);
            out.emplace_back(i, i + d.len);
            i += d.len;
        }
        return out;
    }
    icu->ubrk_setUText(bi, text.get(), &err);
    // Over a UTF-8 UText, positions are byte offsets. Each boundary ends one cluster and starts
    // the next, so the ranges follow one another without gaps.
    int32_t start = icu->ubrk_first(bi);
    for (int32_t end = icu->ubrk_next(bi); end != UBRK_DONE;
         start = end, end = icu->ubrk_next(bi)) {
        out.emplace_back(static_cast<size_t>(start), static_cast<size_t>(end));
    }
    return out;
}

}  // namespace vantorel::ml::text
