#include "search/edit_distance.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/byte_bits.h"

namespace vantorel::search {

namespace {

// The row of `a` in which each character last occurred, for the characters seen so far. The
// texts the search compares are short, so a linear list beats a map.
class LastRow {
  public:
    void clear() { rows_.clear(); }
    size_t get(char32_t c) const {
        for (const auto& [ch, row] : rows_) {
            if (ch == c) return row;
        }
        return 0;
    }
    void set(char32_t c, size_t row) {
        for (auto& [ch, r] : rows_) {
            if (ch == c) {
                r = row;
                return;
            }
        }
        rows_.emplace_back(c, row);
    }

  private:
    std::vector<std::pair<char32_t, size_t>> rows_;
};

template <typename Char>
size_t distance(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    const size_t la = a.size();
    const size_t lb = b.size();
    if (la == 0) return lb;
    if (lb == 0) return la;
    // The table has a border row and column holding `inf`, so the transposition lookup of a
    // character never seen reads a value that cannot win.
    const size_t inf = la + lb;
    const size_t width = lb + 2;
    // Per-thread scratch: the fuzzy rules call this for many short pairs in a row.
    thread_local std::vector<size_t> h;
    h.assign((la + 2) * width, 0);
    auto at = [&](size_t i, size_t j) -> size_t& { return h[i * width + j]; };
    at(0, 0) = inf;
    for (size_t i = 0; i <= la; ++i) {
        at(i + 1, 0) = inf;
        at(i + 1, 1) = i;
    }
    for (size_t j = 0; j <= lb; ++j) {
        at(0, j + 1) = inf;
        at(1, j + 1) = j;
    }
    thread_local LastRow last_row;
    last_row.clear();
    for (size_t i = 1; i <= la; ++i) {
        size_t last_match_col = 0;
        for (size_t j = 1; j <= lb; ++j) {
            const size_t i1 = last_row.get(static_cast<char32_t>(b[j - 1]));
            const size_t j1 = last_match_col;
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            if (cost == 0) last_match_col = j;
            at(i + 1, j + 1) = std::min({at(i, j) + cost, at(i + 1, j) + 1, at(i, j + 1) + 1,
                                         at(i1, j1) + (i - i1 - 1) + 1 + (j - j1 - 1)});
        }
        last_row.set(static_cast<char32_t>(a[i - 1]), i);
    }
    return at(la + 1, lb + 1);
}

bool is_ascii(std::string_view s) {
    unsigned char any = 0;
    for (char c : s) any |= static_cast<unsigned char>(c);
    return any < 0x80;
}

// Every byte value of one text that the other lacks needs an edit of its own (a substitution,
// insertion or deletion changes one character; a transposition changes none), and so does
// each bit that stands for such values.
bool bits_allow(std::string_view a, std::string_view b, size_t bound) {
    const uint64_t in_a = byte_bits(a);
    const uint64_t in_b = byte_bits(b);
    return static_cast<size_t>(std::popcount(in_a & ~in_b)) <= bound &&
           static_cast<size_t>(std::popcount(in_b & ~in_a)) <= bound;
}

void decode(std::string_view s, std::u32string& out) {
    out.clear();
    for (size_t i = 0; i < s.size();) {
        const Utf8Char d = decode_utf8(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
}

}  // namespace

size_t damerau_levenshtein(std::u32string_view a, std::u32string_view b) {
    return distance(a, b);
}

bool within_edit_distance(std::u32string_view a, std::u32string_view b, size_t bound) {
    const size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (diff > bound) return false;
    if (a == b) return true;
    return damerau_levenshtein(a, b) <= bound;
}

bool within_edit_distance_utf8(std::string_view a, std::string_view b, size_t bound) {
    if (a == b) return true;
    if (is_ascii(a) && is_ascii(b)) {
        const size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
        return diff <= bound && bits_allow(a, b, bound) && distance(a, b) <= bound;
    }
    thread_local std::u32string ca;
    thread_local std::u32string cb;
    decode(a, ca);
    decode(b, cb);
    return within_edit_distance(ca, cb, bound);
}

}  // namespace vantorel::search
