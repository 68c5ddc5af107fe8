// Page layout reconstruction of the PDF reader: positioned glyphs back into lines, paragraphs
// and words in reading order, and identifiers that a line break split (INV-\n2023-0042) joined
// again. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::extract {

// One positioned character; x, y is its origin in the page's user space (y grows upwards).
struct Glyph {
    std::string text;
    double x = 0, y = 0, width = 0, height = 0;
    // The reader saw a word gap after this glyph (its own spacing, not only the geometry).
    bool space_after = false;
};

// At most this many glyphs are kept for one document.
inline constexpr size_t kMaxGlyphs = 3'000'000;

std::string reconstruct_pdf_page(std::vector<Glyph> glyphs);

// For consecutive lines whose last and first words look like halves of one identifier, the
// joined identifier (and its lower-case form when that differs beyond ASCII case).
std::vector<std::string> join_line_broken_identifiers(const std::vector<std::string_view>& lines);

// At least 3 characters, the first alphanumeric, all alphanumeric, "-" or ".".
bool is_identifier_fragment(std::string_view text);

}  // namespace vantorel::extract
