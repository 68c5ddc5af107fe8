// Text of Word 97-2003 documents: the File Information Block of the WordDocument stream, the
// piece table in the table stream and the text runs it points at, decoded into plain text
// with field instructions dropped and table cells separated by tabs. `extract_doc` (declared
// in legacy.h) is the reader; the pieces below are exposed for tests. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel::extract::ole2 {

// One run of text: characters [first, end) stored at byte `fc` of the WordDocument stream,
// one byte per character (Windows-1252) when compressed, else UTF-16LE.
struct Piece {
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t fc = 0;  // 30 bits
    bool compressed = false;
};

// The pieces of a CLX (the table stream from fcClx). The error's message is the reason that
// the placeholder records ("truncated CLX", "piece table too short", ...).
Result<std::vector<Piece>> parse_piece_table(std::string_view clx);

// The document text the pieces describe, cleaned up (see word97.cpp).
std::string decode_pieces(std::string_view word_document, const std::vector<Piece>& pieces);

// The character filter of the text builder: fields, table cells, breaks and control codes.
class WordText {
  public:
    static constexpr size_t kMaxFieldDepth = 64;
    static constexpr size_t kMaxOutputBytes = 52428800;

    // Handles one character; false once `out` has reached kMaxOutputBytes (nothing is added).
    bool push(std::string& out, char32_t c);

  private:
    std::vector<bool> fields_;   // true while the field's instruction is being read
    size_t in_instruction_ = 0;  // entries of fields_ that are true
    bool row_end_ = false;       // right after a cell mark
};

}  // namespace vantorel::extract::ole2
