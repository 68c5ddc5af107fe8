#include "extract/pdf_layout.h"

#include <algorithm>
#include <cmath>

#include "core/text_case.h"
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

// Scripts written right to left: Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic, the
// presentation forms of Hebrew and Arabic, and the right-to-left blocks beyond the BMP.
bool is_right_to_left(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFE) || (c >= 0x10800 && c <= 0x10FFF) ||
           (c >= 0x1E800 && c <= 0x1EFFF);
}

bool is_arabic_digit(char32_t c) {
    return (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9);
}

// What a piece of a line does to the reading order, judged by its first character.
enum class Direction : uint8_t { Neutral, LeftToRight, RightToLeft, Number };

Direction direction_of(std::string_view piece) {
    if (piece.empty()) return Direction::Neutral;
    char32_t c;
    decode_utf8_at(piece, 0, c);
    if (c >= '0' && c <= '9') return Direction::Number;
    if (is_right_to_left(c)) return is_arabic_digit(c) ? Direction::Number : Direction::RightToLeft;
    return is_alphanumeric(c) ? Direction::LeftToRight : Direction::Neutral;
}

// Glyphs reach the layout in the order they stand on the line, so right-to-left script comes
// mirrored; whether the page holds any, and whether most of its letters run left to right.
struct RightToLeftText {
    bool present = false;
    bool left_to_right_page = true;
};

RightToLeftText right_to_left_text(const std::vector<Glyph>& glyphs) {
    RightToLeftText found;
    // U+0590, the first right-to-left character, is the first with a lead byte of 0xD6 or more.
    found.present = std::any_of(glyphs.begin(), glyphs.end(), [](const Glyph& g) {
        return !g.text.empty() && static_cast<unsigned char>(g.text[0]) >= 0xD6 &&
               direction_of(g.text) == Direction::RightToLeft;
    });
    if (!found.present) return found;
    long balance = 0;
    for (const Glyph& g : glyphs) {
        const Direction d = direction_of(g.text);
        balance += d == Direction::LeftToRight ? 1 : d == Direction::RightToLeft ? -1 : 0;
    }
    found.left_to_right_page = balance >= 0;
    return found;
}

// The texts of one line (glyphs and the word gaps between them), left to right on the page
// until `reorder` puts right-to-left runs in reading order.
class LinePieces {
  public:
    void clear() { pieces_.clear(); }
    void add(std::string_view text) { pieces_.push_back(text); }
    // A word gap, never at the line's start nor after another.
    void add_space() {
        if (!pieces_.empty() && !pieces_.back().empty() && pieces_.back().back() != ' ')
            pieces_.push_back(" ");
    }
    void append_to(std::string& out) const {
        for (std::string_view p : pieces_) out += p;
    }

    // On a page mostly of left-to-right script, each run from a right-to-left piece to the
    // last one before the next left-to-right letter is turned round; on a page mostly of
    // right-to-left script the whole line is, and then each run of left-to-right letters and
    // numbers is turned back. Numbers always read left to right.
    void reorder(bool left_to_right_page) {
        directions_.resize(pieces_.size());
        for (size_t i = 0; i < pieces_.size(); ++i) directions_[i] = direction_of(pieces_[i]);
        if (left_to_right_page) {
            turn_runs([](Direction d) { return d == Direction::RightToLeft; },
                      [](Direction d) { return d == Direction::LeftToRight; }, true);
            return;
        }
        turn(0, pieces_.size());
        turn_runs([](Direction d) { return d == Direction::LeftToRight || d == Direction::Number; },
                  [](Direction d) { return d == Direction::RightToLeft; }, false);
    }

  private:
    // Turns round each run that begins with a piece `in_run` accepts and ends at the last such
    // piece before one that `ends_run` accepts; with `numbers_forward`, the numbers inside a
    // run are turned back.
    template <typename InRun, typename EndsRun>
    void turn_runs(InRun in_run, EndsRun ends_run, bool numbers_forward) {
        size_t i = 0;
        while (i < pieces_.size()) {
            if (!in_run(directions_[i])) {
                ++i;
                continue;
            }
            size_t last = i;
            for (size_t j = i; j < pieces_.size() && !ends_run(directions_[j]); ++j)
                if (in_run(directions_[j])) last = j;
            turn(i, last + 1);
            if (numbers_forward) keep_numbers_forward(i, last + 1);
            i = last + 1;
        }
    }

    void turn(size_t begin, size_t end) {
        std::reverse(pieces_.begin() + begin, pieces_.begin() + end);
        std::reverse(directions_.begin() + begin, directions_.begin() + end);
    }

    // A turned run that holds numbers turns each of them back: digits with single "." or ","
    // between them (1,234.5) read left to right.
    void keep_numbers_forward(size_t begin, size_t end) {
        auto separator = [&](size_t k) {
            return k > begin && k + 1 < end && directions_[k - 1] == Direction::Number &&
                   directions_[k + 1] == Direction::Number &&
                   (pieces_[k] == "." || pieces_[k] == ",");
        };
        size_t i = begin;
        while (i < end) {
            if (directions_[i] != Direction::Number) {
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < end && (directions_[j] == Direction::Number || separator(j))) ++j;
            turn(i, j);
            i = j;
        }
    }

    std::vector<std::string_view> pieces_;
    std::vector<Direction> directions_;
};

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

}  // namespace

std::string reconstruct_pdf_page(const std::vector<Glyph>& glyphs) {
    if (glyphs.empty()) return {};
    // The reader's lines: where each begins (the first glyph always does).
    std::vector<size_t> starts = {0};
    for (size_t i = 1; i < glyphs.size(); ++i)
        if (glyphs[i].line_start) starts.push_back(i);

    // How far each line lies below the one before it, in their shared frame; NaN when the two
    // share no frame or the line does not lie lower (a new column, a region higher up).
    auto gap_before = [&](size_t line) -> double {
        const Glyph& p = glyphs[starts[line - 1]];
        const Glyph& g = glyphs[starts[line]];
        const double gap = p.y - g.y;
        if (p.rotation != g.rotation || !(gap > 0.6 * std::max(g.height, 1.0))) return std::nan("");
        return gap;
    };
    std::vector<double> gaps;
    for (size_t l = 1; l < starts.size(); ++l) {
        const double gap = gap_before(l);
        if (!std::isnan(gap)) gaps.push_back(gap);
    }
    // A paragraph break is a gap well beyond the usual line spacing: 1.5 times the upper
    // median of the gaps, when there are at least two.
    const bool paragraphs = gaps.size() >= 2;
    double threshold = 0;
    if (paragraphs) {
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        threshold = 1.5 * gaps[gaps.size() / 2];
    }

    const RightToLeftText rtl = right_to_left_text(glyphs);
    std::string out;
    LinePieces pieces;
    for (size_t l = 0; l < starts.size(); ++l) {
        if (l > 0) {
            const double gap = gap_before(l);
            const bool turn = glyphs[starts[l - 1]].rotation != glyphs[starts[l]].rotation;
            out += turn || (paragraphs && gap > threshold) ? "\n\n" : "\n";
        }
        const size_t end = l + 1 < starts.size() ? starts[l + 1] : glyphs.size();
        pieces.clear();
        for (size_t i = starts[l]; i < end; ++i) {
            const Glyph& g = glyphs[i];
            if (i > starts[l]) {
                const Glyph& p = glyphs[i - 1];
                // Word gap: the reader's, or more than 0.1 x the font size of empty space.
                if (g.x > p.x + p.width + 0.1 * std::max(g.height, 1.0) || p.space_after)
                    pieces.add_space();
            }
            pieces.add(g.text);
        }
        if (rtl.present) pieces.reorder(rtl.left_to_right_page);
        pieces.append_to(out);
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
