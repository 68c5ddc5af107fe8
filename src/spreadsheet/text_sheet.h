// Comma- and tab-separated text as a sheet: the file is streamed line by line (never held
// whole), each line split by the quote rules into untrimmed fields, a field numeric when it
// parses whole as a double. Free functions and a splitter value; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "spreadsheet/sheet_types.h"

namespace vantorel::spreadsheet {

// Splits one line fed in pieces. Outside quotes a double quote starts quoting (also in the
// middle of a field) and the separator ends a field; inside, two double quotes give one and a
// single one ends quoting. Fields past `max_fields` are counted but not kept, and bytes of a
// field past `max_field_bytes` are dropped.
class DelimitedLineSplitter {
  public:
    explicit DelimitedLineSplitter(char separator, size_t max_fields = SIZE_MAX,
                                   size_t max_field_bytes = SIZE_MAX);
    void feed(std::string_view bytes);
    // Ends the line: its fields as UTF-8 (invalid sequences replaced) in order; `field_count`
    // receives how many it had, kept or not. Ready for the next line.
    std::vector<std::string> end_line(size_t* field_count = nullptr);

  private:
    void end_field();

    char sep_;
    size_t max_fields_;
    size_t max_field_bytes_;
    bool quoted_ = false;
    bool quote_pending_ = false;  // a quote inside quotes, not yet known to be doubled
    std::string field_;
    size_t fields_seen_ = 0;
    std::vector<std::string> fields_;
};

// One whole line (without its line break).
std::vector<std::string> split_delimited_line(std::string_view line, char separator);

// True when the whole text parses as a double: optional sign, decimal or exponent notation,
// or the words for infinity and not-a-number; no blanks around it.
bool is_numeric_text(std::string_view text);

// The sheet of a text file: lines up to kMaxGridRows (a final "\r" of each dropped), fields
// cut to kMaxGridCols a row and kMaxCellChars characters, reading stopped at kMaxKeptCells
// non-empty cells. The one sheet is named after the file. Errors: the file cannot be read.
Result<SheetGrid> read_text_sheet(const std::filesystem::path& path, char separator);

}  // namespace vantorel::spreadsheet
