// Readers of the zipped XML document formats: Word and PowerPoint (Office Open XML),
// OpenDocument text, spreadsheets and presentations, and EPUB books, plus the markup walk that
// turns XML or HTML into text. Each reader is a free function of the dispatch's `Reader` shape;
// no shared state, any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_docx(const std::filesystem::path& path,
                                      const ExtractOptions& options);
Result<ExtractedContent> extract_pptx(const std::filesystem::path& path,
                                      const ExtractOptions& options);
// odt, ods and odp.
Result<ExtractedContent> extract_odt(const std::filesystem::path& path,
                                     const ExtractOptions& options);
Result<ExtractedContent> extract_epub(const std::filesystem::path& path,
                                      const ExtractOptions& options);

// The text of a piece of XML or HTML markup. Never fails.
std::string extract_text_from_xml(std::string_view xml);

}  // namespace vantorel::extract
