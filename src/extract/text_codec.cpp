/*
 * Turns bytes of unknown encoding into UTF-8, and splits, counts and joins text. `decode_text`
 * tries valid UTF-8 first, then a UTF-16 mark, then traces of damaged UTF-8; what is left goes
 * through charset detection and an ICU conversion, with the built-in Windows-1252 table as the
 * last resort. uchardet and ICU are reached through function tables, and a null table leads to
 * that fallback instead of an error. The detector's table is the one piece of state kept between
 * calls.
 */
#include "extract/text_codec.h"

#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "core/logging.h"
#include "core/shared_library.h"
#include "core/unicode_library.h"

namespace vantorel::extract {

namespace {

// The byte order is fixed at compile time: the bytes 41 00 read as U+0041 in little-endian order
// and as U+4100 in big-endian order.
template <bool kLittleEndian>
std::string utf16_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Rounding down keeps index 2 * k + 1 in `unit` inside the data for each k below `units`.
    const size_t units = bytes.size() / 2;
    auto unit = [&](size_t k) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[2 * k]);
        const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return kLittleEndian ? (a | (b << 8)) : ((a << 8) | b);
    };
    for (size_t k = 0; k < units; ++k) {
        const char32_t u = unit(k);
        // A pair needs a low surrogate right after the high one, and `k + 1 < units` guards that
        // read. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. Without a partner only
        // this unit is replaced; the next one is examined on its own and is not lost.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char32_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacementChar : u);
    }
    return out;
}

// Windows-1252 0x80..0x9F; 0xFFFD marks the five undefined bytes.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// True when the bytes hold at least one complete multi-byte UTF-8 sequence.
bool has_multibyte_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c;
        const size_t n = decode_utf8_at(bytes, i, c);
        // A lone legacy byte such as E9 at the end of "caf\xE9" does not count, while C3 A9 does.
        // An encoded U+FFFD does not count either, since it looks the same as a failed decode.
        if (n > 1 && c != kReplacementChar) return true;
        i += n;
    }
    return false;
}

// uchardet is loaded on the first text that is neither UTF-8 nor UTF-16 rather than linked,
// so that a process start that meets none does not map and relocate it.
constexpr const char* kDetectorLibrary = "libuchardet.so.0";

// The uchardet functions that `DetectorApi` offers; one that is missing from this list cannot be
// called through the table.
#define VANTOREL_UCHARDET_SYMBOLS(X) \
    X(uchardet_new)                  \
    X(uchardet_delete)               \
    X(uchardet_handle_data)          \
    X(uchardet_data_end)             \
    X(uchardet_get_charset)

VANTOREL_LIBRARY_ON_FIRST_USE(DetectorApi, detector_loaded, kDetectorLibrary,
                              VANTOREL_UCHARDET_SYMBOLS)

// Loaded once for the process; null (with the reason logged once) when it cannot be, and
// legacy text is then read as Windows-1252.
const DetectorApi* detector_api() {
    // A function-local static is initialised once even when several threads arrive together, so
    // callers need no lock.
    static const DetectorApi* api = table_or_null(detector_loaded(), [](const Error& e) {
        VLOG_WARN("app_lib::extract", "text encodings cannot be detected: {}", e.message());
    });
    return api;
}

// The table is used without a null check because a handle exists only after `detector_api()` gave
// a table, and that pointer does not change afterwards.
struct UchardetDeleter {
    void operator()(uchardet* h) const { detector_api()->uchardet_delete(h); }
};
// Carries the ICU table that opened the converter, since closing must go through it too.
// `unique_ptr` does not call this for a null converter, so a failed open needs no extra care.
struct ConverterDeleter {
    const UnicodeFunctions* icu;
    void operator()(UConverter* c) const { icu->ucnv_close(c); }
};

// `bytes` in the charset ICU opened as `conv`, as UTF-8; bytes the charset does not map become
// its substitute and unpaired surrogates U+FFFD. None when ICU fails.
std::optional<std::string> convert_to_utf8(const UnicodeFunctions& icu, UConverter* conv,
                                           std::string_view bytes) {
    // Each conversion runs twice: with no buffer to learn the length, then into a string of that
    // size. The first pass reports a buffer overflow, which is expected here and not a failure.
    // `err` is reset before each call because ICU functions return at once when it already holds
    // an error.
    UErrorCode err = U_ZERO_ERROR;
    const auto n_in = static_cast<int32_t>(bytes.size());
    const int32_t n_units = icu.ucnv_toUChars(conv, nullptr, 0, bytes.data(), n_in, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
    std::u16string units(static_cast<size_t>(n_units), u'\0');
    err = U_ZERO_ERROR;
    // The buffer has no spare unit for ICU's terminating zero; ICU then sets only a warning, which
    // `U_FAILURE` does not count.
    icu.ucnv_toUChars(conv, reinterpret_cast<UChar*>(units.data()), n_units, bytes.data(), n_in,
                      &err);
    if (U_FAILURE(err)) return std::nullopt;
    int32_t n_out = 0;
    err = U_ZERO_ERROR;
    icu.u_strToUTF8WithSub(nullptr, 0, &n_out, reinterpret_cast<const UChar*>(units.data()),
                           n_units, 0xFFFD, nullptr, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
    // Bytes and units differ in number: the windows-1251 byte CF becomes the single unit 041F and
    // then the two bytes D0 9F.
    std::string out(static_cast<size_t>(n_out), '\0');
    err = U_ZERO_ERROR;
    icu.u_strToUTF8WithSub(out.data(), n_out, &n_out, reinterpret_cast<const UChar*>(units.data()),
                           n_units, 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::nullopt;
    return out;
}

// The detector sees at most this much; legacy text is decided by its first part.
constexpr size_t kDetectSample = 1 << 20;

// An empty result stands for each way of having no answer: no library, no handle, a detector error
// or no charset found. The caller then falls back to Windows-1252.
std::string detect_legacy_charset(std::string_view bytes) {
    const DetectorApi* api = detector_api();
    if (api == nullptr) return {};
    std::unique_ptr<uchardet, UchardetDeleter> h(api->uchardet_new());
    if (!h) return {};
    const std::string_view sample = bytes.substr(0, kDetectSample);
    if (api->uchardet_handle_data(h.get(), sample.data(), sample.size()) != 0) return {};
    // Marks the end of the input so that the detector settles its answer; it has to come before
    // the charset is asked for.
    api->uchardet_data_end(h.get());
    const char* name = api->uchardet_get_charset(h.get());
    // The name belongs to the handle, which is released on return, so it is copied.
    return name ? std::string(name) : std::string();
}

std::string decode_legacy(std::string_view bytes) {
    std::string charset = detect_legacy_charset(bytes);
    std::string upper = charset;
    // The upper-case copy serves the comparisons only; ICU gets the name as detected. The lambda
    // takes `unsigned char` because `toupper` is undefined for negative values.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The `rfind` at position 0 is a prefix test, so "UTF-16LE" is refused while "windows-1251"
    // passes. Windows-1252 is left to the table in this file, and ICU is not requested for a name
    // that is not usable.
    const bool usable = !upper.empty() && upper != "ASCII" && upper.rfind("UTF-", 0) != 0 &&
                        upper != "WINDOWS-1252";
    const UnicodeFunctions* icu = usable ? unicode_functions() : nullptr;
    if (icu != nullptr) {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UConverter, ConverterDeleter> conv(icu->ucnv_open(charset.c_str(), &err),
                                                           ConverterDeleter{icu});
        // A legacy charset gives at most one UTF-16 unit a byte and UTF-8 at most three bytes a
        // unit, so the lengths ICU counts in int32_t cannot overflow.
        if (U_SUCCESS(err) && conv && bytes.size() < static_cast<size_t>(INT32_MAX) / 3) {
            // A failed conversion falls through to Windows-1252, so the caller gets text in either
            // case.
            if (auto out = convert_to_utf8(*icu, conv.get(), bytes)) return std::move(*out);
        }
    }
    return windows1252_to_utf8(bytes);
}

}  // namespace

std::string utf16le_lossy(std::string_view bytes) {
    return utf16_lossy<true>(bytes);
}
std::string utf16be_lossy(std::string_view bytes) {
    return utf16_lossy<false>(bytes);
}

std::string windows1252_to_utf8(std::string_view bytes) {
    std::string out;
    // The extra quarter is only an estimate: bytes from 0x80 up take two or three bytes in UTF-8,
    // and the string grows if there are many.
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if (b < 0xA0) {
            append_utf8(out, kCp1252High[b - 0x80]);
        } else {
            // From 0xA0 up the code page agrees with Latin-1, so the byte is the code point: E9 is
            // U+00E9.
            append_utf8(out, b);
        }
    }
    return out;
}

TextEncoding bom_encoding(std::string_view bytes) {
    // The char literals have the same signedness as `bytes[0]`; a comparison with the integer 0xFF
    // would fail where char is signed.
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return TextEncoding::Utf16Le;
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return TextEncoding::Utf16Be;
    return TextEncoding::Utf8;
}

std::string decode_text(std::string_view bytes, TextEncoding* found) {
    TextEncoding enc;
    // Testing validity first cannot hide a UTF-16 mark, because FE and FF never occur in valid
    // UTF-8.
    if (is_valid_utf8(bytes)) {
        enc = TextEncoding::Utf8;
    } else {
        enc = bom_encoding(bytes);
        // Here Utf8 from `bom_encoding` only means that no mark was found, so the content decides
        // between damaged UTF-8 and a legacy charset.
        if (enc == TextEncoding::Utf8 && !has_multibyte_utf8(bytes)) enc = TextEncoding::Legacy;
    }
    if (found) *found = enc;
    switch (enc) {
        case TextEncoding::Utf16Le:
            // Skips the two mark bytes, which would otherwise appear as U+FEFF at the start of the
            // text.
            return utf16le_lossy(bytes.substr(2));
        case TextEncoding::Utf16Be:
            return utf16be_lossy(bytes.substr(2));
        case TextEncoding::Legacy:
            return decode_legacy(bytes);
        case TextEncoding::Utf8:
            break;
    }
    return utf8_lossy(bytes);
}

std::string decode_owned_text(std::string&& bytes, TextEncoding* found) {
    if (is_valid_utf8(bytes)) {
        if (found) *found = TextEncoding::Utf8;
        return std::move(bytes);
    }
    return decode_text(std::string_view(bytes), found);
}

// The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; "a\n"
// gives just "a".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        // `end > start` keeps an empty line from looking at a character before its own start.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

namespace {

// Scripts written without spaces between words.
bool is_unspaced_script(char32_t c) {
    return (c >= 0x0E00 && c <= 0x0EFF) ||                                  // Thai, Lao
           (c >= 0x1000 && c <= 0x109F) ||                                  // Myanmar
           (c >= 0x1780 && c <= 0x17FF) ||                                  // Khmer
           (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||  // kana
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||  // Han
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F) ||
           (c >= 0x20000 && c <= 0x3FFFF);
}

// The flag selects the counting rule at compile time. For "日本abc 漢" the plain rule finds 2 words,
// and the per-character rule 4: 日, 本, abc and 漢.
template <bool kEachUnspacedCharacter>
size_t count_words_in(std::string_view text) {
    size_t words = 0;
    bool in_word = false;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        const auto b = static_cast<unsigned char>(text[i]);
        size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else {
            n = decode_utf8_at(text, i, c);
        }
        const bool ws = is_white_space(c);
        if constexpr (kEachUnspacedCharacter) {
            if (!ws && is_unspaced_script(c)) {
                ++words;
                // Ends the current run, so that a letter directly after this character starts a
                // new word.
                in_word = false;
                i += n;
                continue;
            }
        }
        if (!ws && !in_word) ++words;
        in_word = !ws;
        i += n;
    }
    return words;
}

}  // namespace

size_t count_words(std::string_view text) {
    return count_words_in<false>(text);
}

size_t count_text_words(std::string_view text) {
    return count_words_in<true>(text);
}

// Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b".
std::string join_strings(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace vantorel::extract
