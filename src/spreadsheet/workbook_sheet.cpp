/*
 * Builds a SheetGrid from one sheet of a workbook by two routes that share the value table, the
 * clamp of the sheet index and the dropping of cells without text. Both open the book, refuse one
 * with no sheets, settle the index and only then read. The streaming route works out extent, order
 * and duplicates itself while cells arrive, then asks for the layout with the column count it
 * found. The range route takes the extent from the range it read and asks for no layout.
 */
#include "spreadsheet/workbook_sheet.h"

#include <algorithm>
#include <cmath>

#include "extract/spreadsheet.h"
#include "spreadsheet/xlsx_layout.h"

namespace vantorel::spreadsheet {

namespace {

struct ValueCell {
    Cell operator()(std::monostate) const { return {}; }
    Cell operator()(int64_t v) const { return {std::to_string(v), true}; }
    Cell operator()(double v) const {
        // Whole values lose their fraction part: 3.0 becomes "3" and -0.0 becomes "0", while 2.5
        // goes on to the decimal formatter. The bound of 1e15 must hold before the cast, since
        // converting a double outside int64 is undefined.
        if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
            return {std::to_string(static_cast<int64_t>(v)), true};
        }
        return {extract::format_shortest_decimal(v), true};
    }
    Cell operator()(const std::string& v) const { return {v, false}; }
    Cell operator()(bool v) const { return {v ? "TRUE" : "FALSE", false}; }
    Cell operator()(const extract::DateTimeSerial& v) const {
        return {extract::format_shortest_decimal(v.serial), true};
    }
    Cell operator()(const extract::IsoDateTime& v) const { return {v.text, true}; }
    Cell operator()(const extract::IsoDuration& v) const { return {v.text, false}; }
    Cell operator()(extract::CellErrorKind k) const {
        return {"#ERR:" + std::string(extract::cell_error_name(k)), false};
    }
};

bool in_grid(uint32_t row, uint32_t col) {
    return row < kMaxGridRows && col < kMaxGridCols;
}

// An index past the end selects the last sheet: with 3 sheets, 9 gives 2. Callers must refuse an
// empty book first, because size() - 1 would wrap and let the index through unchanged.
uint64_t effective_index(const extract::Workbook& book, uint64_t wanted) {
    return std::min<uint64_t>(wanted, book.sheet_names().size() - 1);
}

}  // namespace

Cell cell_from_value(const extract::CellValue& value) {
    Cell c = std::visit(ValueCell{}, value);
    cut_cell_text(c.v);
    return c;
}

Result<SheetGrid> parse_xlsx_sheet_streaming(const std::filesystem::path& path,
                                             uint64_t sheet_index) {
    auto book = extract::open_workbook(path, extract::WorkbookFormat::Xlsx);
    if (!book.ok()) return std::move(book).error().context("open xlsx");
    if ((*book)->sheet_names().empty()) return Error("no sheets");
    SheetGrid grid;
    grid.sheet_names = (*book)->sheet_names();
    grid.sheet_index = effective_index(**book, sheet_index);
    auto reader = (*book)->open_sheet(grid.sheet_index);
    if (!reader.ok()) return std::move(reader).error().context("read sheet");
    uint32_t last_row = 0, last_col = 0;
    bool sorted = true;
    // The limit counts kept cells, so blank cells and cells outside the grid do not use it up.
    while (grid.cells.size() < kMaxKeptCells) {
        auto next = (*reader)->next();
        // A damaged stretch ends the sheet; what came before it is shown.
        if (!next.ok() || !next->has_value()) break;
        extract::SheetCell& sc = **next;
        if (!in_grid(sc.row, sc.col)) continue;
        Cell cell = cell_from_value(sc.value);
        if (cell.v.empty()) continue;
        if (!grid.cells.empty()) {
            const PlacedCell& prev = grid.cells.back();
            // The same place twice also clears the flag, so duplicates reach the merge below even
            // when the order is otherwise right. Cells in strictly rising order skip the sort
            // altogether.
            if (sc.row < prev.row || (sc.row == prev.row && sc.col <= prev.col)) sorted = false;
        }
        // Only kept cells widen the extent, so blank cells at the end of a sheet add no rows or
        // columns.
        last_row = std::max(last_row, sc.row);
        last_col = std::max(last_col, sc.col);
        grid.cells.push_back(PlacedCell{sc.row, sc.col, std::move(cell)});
    }
    if (!sorted) {
        // Files may store cells out of order; of two at one place the later one wins.
        std::stable_sort(grid.cells.begin(), grid.cells.end(),
                         [](const PlacedCell& a, const PlacedCell& b) {
                             return a.row != b.row ? a.row < b.row : a.col < b.col;
                         });
        std::vector<PlacedCell> unique;
        unique.reserve(grid.cells.size());
        for (auto& c : grid.cells) {
            if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col) {
                // After the stable sort, cells of one place are neighbours in the order they were
                // read, so overwriting the back leaves the last of them.
                unique.back() = std::move(c);
            } else {
                unique.push_back(std::move(c));
            }
        }
        grid.cells = std::move(unique);
    }
    if (grid.cells.empty()) {
        grid.total_rows = 1;
        grid.total_cols = kMinGridCols;
    } else {
        grid.total_rows = last_row + 1;
        grid.total_cols = clamp_columns(uint64_t{last_col} + 1);
    }
    // This must follow the column count, which fixes how many widths are built. When no layout
    // comes back, the grid is still returned with its cells.
    if (auto layout = parse_xlsx_layout(path, grid.sheet_index, grid.total_cols)) {
        grid.merges = std::move(layout->merges);
        grid.col_widths = std::move(layout->col_widths);
    }
    return grid;
}

Result<SheetGrid> parse_sheet(const std::filesystem::path& path, uint64_t sheet_index) {
    auto book = extract::open_workbook_detected(path);
    if (!book.ok()) return std::move(book).error().context("open spreadsheet");
    if ((*book)->sheet_names().empty()) return Error("no sheets");
    SheetGrid grid;
    grid.sheet_names = (*book)->sheet_names();
    grid.sheet_index = effective_index(**book, sheet_index);
    auto range = extract::read_sheet_range(**book, grid.sheet_index);
    if (!range.ok()) return std::move(range).error().context("read sheet");
    if (range->cells.empty()) {
        grid.total_rows = 1;
        grid.total_cols = kMinGridCols;
        return grid;
    }
    // The clamp comes before the + 1, so a last row of UINT32_MAX cannot wrap to zero. The column
    // below is widened to 64 bits for the same reason.
    grid.total_rows = std::min<uint32_t>(range->last_row, kMaxGridRows - 1) + 1;
    grid.total_cols = clamp_columns(uint64_t{range->last_col} + 1);
    // The range's cells come sorted by row and column, one per place.
    for (auto& sc : range->cells) {
        // The totals may have been clamped below the range's real extent, so cells beyond them are
        // dropped here.
        if (sc.row >= grid.total_rows || sc.col >= grid.total_cols) continue;
        Cell cell = cell_from_value(sc.value);
        if (cell.v.empty()) continue;
        grid.cells.push_back(PlacedCell{sc.row, sc.col, std::move(cell)});
    }
    return grid;
}

}  // namespace vantorel::spreadsheet
