#include "extract/pdf_layout.h"

#include <algorithm>
#include <cmath>

#include "core/unicode_library.h"
#include "extract/location_marker.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

// ASCII is answered here, so a page of it never loads ICU; without ICU no other character is
// alphanumeric.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    const UnicodeFunctions* icu = unicode_functions();
    if (icu == nullptr) return false;
    if (icu->u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const int8_t t = icu->u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Total order of doubles, as a sort key: NaN sorts after everything.
int compare_total(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) - std::isnan(b);
    return (a > b) - (a < b);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        char32_t c;
        const size_t n = decode_utf8_at(s, i, c);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

bool has_ascii_digit(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string reconstruct_pdf_page(std::vector<Glyph> glyphs) {
    if (glyphs.empty()) return {};
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const Glyph& a, const Glyph& b) {
        const int y = compare_total(b.y, a.y);  // top first
        if (y != 0) return y < 0;
        return compare_total(a.x, b.x) < 0;
    });

    std::vector<double> line_ys;
    for (const Glyph& g : glyphs) {
        if (line_ys.empty() || std::abs(line_ys.back() - g.y) > 0.6 * std::max(g.height, 1.0)) {
            line_ys.push_back(g.y);
        }
    }
    std::vector<double> gaps;
    for (size_t i = 1; i < line_ys.size(); ++i) {
        const double gap = std::abs(line_ys[i - 1] - line_ys[i]);
        if (gap != 0 && !std::isnan(gap)) gaps.push_back(gap);
    }
    const bool paragraphs = gaps.size() >= 2;
    double threshold = 0;
    if (paragraphs) {
        std::sort(gaps.begin(), gaps.end());
        threshold = 1.5 * gaps[gaps.size() / 2];
    }

    std::string out = glyphs[0].text;
    for (size_t i = 1; i < glyphs.size(); ++i) {
        const Glyph& p = glyphs[i - 1];
        const Glyph& g = glyphs[i];
        const double dy = std::abs(p.y - g.y);
        const double h = std::max(g.height, 1.0);
        if (dy > 0.6 * h) {
            out += (paragraphs && dy > threshold) ? "\n\n" : "\n";
        } else if (g.x > p.x + p.width + 0.1 * h || p.space_after) {
            if (out.empty() || (out.back() != '\n' && out.back() != ' ')) out.push_back(' ');
        }
        out += g.text;
    }
    return out;
}

bool is_identifier_fragment(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t c;
        const size_t n = decode_utf8_at(text, i, c);
        const bool alnum = is_alphanumeric(c);
        if (count == 0 && !alnum) return false;
        if (!alnum && c != '-' && c != '.') return false;
        ++count;
        i += n;
    }
    return count >= 3;
}

std::vector<std::string> join_line_broken_identifiers(const std::vector<std::string_view>& lines) {
    std::vector<std::string> out;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view a = lines[i - 1], b = lines[i];
        if (a.find(kMarkerPrefix) != std::string_view::npos ||
            b.find(kMarkerPrefix) != std::string_view::npos ||
            a.find('\f') != std::string_view::npos || b.find('\f') != std::string_view::npos) {
            continue;
        }
        const auto a_words = split_white_space(a);
        const auto b_words = split_white_space(b);
        if (a_words.empty() || b_words.empty()) continue;
        const std::string_view tail = a_words.back(), head = b_words.front();
        if (!is_identifier_fragment(tail) || !is_identifier_fragment(head)) continue;
        bool join;
        if (tail.back() == '-') {
            join = true;
        } else if (tail.back() == '.') {
            join = false;
        } else {
            join = has_ascii_digit(head);
        }
        if (!join) continue;
        std::string joined = std::string(tail) + std::string(head);
        if (char_count(joined) > 256 || !has_ascii_digit(joined)) continue;
        std::string lower = to_lower(joined);
        const bool same = equal_ignoring_ascii_case(joined, lower);
        out.push_back(std::move(joined));
        if (!same) out.push_back(std::move(lower));
    }
    return out;
}

}  // namespace vantorel::extract
