#include "ml/tokenizer/onig_regex.h"

#include <oniguruma.h>

#include "core/shared_library.h"

namespace vantorel::ml {

namespace {

// Oniguruma is loaded privately (RTLD_LOCAL) rather than linked: the library also exports the
// POSIX names regcomp/regexec/regfree, and linking it would let those replace the C library's
// for every other user of <regex.h> in the process. Only the header's types and the
// declarations (for the pointer types) are used here; nothing binds to the symbols at link time.
constexpr const char* kLibraryName = "libonig.so.5";

// OnigEncodingUTF8 is the UTF-8 encoding object; OnigDefaultSyntax points at the syntax in use.
#define VANTOREL_ONIG_SYMBOLS(X) \
    X(onig_initialize)           \
    X(onig_new)                  \
    X(onig_free)                 \
    X(onig_search)               \
    X(onig_region_new)           \
    X(onig_region_free)          \
    X(onig_region_clear)         \
    X(onig_error_code_to_str)    \
    X(OnigEncodingUTF8)          \
    X(OnigDefaultSyntax)

VANTOREL_LIBRARY_TABLE(OnigApi, VANTOREL_ONIG_SYMBOLS);

// Loaded and initialised once for the process; the library is never unloaded, because
// compiled expressions may live until exit. The error says why when it is unusable.
const Result<OnigApi>& onig_loaded() {
    static const Result<OnigApi> api = []() -> Result<OnigApi> {
        VANTOREL_ASSIGN_OR_RETURN(OnigApi a, OnigApi::load(kLibraryName));
        OnigEncoding encodings[] = {a.OnigEncodingUTF8};
        a.onig_initialize(encodings, 1);
        return a;
    }();
    return api;
}

struct RegionDeleter {
    const OnigApi* onig;
    void operator()(OnigRegion* r) const { onig->onig_region_free(r, 1); }
};

}  // namespace

struct OnigRegex::Impl {
    const OnigApi* onig = nullptr;
    regex_t* re = nullptr;
    ~Impl() {
        if (re != nullptr) onig->onig_free(re);
    }
};

Result<OnigRegex> OnigRegex::compile(std::string_view pattern) {
    const auto& loaded = onig_loaded();
    if (!loaded.ok()) {
        return make_error("cannot compile regular expression {:?}: {}", std::string(pattern),
                          loaded.error().message());
    }
    const OnigApi* onig = &*loaded;
    auto impl = std::make_shared<Impl>();
    impl->onig = onig;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig->onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE,
                                  onig->OnigEncodingUTF8, *onig->OnigDefaultSyntax, &info);
    if (rc != ONIG_NORMAL) {
        impl->re = nullptr;
        OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig->onig_error_code_to_str(buf, rc, &info);
        return make_error("invalid regular expression {:?}: {}", std::string(pattern),
                          reinterpret_cast<const char*>(buf));
    }
    OnigRegex out;
    out.impl_ = std::move(impl);
    out.pattern_ = std::string(pattern);
    return out;
}

std::vector<std::pair<size_t, size_t>> OnigRegex::find_all(std::string_view text) const {
    std::vector<std::pair<size_t, size_t>> out;
    const OnigApi* onig = impl_->onig;
    std::unique_ptr<OnigRegion, RegionDeleter> region(onig->onig_region_new(), RegionDeleter{onig});
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    size_t pos = 0;
    while (pos <= text.size()) {
        onig->onig_region_clear(region.get());
        const int r = onig->onig_search(impl_->re, start, end, start + pos, end, region.get(),
                                        ONIG_OPTION_NONE);
        if (r < 0) break;  // ONIG_MISMATCH, or a search error treated as no further match
        const auto b = static_cast<size_t>(region->beg[0]);
        const auto e = static_cast<size_t>(region->end[0]);
        out.emplace_back(b, e);
        if (e > b) {
            pos = e;
        } else {
            if (e >= text.size()) break;
            // Step over one whole UTF-8 character after an empty match.
            size_t step = 1;
            while (e + step < text.size() &&
                   (static_cast<unsigned char>(text[e + step]) & 0xC0) == 0x80) {
                ++step;
            }
            pos = e + step;
        }
    }
    return out;
}

}  // namespace vantorel::ml
