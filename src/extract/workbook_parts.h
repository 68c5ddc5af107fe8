// Pieces shared by the workbook readers: bounded cell text, A1-style cell references with
// checked arithmetic, and the row/column cursor for cells that omit their position.
// Pure helpers; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "extract/workbook.h"

namespace vantorel::extract {

// Text kept for one cell or one shared string; more is silently cut (workbooks themselves hold
// at most 32,767 characters in a cell, so only hostile files reach this).
inline constexpr size_t kMaxCellTextBytes = 1 << 20;
void append_bounded(std::string& out, std::string_view more);

// A workbook's shared-string table. The table is held whole, so its memory is bounded (text plus
// a per-string overhead); a table past the bound makes the workbook an error, which stops a
// small file of millions of empty strings from taking gigabytes.
inline constexpr uint64_t kMaxSharedStringMemory = 256ull << 20;
class SharedStrings {
  public:
    Status add(std::string text);
    size_t size() const { return strings_.size(); }
    const std::string* get(uint64_t index) const {
        return index < strings_.size() ? &strings_[index] : nullptr;
    }

  private:
    std::vector<std::string> strings_;
    uint64_t memory_ = 0;
};

struct CellRef {
    uint32_t row = 0;  // 0-based
    uint32_t col = 0;
};
// Parses "B3" (letters then a row number from 1; at most three letters, a row that fits 32 bits).
std::optional<CellRef> parse_cell_ref(std::string_view text);
// Parses a 1-based row number into a 0-based row.
std::optional<uint32_t> parse_row_number(std::string_view text);

// Tracks where a cell without an explicit position goes: the column after the previous cell,
// in the row after the previous row.
class CellCursor {
  public:
    // A new row, at `row` when given; otherwise the one after the last.
    Status begin_row(std::optional<uint32_t> row);
    // A cell at `ref` when given; otherwise after the previous cell of the row.
    Result<CellRef> place_cell(std::optional<CellRef> ref);
    uint32_t row() const { return row_; }

  private:
    bool started_ = false;
    uint32_t row_ = 0;
    uint32_t next_col_ = 0;
    bool col_overflow_ = false;
};

// The binary workbooks' packed RK number: an integer (as int64) or a double, either one possibly
// scaled by 1/100.
CellValue rk_value(uint32_t rk);
// A number cell's value: a date serial under a date style, otherwise the number itself.
CellValue number_value(const CellValue& number, bool date_style);
// The error codes of the binary workbooks (0x07 is Div0, 0x2A NA, ...); none for others.
std::optional<CellErrorKind> cell_error_from_code(uint8_t code);

}  // namespace vantorel::extract
