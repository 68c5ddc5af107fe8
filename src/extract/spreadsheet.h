// The spreadsheet reader: workbooks (xlsx and xls) as one sheet marker per sheet and one line
// per row. A free function of the dispatch's `Reader` shape; no shared state, any thread.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "extract/extracted_content.h"

namespace vantorel::extract {

Result<ExtractedContent> extract_xlsx(const std::filesystem::path& path,
                                      const ExtractOptions& options);

}  // namespace vantorel::extract
