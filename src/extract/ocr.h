// OCR entry points: which images are worth recognising, the text of one image file, and the
// page-marked text plus word boxes of a scanned PDF (rendered page by page, several pages at
// once, within the extraction's OCR budget). `OcrWord` is the word layout stored in a PDF's
// metadata as `ocr_words`. Free functions; any thread; each call makes its own workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "extract/extracted_content.h"
#include "extract/ocr_engine.h"

namespace vantorel::extract::ocr {

// One recognised word of a page image: box normalised to the image, origin top-left; y and
// height are those of the word's line. `page` counts from 0.
struct OcrWord {
    std::string text;
    double x = 0, y = 0, width = 0, height = 0;
    uint32_t page = 0;

    bool operator==(const OcrWord&) const = default;
};

// {"height", "page", "text", "width", "x", "y"} in that order.
Json ocr_word_to_json(const OcrWord& word);
// The reverse, for readers of stored metadata; a member missing or of the wrong type fails.
Result<OcrWord> ocr_word_from_json(const Json& value);

// True for png, bmp, tif, tiff and webp (any letter case).
bool should_ocr(const std::filesystem::path& path);

// Appends the words of a line: each maximal run of non-White_Space characters, with a box
// proportional to its character positions within the line's box.
void words_from_line(const Line& line, uint32_t page, std::vector<OcrWord>& words);

// The recognised lines of an image joined with "\n"; empty when nothing is recognised.
Result<std::string> ocr_image(const std::filesystem::path& path,
                              const ExtractOptions& options = {});

// At most this many pages of a PDF are recognised, rendered at twice their size in points.
inline constexpr int kMaxOcrPages = 50;
inline constexpr double kRenderDpi = 144.0;

struct PdfOcr {
    std::string text;  // " " page marker " " then each line and "\n", for pages with lines
    std::vector<OcrWord> words;
    int pages_recognised = 0;
    bool budget_exhausted = false;  // pages were left out because time ran out
};

// Recognises the pages of a PDF. A page that fails is logged and skipped. Pages not begun
// before the OCR budget (or the caller's deadline) ends are left out; a stop request ends the
// call with a `cancelled` error (kCancelledMessage).
Result<PdfOcr> ocr_pdf_with_positions(const std::filesystem::path& path,
                                      const ExtractOptions& options = {});

}  // namespace vantorel::extract::ocr
