// The values the sheet preview hands the pages: one grid cell, one merged range, one window
// of rows, and the sparse grid of a whole parsed sheet from which windows are cut. Plain
// value types; a `SheetGrid` is read by any number of threads once built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantorel::spreadsheet {

// Rows one window holds at most.
inline constexpr uint32_t kMaxWindowRows = 600;
// A grid's bounds: rows and columns beyond them are not read.
inline constexpr uint32_t kMaxGridRows = 1'048'576;
inline constexpr uint32_t kMinGridCols = 12;
inline constexpr uint32_t kMaxGridCols = 256;
// Non-empty cells one sheet keeps at most; reading stops there.
inline constexpr size_t kMaxKeptCells = 3'000'000;
// Characters of one cell's text kept (the most a workbook cell holds).
inline constexpr size_t kMaxCellChars = 32'767;

struct Cell {
    std::string v;   // display text, empty for an empty cell
    bool n = false;  // the value is numeric
    bool operator==(const Cell&) const = default;
};

struct Merge {
    uint32_t r = 0;   // top row, 0-based
    uint32_t c = 0;   // left column, 0-based
    uint32_t rs = 1;  // rows spanned
    uint32_t cs = 1;  // columns spanned
    bool operator==(const Merge&) const = default;
};

// A non-empty cell at its place in the grid.
struct PlacedCell {
    uint32_t row = 0;
    uint32_t col = 0;
    Cell cell;
};

// A whole sheet. Only non-empty cells are held, sorted by row then column, so a sheet whose
// one value sits at the grid's far corner costs one cell, not a million rows of blanks.
struct SheetGrid {
    std::vector<std::string> sheet_names;
    uint64_t sheet_index = 0;  // the sheet actually read
    uint32_t total_rows = 0;
    uint32_t total_cols = kMinGridCols;
    std::vector<PlacedCell> cells;
    std::vector<Merge> merges;
    std::vector<float> col_widths;  // empty, or one per column
};

// One window of rows, dense: every row has `total_cols` cells.
struct SheetWindow {
    std::vector<std::string> sheet_names;
    uint64_t sheet_index = 0;
    uint32_t total_rows = 0;
    uint32_t total_cols = 0;
    uint32_t row_start = 0;
    std::vector<std::vector<Cell>> rows;
    std::vector<Merge> merges;
    std::vector<float> col_widths;
};

// At most kMaxWindowRows rows from `row_start` (both clamped to the grid, without overflow).
SheetWindow slice_window(const SheetGrid& grid, uint32_t row_start, uint32_t row_count);

// {"sheet_names", "sheet_index", "total_rows", "total_cols", "row_start", "rows", "merges",
// "col_widths"} in that order; a cell is {"v"} with "n": true only when numeric, and a
// width that is not finite is null.
Json window_to_json(const SheetWindow& window);

// The grid's column count for a largest column index (or field count): 12 to 256.
uint32_t clamp_columns(uint64_t count);

// `text` cut to kMaxCellChars characters (UTF-8 code points).
void cut_cell_text(std::string& text);

}  // namespace vantorel::spreadsheet
