/*
 * Turns a range header and a content size into inclusive first and last positions. Text it cannot
 * parse, another unit or a list of ranges yields the default whole result, while a well-formed
 * range that selects nothing is unsatisfiable.
 */
#include "app/byte_range.h"

#include <charconv>
#include <optional>

namespace vantorel {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only: from_chars alone would accept a sign and stop early.
std::optional<uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value too large for 64 bits is refused, not clipped.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, uint64_t size) {
    ByteRange whole;
    std::string_view h = trim(header);
    constexpr std::string_view kUnit = "bytes=";
    if (!h.starts_with(kUnit)) return whole;
    h = trim(h.substr(kUnit.size()));
    if (h.find(',') != std::string_view::npos) return whole;
    // Splits at the first dash; in "1-2-3" the second part "2-3" then fails as a number.
    size_t dash = h.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view a = trim(h.substr(0, dash));
    std::string_view b = trim(h.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
        auto n = number(b);
        if (!n) return whole;
        if (*n == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable, 0, 0};
        // Suffix form: with size 1000, "-200" gives 800 to 999 and "-5000" gives 0 to 999.
        r.first = *n >= size ? 0 : size - *n;
        r.last = size - 1;
    } else {
        auto first = number(a);
        if (!first) return whole;
        std::optional<uint64_t> last;
        if (!b.empty()) {
            last = number(b);
            if (!last || *last < *first) return whole;
        }
        // Also catches size 0, so size - 1 below cannot wrap.
        if (*first >= size) return {ByteRange::Kind::Unsatisfiable, 0, 0};
        r.first = *first;
        // With size 1000, "900-5000" ends at 999.
        r.last = last && *last < size ? *last : size - 1;
    }
    r.kind = ByteRange::Kind::Partial;
    return r;
}

}  // namespace vantorel
