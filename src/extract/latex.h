// The LaTeX reader: the source as plain text with a section marker before every chapter,
// section, subsection and part command. A free function of the dispatch's `Reader` shape; no
// shared state, any thread.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_latex(const std::filesystem::path& path,
                                       const ExtractOptions& options);

}  // namespace vantorel::extract
