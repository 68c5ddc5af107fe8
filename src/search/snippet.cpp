#include "search/snippet.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/tokenize.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

// Beyond this many offsets the current term's search stops.
constexpr size_t kMaxOffsets = 100;

// The text lower-cased character by character, and for each of its bytes the offset in the
// original of the character it came from. Pure ASCII needs no map: offsets are equal.
struct LoweredText {
    std::string bytes;
    std::vector<uint32_t> origin;  // empty: identity

    size_t original_offset(size_t lowered) const {
        return origin.empty() ? lowered : origin[lowered];
    }
};

LoweredText lower_with_map(std::string_view s) {
    LoweredText out;
    out.bytes.reserve(s.size());
    const bool ascii = std::all_of(s.begin(), s.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        out.bytes.assign(s);
        for (char& c : out.bytes) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        return out;
    }
    out.origin.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const text::Decoded d = text::decode_at(s, i);
        if (d.cp < 0x80) {
            const auto c = static_cast<char>(d.cp);
            out.bytes.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        } else {
            for (char32_t l : text::to_lower(d.cp)) text::append_utf8(out.bytes, l);
        }
        out.origin.resize(out.bytes.size(), static_cast<uint32_t>(i));
        i += d.len;
    }
    return out;
}

std::string with_marks(std::string_view body, bool cut_before, bool cut_after) {
    std::string out;
    out.reserve(body.size() + 6);
    if (cut_before) out += "...";
    out += body;
    if (cut_after) out += "...";
    return out;
}

}  // namespace

std::string best_snippet(std::string_view s, std::string_view query, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    return best_snippet(s, tokenize(query), max_bytes);
}

std::string best_snippet(std::string_view s, std::span<const std::string> terms, size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);

    std::vector<size_t> offsets;
    if (!terms.empty()) {
        const LoweredText lowered = lower_with_map(s);
        for (const std::string& term : terms) {
            for (size_t from = 0;;) {
                const size_t at = lowered.bytes.find(term, from);
                if (at == std::string::npos) break;
                offsets.push_back(lowered.original_offset(at));
                if (offsets.size() > kMaxOffsets) break;
                from = at + term.size();
            }
        }
    }

    if (offsets.empty()) {
        const size_t cut = ceil_char_boundary(s, max_bytes);
        return with_marks(trim_white_space(s.substr(0, cut)), false, true);
    }

    std::sort(offsets.begin(), offsets.end());
    size_t best_start = 0;
    size_t best_count = 0;
    for (size_t p : offsets) {
        const size_t start = p > max_bytes / 4 ? p - max_bytes / 4 : 0;
        const size_t end = std::min(start + max_bytes, s.size());
        const auto first = std::lower_bound(offsets.begin(), offsets.end(), start);
        const auto last = std::lower_bound(first, offsets.end(), end);
        const auto count = static_cast<size_t>(last - first);
        if (count > best_count) {
            best_count = count;
            best_start = start;
        }
    }

    size_t start = ceil_char_boundary(s, best_start);
    if (start != 0) {
        const size_t space = s.find(' ', start);
        if (space != std::string_view::npos) start = space + 1;
    }
    // Both cuts lie on boundaries and start <= end <= size.
    size_t end = s.size();
    if (max_bytes < s.size() - start) end = floor_char_boundary(s, start + max_bytes);
    return with_marks(trim_white_space(s.substr(start, end - start)), start != 0, end < s.size());
}

}  // namespace vantorel::search
