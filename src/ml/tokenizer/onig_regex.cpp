#include "ml/tokenizer/onig_regex.h"

#include <oniguruma.h>

#include <mutex>

namespace vantorel::ml {

namespace {

void init_once() {
    static std::once_flag flag;
    std::call_once(flag, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

struct RegionDeleter {
    void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

struct OnigRegex::Impl {
    regex_t* re = nullptr;
    ~Impl() {
        if (re != nullptr) onig_free(re);
    }
};

Result<OnigRegex> OnigRegex::compile(std::string_view pattern) {
    init_once();
    auto impl = std::make_shared<Impl>();
    OnigErrorInfo info;
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    const int rc = onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        impl->re = nullptr;
        OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(buf, rc, &info);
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
    std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = start + text.size();
    size_t pos = 0;
    while (pos <= text.size()) {
        onig_region_clear(region.get());
        const int r =
            onig_search(impl_->re, start, end, start + pos, end, region.get(), ONIG_OPTION_NONE);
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
