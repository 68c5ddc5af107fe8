// The chunker: splits extracted text into overlapping windows of words, the units that are
// stored, searched and embedded. It removes the location markers, cuts a window where a new
// page, sheet, slide, section or chapter begins, prefers to end a window at a paragraph or line
// break late in the window, and tags each chunk with the location of the marker before it.
// Pure functions; the only shared input is the environment, read at each call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::extract {

struct ChunkWithLocation {
    std::string text;  // the chunk's words joined by single spaces; never empty
    // Compact JSON {"type":kind,"value":number} of the marker before the chunk, if any.
    std::optional<std::string> source_location;
};

struct ChunkParams {
    size_t words = 96;
    size_t overlap = 10;
};

namespace chunker {

// From VANTOREL_CHUNK_WORDS and VANTOREL_CHUNK_OVERLAP: 96 words and 10 words of overlap by
// default; a window below 8 words or a value that is not an unsigned decimal is ignored; the
// overlap is kept between 1 and words - 1.
ChunkParams default_chunk_params();

// True unless VANTOREL_DISABLE_SOFT_CHUNKS exists in the environment.
bool soft_chunks_enabled();

// Splits `text` (UTF-8) into chunks of `words` words; consecutive windows share `overlap`
// words after a cut that is neither at a marker nor at a paragraph or line break. Soft
// boundaries follow the environment. Never fails.
std::vector<ChunkWithLocation> chunk(std::string_view text, size_t words, size_t overlap);
// The same with soft boundaries given explicitly.
std::vector<ChunkWithLocation> chunk(std::string_view text, size_t words, size_t overlap,
                                     bool soft_boundaries);

}  // namespace chunker

}  // namespace vantorel::extract
