// The text layer of a PDF as the PDF reader needs it: per page, the positioned glyphs in
// Poppler's reading order (its columns, blocks and lines; character boxes, font size, word
// gaps, the turn of each line) and Poppler's raw-order text, read with Poppler's own text
// device. Reading the font size there looks up no font (the
// per-word font descriptions of the C++ interface start fontconfig for every document with a
// non-embedded font). One object per thread: Poppler documents are not shared.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/pdf_layout.h"

namespace vantorel::extract {

class PdfTextLayer {
  public:
    // Loads the document through the checked opener (regular files only); the empty user
    // password is tried as Poppler does. Null when the file cannot be loaded at all; a
    // document that needs a real password loads locked.
    static std::unique_ptr<PdfTextLayer> open(const std::filesystem::path& path);
    ~PdfTextLayer();
    PdfTextLayer(const PdfTextLayer&) = delete;
    PdfTextLayer& operator=(const PdfTextLayer&) = delete;

    bool locked() const;
    // The document's pages; 0 while locked.
    int pages() const;

    // Appends the glyphs of page `index` (from 0) in reading order, each placed in the upright
    // frame of its line (for upright text, y is measured from the page's bottom), while
    // `stored` (counted over the document) stays below kMaxGlyphs. False when the page cannot
    // be read.
    bool append_glyphs(int index, std::vector<Glyph>& glyphs, size_t& stored);

    // Poppler's text of page `index` in content-stream order, ending in a form feed; none
    // when the page cannot be read.
    std::optional<std::string> raw_text(int index);

  private:
    struct State;
    explicit PdfTextLayer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Poppler's UTF-8 text as the C++ interface hands it on: cut at the first NUL; what remains
// is kept when it is valid UTF-8, and otherwise goes through that interface's own UTF-16
// conversion, which stops at the first invalid sequence.
std::string poppler_text(std::string_view utf8);

}  // namespace vantorel::extract
