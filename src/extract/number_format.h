// Which cell number formats show a number as a date or a time, for the workbook readers that
// must tell a date serial from a plain number (XLSX, XLSB, XLS). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorel::extract {

// True for the built-in format ids that are dates or times (14-22, 27-36, 45-47, 50-58).
bool is_builtin_date_format(uint32_t id);
// True when a format code shows date or time parts (d, m, y, h, s, or an elapsed [h], [m],
// [s]) outside quoted text, escapes and other bracketed sections.
bool is_date_format_code(std::string_view code);

// Maps the style index of a cell to "shows a date". Built from the format table (custom codes
// by id) and the cell formats' format ids; a style index past the table is not a date.
// Formats and cell formats past these counts are ignored (shown as plain numbers); workbooks
// hold a few hundred, and the bound keeps a hostile style part from filling memory.
inline constexpr size_t kMaxNumberFormats = 65'536;
inline constexpr size_t kMaxCellFormats = 1'048'576;

class DateStyles {
  public:
    void add_format(uint32_t id, std::string_view code);
    void add_cell_format(uint32_t format_id);
    bool is_date(uint32_t style_index) const;

  private:
    std::unordered_map<uint32_t, bool> custom_;  // format id -> is a date
    std::vector<bool> styles_;                   // by cell-format index
};

}  // namespace vantorel::extract
