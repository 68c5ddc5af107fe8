/*
 * Binds ICU at run time and uses it to lower-case and compose UTF-8 text. The first caller that
 * needs the table triggers the load; its outcome, good or bad, is kept in function-local statics,
 * which C++ initialises once even when threads race. Both text functions fall back without ICU:
 * lower-casing reports false and composing returns its input.
 */
#include "core/unicode_library.h"

#include <algorithm>
#include <climits>

#include "core/logging.h"
#include "core/shared_library.h"

namespace vantorel {

namespace {

// U_ICU_VERSION_SHORT is a string literal that joins the name: headers of ICU 72 give
// "libicuuc.so.72", matching the suffix those headers put on the function names.
constexpr const char* kUnicodeLibraryName = "libicuuc.so." U_ICU_VERSION_SHORT;

}  // namespace

Result<UnicodeFunctions> bind_unicode_library(const char* soname) {
    return UnicodeFunctions::load(soname);
}

const Result<const UnicodeFunctions*>& unicode_library() {
    // Static and set up before the next line, because the pointer result is made from it and is
    // handed out for the rest of the process.
    static const Result<UnicodeFunctions> bound = bind_unicode_library(kUnicodeLibraryName);
    static const Result<const UnicodeFunctions*> loaded = table_address(bound, "cannot use ICU");
    return loaded;
}

const UnicodeFunctions* unicode_functions() {
    // The lambda runs once, so a failed load is logged once and later calls just get the stored
    // null.
    static const UnicodeFunctions* table = [] {
        const auto& loaded = unicode_library();
        if (loaded) return *loaded;
        VLOG_ERROR("app_lib::core", "{}; characters outside ASCII are read without their classes",
                   loaded.error().message());
        return static_cast<const UnicodeFunctions*>(nullptr);
    }();
    return table;
}

bool append_lower_in_root_locale(std::string& out, std::string_view utf8) {
    const UnicodeFunctions* icu = unicode_functions();
    // Half of INT32_MAX keeps the room computed below, one and a half times the size plus 4,
    // within ICU's int32_t lengths. The input must not view out's own storage, which the resize
    // below may move.
    if (icu == nullptr || utf8.size() > static_cast<size_t>(INT32_MAX) / 2) return false;
    // The root-locale case map: created once, then only read (ICU allows concurrent use of a
    // const UCaseMap); it lives as long as the process, as the library does.
    static const UCaseMap* map = [icu]() -> const UCaseMap* {
        UErrorCode err = U_ZERO_ERROR;
        UCaseMap* m = icu->ucasemap_open("", 0, &err);
        return U_FAILURE(err) ? nullptr : m;
    }();
    if (map == nullptr) return false;
    const size_t start = out.size();
    // Lower-casing grows a text by at most half (U+0130 is 2 bytes and becomes 3).
    size_t room = utf8.size() + utf8.size() / 2 + 4;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(start + room);
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n =
            icu->ucasemap_utf8ToLower(map, out.data() + start, static_cast<int32_t>(room),
                                      utf8.data(), static_cast<int32_t>(utf8.size()), &err);
        // Tested before U_FAILURE, which is also true for this code. ICU returns the full length
        // needed, so the second attempt has enough room.
        if (err == U_BUFFER_OVERFLOW_ERROR && n > 0) {
            room = static_cast<size_t>(n);
            continue;
        }
        if (U_FAILURE(err) || n < 0) break;
        out.resize(start + static_cast<size_t>(n));
        return true;
    }
    out.resize(start);
    return false;
}

std::string to_nfc(std::string_view utf8) {
    // Lead bytes below 0xCC start characters below U+0300, which are all composed and
    // combine with nothing before them.
    const bool below_combining = std::all_of(
        utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0xCC; });
    // Continuation bytes (0x80 to 0xBF) pass the test as well, so no decoding is needed: C3 A9
    // passes, while U+0300 itself starts with CC.
    if (below_combining) return std::string(utf8);
    const UnicodeFunctions* icu = unicode_functions();
    // With a quarter of INT32_MAX, a text that composing does not lengthen still fits at 3 bytes
    // per unit: 536,870,911 * 3 is 1,610,612,733.
    if (icu == nullptr || utf8.size() > static_cast<size_t>(INT32_MAX) / 4)
        return std::string(utf8);
    UErrorCode err = U_ZERO_ERROR;
    const UNormalizer2* nfc = icu->unorm2_getNFCInstance(&err);
    if (U_FAILURE(err) || nfc == nullptr) return std::string(utf8);

    // UTF-8 to UTF-16: never more units than bytes.
    std::u16string units(utf8.size(), u'\0');
    int32_t n_units = 0;
    err = U_ZERO_ERROR;
    icu->u_strFromUTF8WithSub(reinterpret_cast<UChar*>(units.data()),
                              static_cast<int32_t>(units.size()), &n_units, utf8.data(),
                              static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(utf8);
    units.resize(static_cast<size_t>(n_units));
    err = U_ZERO_ERROR;
    // Returns the original bytes, not the converted units, so invalid sequences are left as they
    // were on this path.
    if (icu->unorm2_isNormalized(nfc, reinterpret_cast<const UChar*>(units.data()), n_units,
                                 &err) &&
        U_SUCCESS(err))
        return std::string(utf8);

    // Composition rarely lengthens a text; the library names the room it needs when it does.
    std::u16string composed(units.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions do nothing when entered with a failure code, so the overflow of the first
        // attempt must be cleared before the second.
        err = U_ZERO_ERROR;
        const int32_t n = icu->unorm2_normalize(nfc, reinterpret_cast<const UChar*>(units.data()),
                                                n_units, reinterpret_cast<UChar*>(composed.data()),
                                                static_cast<int32_t>(composed.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && n > 0) {
            composed.assign(static_cast<size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(err) || n < 0) return std::string(utf8);
        composed.resize(static_cast<size_t>(n));
        break;
    }
    // Reached with a failure only if both attempts ran out of room.
    if (U_FAILURE(err)) return std::string(utf8);

    // UTF-16 to UTF-8: at most 3 bytes per unit.
    std::string out(composed.size() * 3, '\0');
    int32_t n_bytes = 0;
    err = U_ZERO_ERROR;
    icu->u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &n_bytes,
                            reinterpret_cast<const UChar*>(composed.data()),
                            static_cast<int32_t>(composed.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(utf8);
    out.resize(static_cast<size_t>(n_bytes));
    return out;
}

}  // namespace vantorel
