#include "ml/tokenizer/onig_regex.h"

#include <oniguruma.h>

#include <mutex>

#include "core/shared_library.h"

namespace vantorel::ml {

namespace {

// Oniguruma is loaded privately (RTLD_LOCAL) rather than linked: the library also exports the
// POSIX names regcomp/regexec/regfree, and linking it would let those replace the C library's
// for every other user of <regex.h> in the process. Only the header's types and the
// declarations (for the pointer types) are used here; nothing binds to the symbols at link time.
constexpr const char* kLibraryName = "libonig.so.5";

struct OnigApi {
    decltype(&onig_initialize) initialize = nullptr;
    decltype(&onig_new) compile = nullptr;
    decltype(&onig_free) free = nullptr;
    decltype(&onig_search) search = nullptr;
    decltype(&onig_region_new) region_new = nullptr;
    decltype(&onig_region_free) region_free = nullptr;
    decltype(&onig_region_clear) region_clear = nullptr;
    decltype(&onig_error_code_to_str) error_text = nullptr;
    OnigEncoding utf8 = nullptr;
    OnigSyntaxType* default_syntax = nullptr;
};

// Loaded and initialised once for the process; the library is never unloaded, because
// compiled expressions may live until exit. Returns the error text when it is unusable.
const OnigApi* api(std::string& error) {
    static OnigApi loaded;
    static std::string load_error;
    static std::once_flag flag;
    std::call_once(flag, [] {
        auto lib = SharedLibrary::open(kLibraryName);
        if (!lib.ok()) {
            load_error = lib.error().message();
            return;
        }
        OnigApi a;
        lib->bind("onig_initialize", a.initialize);
        lib->bind("onig_new", a.compile);
        lib->bind("onig_free", a.free);
        lib->bind("onig_search", a.search);
        lib->bind("onig_region_new", a.region_new);
        lib->bind("onig_region_free", a.region_free);
        lib->bind("onig_region_clear", a.region_clear);
        lib->bind("onig_error_code_to_str", a.error_text);
        lib->bind("OnigEncodingUTF8", a.utf8);
        OnigSyntaxType** syntax = nullptr;
        lib->bind("OnigDefaultSyntax", syntax);
        if (Status bound = lib->check(); !bound.ok()) {
            load_error = bound.error().message();
            return;
        }
        a.default_syntax = *syntax;
        OnigEncoding encodings[] = {a.utf8};
        a.initialize(encodings, 1);
        loaded = a;
    });
    if (!load_error.empty()) {
        error = load_error;
        return nullptr;
    }
    return &loaded;
}

struct RegionDeleter {
    const OnigApi* onig;
    void operator()(OnigRegion* r) const { onig->region_free(r, 1); }
};

}  // namespace

struct OnigRegex::Impl {
    const OnigApi* onig = nullptr;
    regex_t* re = nullptr;
    ~Impl() {
        if (re != nullptr) onig->free(re);
    }
};

Result<OnigRegex> OnigRegex::compile(std::string_view pattern) {
    std::string load_error;
    const OnigApi* onig = api(load_error);
    if (onig == nullptr) {
        return make_error("cannot compile regular expression {:?}: {}", std::string(pattern),
                          load_error);
    }
    auto impl = std::make_shared<Impl>();
    impl->onig = onig;
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig->compile(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE, onig->utf8,
                                 onig->default_syntax, &info);
    if (rc != ONIG_NORMAL) {
        impl->re = nullptr;
        OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig->error_text(buf, rc, &info);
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
    std::unique_ptr<OnigRegion, RegionDeleter> region(onig->region_new(), RegionDeleter{onig});
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    size_t pos = 0;
    while (pos <= text.size()) {
        onig->region_clear(region.get());
        const int r =
            onig->search(impl_->re, start, end, start + pos, end, region.get(), ONIG_OPTION_NONE);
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
