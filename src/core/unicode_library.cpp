#include "core/unicode_library.h"

#include <climits>

#include "core/logging.h"
#include "core/shared_library.h"

namespace vantorel {

namespace {

constexpr const char* kLibraryName = "libicuuc.so." U_ICU_VERSION_SHORT;

}  // namespace

Result<UnicodeFunctions> bind_unicode_library(const char* soname) {
    return UnicodeFunctions::load(soname);
}

const Result<const UnicodeFunctions*>& unicode_library() {
    static const Result<UnicodeFunctions> bound = bind_unicode_library(kLibraryName);
    static const Result<const UnicodeFunctions*> loaded = table_address(bound, "cannot use ICU");
    return loaded;
}

const UnicodeFunctions* unicode_functions() {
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

}  // namespace vantorel
