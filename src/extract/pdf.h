// The PDF reader: page-marked text in Poppler's reading order, rebuilt into lines, paragraphs
// and words from the positions of the characters, identifiers broken across lines added once
// more in joined form, and OCR of the rendered pages when the document has almost no text
// layer. No shared state, any thread.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_pdf(const std::filesystem::path& path,
                                     const ExtractOptions& options);

}  // namespace vantorel::extract
