#include "search/snippet.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/text_case.h"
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

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The lower-case UTF-8 form of one non-ASCII character. A text repeats few distinct ones
// (dashes, quotes, accented letters), so the last few are remembered: each is looked up once.
class NonAsciiLower {
  public:
    std::string_view of(char32_t cp) {
        for (const Entry& e : recent_) {
            if (e.used && e.cp == cp) return e.lowered;
        }
        Entry& e = recent_[next_];
        next_ = (next_ + 1) % kEntries;
        e.used = true;
        e.cp = cp;
        e.lowered.clear();
        for (char32_t l : lower_mapping(cp)) append_utf8(e.lowered, l);
        return e.lowered;
    }

  private:
    static constexpr size_t kEntries = 8;
    struct Entry {
        bool used = false;
        char32_t cp = 0;
        std::string lowered;
    };
    std::array<Entry, kEntries> recent_;
    size_t next_ = 0;
};

// Lower-cases the ASCII bytes at the start of `src` into `dst` and returns how many there were,
// eight at a time while eight in a row are ASCII.
size_t lower_ascii_prefix(std::string_view src, char* dst) {
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    size_t i = 0;
    for (; i + 8 <= src.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, src.data() + i, 8);
        if ((w & kHigh) != 0) break;
        // Per byte (each below 0x80, so no carry crosses bytes): the high bit of `from_a` is set
        // from 'A' up, that of `past_z` beyond 'Z'; the letters between gain 0x20.
        const uint64_t from_a = w + kOnes * (0x80 - 'A');
        const uint64_t past_z = w + kOnes * (0x80 - 'Z' - 1);
        w |= ((from_a & ~past_z) & kHigh) >> 2;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < src.size() && static_cast<unsigned char>(src[i]) < 0x80; ++i) {
        dst[i] = lower_ascii(src[i]);
    }
    return i;
}

// Lower-cases `s` into `out`, whose buffers are reused.
void lower_with_map(std::string_view s, LoweredText& out) {
    out.origin.clear();
    out.bytes.resize(s.size());
    const size_t ascii = lower_ascii_prefix(s, out.bytes.data());
    if (ascii == s.size()) return;

    out.bytes.resize(ascii);
    out.bytes.reserve(s.size() + s.size() / 8);
    out.origin.resize(ascii);
    for (size_t k = 0; k < ascii; ++k) out.origin[k] = static_cast<uint32_t>(k);
    NonAsciiLower non_ascii;
    for (size_t i = ascii; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.bytes.push_back(lower_ascii(s[i]));
            out.origin.push_back(static_cast<uint32_t>(i));
            ++i;
            continue;
        }
        const Utf8Char d = decode_utf8(s, i);
        out.bytes += non_ascii.of(d.cp);
        out.origin.resize(out.bytes.size(), static_cast<uint32_t>(i));
        i += d.len;
    }
}

// `haystack.find(needle, from)`, through the C library's substring search: the string's own
// find tests every place the needle's first byte occurs, and in lower-cased prose that byte
// is often a common letter.
size_t find_from(std::string_view haystack, std::string_view needle, size_t from) {
    if (from > haystack.size()) return std::string_view::npos;
    const void* at =
        ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - haystack.data());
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

    // A search cuts a snippet per result: the scratch is this thread's, reused.
    thread_local std::vector<size_t> offsets;
    offsets.clear();
    if (!terms.empty()) {
        thread_local LoweredText lowered;
        lower_with_map(s, lowered);
        for (const std::string& term : terms) {
            for (size_t from = 0;;) {
                const size_t at = find_from(lowered.bytes, term, from);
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
