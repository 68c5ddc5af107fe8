// Workbook sheets as grids: XLSX read cell by cell with the streaming reader (plus its layout
// from the package), and every other workbook format the extraction layer detects read as one
// range. One value table turns a typed cell into its display text for both. Free functions;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "extract/workbook.h"
#include "spreadsheet/sheet_types.h"

namespace vantorel::spreadsheet {

// The display text and the numeric flag of a typed cell value.
Cell cell_from_value(const extract::CellValue& value);

// Errors: "open xlsx: ...", "no sheets", "read sheet: ...". A reader error mid-sheet keeps
// the cells read before it.
Result<SheetGrid> parse_xlsx_sheet_streaming(const std::filesystem::path& path,
                                             uint64_t sheet_index);
// Errors: "open spreadsheet: ...", "no sheets", "read sheet: ...".
Result<SheetGrid> parse_sheet(const std::filesystem::path& path, uint64_t sheet_index);

}  // namespace vantorel::spreadsheet
