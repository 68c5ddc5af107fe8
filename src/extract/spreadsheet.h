// The spreadsheet reader: workbooks (xlsx streamed cell by cell, legacy xls sheet by sheet) as
// one sheet marker per sheet and one line per row with the row's non-empty cells joined by
// " | ", with caps on rows per sheet and cells per workbook. A free function of the dispatch's
// `Reader` shape; no shared state, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "extract/extracted_content.h"
#include "extract/workbook.h"

namespace vantorel::extract {

inline constexpr size_t kMaxSheetTextRows = 5'000;
inline constexpr uint64_t kMaxWorkbookTextCells = 5'000'000;
inline constexpr std::string_view kTruncatedNote = "... (truncated)";

// Extension "xls" (any case) takes the legacy reader; anything else is read as Office Open XML.
Result<ExtractedContent> extract_xlsx(const std::filesystem::path& path,
                                      const ExtractOptions& options);
Result<ExtractedContent> extract_xlsx(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits);

// The shortest decimal that reads back as the same double, never in exponent form
// (3.5, 0.1, 1000000, 45123.5); "NaN", "inf" and "-inf" for the non-finite values.
std::string format_shortest_decimal(double value);

// A cell's text in extracted text: numbers in decimal, booleans "true"/"false", date serials as
// numbers, errors "#ERR:" + kind, empty cells as the empty text.
std::string cell_text(const CellValue& value);

}  // namespace vantorel::extract
