/*
 * Cuts dense row windows out of a sparse sheet grid and turns them into JSON. The column clamp and
 * the text cut are the bounds a reader applies while it builds a grid; slicing then relies on the
 * grid's cells being sorted by row.
 */
#include "spreadsheet/sheet_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/float_json.h"

namespace vantorel::spreadsheet {

SheetWindow slice_window(const SheetGrid& grid, uint32_t row_start, uint32_t row_count) {
    const uint32_t start = std::min(row_start, grid.total_rows);
    const uint64_t wanted = std::min(row_count, kMaxWindowRows);
    // The sum is taken in 64 bits so it cannot wrap. With 1000 rows, a start of 900 and a count of
    // 5000, wanted is 600, the sum 1500 and end 1000, which leaves 100 rows.
    const uint32_t end =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + wanted, grid.total_rows));
    SheetWindow w;
    w.sheet_names = grid.sheet_names;
    w.sheet_index = grid.sheet_index;
    w.total_rows = grid.total_rows;
    w.total_cols = grid.total_cols;
    w.row_start = start;
    w.rows.assign(end - start, std::vector<Cell>(grid.total_cols));
    // The binary search skips the rows above the window; cells out of row order would be missed.
    auto it = std::lower_bound(grid.cells.begin(), grid.cells.end(), start,
                               [](const PlacedCell& c, uint32_t row) { return c.row < row; });
    for (; it != grid.cells.end() && it->row < end; ++it) {
        if (it->col < grid.total_cols) w.rows[it->row - start][it->col] = it->cell;
    }
    // Merges are copied whole and keep sheet coordinates, so one may lie outside the window.
    w.merges = grid.merges;
    w.col_widths = grid.col_widths;
    return w;
}

Json window_to_json(const SheetWindow& w) {
    Json rows = Json::array();
    for (const auto& row : w.rows) {
        Json cells = Json::array();
        for (const Cell& c : row) {
            Json cell = Json::object();
            cell["v"] = c.v;
            if (c.n) cell["n"] = true;
            cells.push_back(std::move(cell));
        }
        rows.push_back(std::move(cells));
    }
    Json merges = Json::array();
    for (const Merge& m : w.merges)
        merges.push_back({{"r", m.r}, {"c", m.c}, {"rs", m.rs}, {"cs", m.cs}});
    Json widths = Json::array();
    for (float f : w.col_widths) widths.push_back(f32_json(f));
    Json out = Json::object();
    out["sheet_names"] = w.sheet_names;
    out["sheet_index"] = w.sheet_index;
    out["total_rows"] = w.total_rows;
    out["total_cols"] = w.total_cols;
    out["row_start"] = w.row_start;
    out["rows"] = std::move(rows);
    out["merges"] = std::move(merges);
    out["col_widths"] = std::move(widths);
    return out;
}

uint32_t clamp_columns(uint64_t count) {
    // Clamped before narrowing, so a count above 32 bits gives 256 instead of wrapping to a small
    // number.
    return static_cast<uint32_t>(std::clamp<uint64_t>(count, kMinGridCols, kMaxGridCols));
}

void cut_cell_text(std::string& text) {
    // A character takes at least one byte, so a text this short needs no counting.
    if (text.size() <= kMaxCellChars) return;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Count lead bytes only; continuation bytes belong to the character before them.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // This lead byte starts the first character too many; cutting here never splits a
            // character.
            if (chars == kMaxCellChars) {
                text.resize(i);
                return;
            }
            ++chars;
        }
    }
}

}  // namespace vantorel::spreadsheet
