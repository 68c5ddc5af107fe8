// Readers of the zipped XML document formats: Word (docx) with section markers, PowerPoint
// (pptx) with slide markers, OpenDocument text, spreadsheets and presentations, and EPUB books
// with chapter markers, plus the markup walk that turns XML or HTML into text. Each reader opens
// its own archive and keeps nothing; any thread. `limits` bounds what one archive may make a
// call decompress (tests pass small budgets).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "extract/extracted_content.h"
#include "extract/zip_archive.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_docx(const std::filesystem::path& path,
                                      const ExtractOptions& options);
Result<ExtractedContent> extract_docx(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits);
Result<ExtractedContent> extract_pptx(const std::filesystem::path& path,
                                      const ExtractOptions& options);
Result<ExtractedContent> extract_pptx(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits);
// odt, ods and odp.
Result<ExtractedContent> extract_odt(const std::filesystem::path& path,
                                     const ExtractOptions& options);
Result<ExtractedContent> extract_odt(const std::filesystem::path& path,
                                     const ExtractOptions& options, ZipLimits limits);
Result<ExtractedContent> extract_epub(const std::filesystem::path& path,
                                      const ExtractOptions& options);
Result<ExtractedContent> extract_epub(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits);

// The text of a piece of XML or HTML markup (the walk of markup_walk.h). Never fails.
std::string extract_text_from_xml(std::string_view xml);

}  // namespace vantorel::extract
