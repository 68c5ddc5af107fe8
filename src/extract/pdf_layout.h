// Page layout reconstruction of the PDF reader: positioned glyphs back into lines, paragraphs
// and words in reading order, and identifiers that a line break split (INV-\n2023-0042) joined
// again. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::extract {

// One positioned character of a page, handed to the layout in the reader's reading order
// (columns, blocks and lines as the reader found them; the words of a line along it).
struct Glyph {
    std::string text;
    // The box in the upright frame of the glyph's line: the page turned by `rotation` quarter
    // turns, so that the line runs along x (growing in its writing direction) and the lines
    // that follow it lie lower (y grows upwards). x, y is the box's lower left corner; width is
    // its extent along the line, height the font size.
    double x = 0, y = 0, width = 0, height = 0;
    // The reader saw a word gap after this glyph (its own spacing, not only the geometry).
    bool space_after = false;
    // The first glyph of one of the reader's lines.
    bool line_start = false;
    // Quarter turns, clockwise, from the page as shown to the line's frame: 0 for upright
    // text, 1 for text running down the page (vertical writing too), 2 upside down, 3 up.
    int rotation = 0;
};

// At most this many glyphs are kept for one document.
inline constexpr size_t kMaxGlyphs = 3'000'000;

// The page's text: its lines in the order given, joined by line breaks (a blank line where the
// gap to the line before is a paragraph's), word gaps from the reader's spacing and the
// geometry, and right-to-left script put back in reading order.
std::string reconstruct_pdf_page(const std::vector<Glyph>& glyphs);

// For consecutive lines whose last and first words look like halves of one identifier, the
// joined identifier (and its lower-case form when that differs beyond ASCII case).
std::vector<std::string> join_line_broken_identifiers(const std::vector<std::string_view>& lines);

// At least 3 characters, the first alphanumeric, all alphanumeric, "-" or ".".
bool is_identifier_fragment(std::string_view text);

}  // namespace vantorel::extract
