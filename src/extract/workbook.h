// Spreadsheet workbooks as typed cells: the sheet names in workbook order and, per sheet, a
// streaming reader that hands out one cell at a time (row, column, value), for XLSX, XLSB, ODS
// and legacy XLS files. Used by the spreadsheet text reader and the sheet preview. A workbook
// and the sheet readers opened from it belong to one thread at a time; readers keep what they
// need of the workbook alive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "extract/zip_archive.h"

namespace vantorel::extract {

enum class CellErrorKind : uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };

// "Div0", "NA", ...
std::string_view cell_error_name(CellErrorKind kind);
// The kind behind an error text as workbooks store it ("#DIV/0!", "#N/A", ...); none for
// texts outside the eight kinds (newer ones such as "#SPILL!").
std::optional<CellErrorKind> cell_error_from_text(std::string_view text);

// A number stored with a date or time number format: the serial day count since the
// workbook's date origin, not converted to a calendar date.
struct DateTimeSerial {
    double serial = 0;
    bool operator==(const DateTimeSerial&) const = default;
};
// A date-time or a duration stored as ISO 8601 text.
struct IsoDateTime {
    std::string text;
    bool operator==(const IsoDateTime&) const = default;
};
struct IsoDuration {
    std::string text;
    bool operator==(const IsoDuration&) const = default;
};

// monostate is the empty cell (a styled cell without a value, a blank record).
using CellValue = std::variant<std::monostate, int64_t, double, std::string, bool, DateTimeSerial,
                               IsoDateTime, IsoDuration, CellErrorKind>;

struct SheetCell {
    uint32_t row = 0;  // 0-based: A1 is row 0, column 0
    uint32_t col = 0;
    CellValue value;
};

// Cells of one sheet in the order the file stores them (row by row in practice).
class SheetCellReader {
  public:
    virtual ~SheetCellReader() = default;
    // The next cell; none at the end of the sheet. After an error the reader is finished.
    virtual Result<std::optional<SheetCell>> next() = 0;
};

enum class WorkbookFormat { Xlsx, Xlsb, Ods, Xls };

class Workbook {
  public:
    virtual ~Workbook() = default;
    virtual WorkbookFormat format() const = 0;
    // Every sheet name in workbook order (worksheets only for XLS; chart sheets are left out
    // where the format marks them).
    virtual const std::vector<std::string>& sheet_names() const = 0;
    // Opens the streaming reader of sheet `index` (0-based, in `sheet_names` order).
    virtual Result<std::unique_ptr<SheetCellReader>> open_sheet(size_t index) = 0;
};

// The format an extension names (lower-case, without the dot): xlsx/xlsm/xltx/xltm, xlsb,
// ods, xls/xla; none for anything else.
std::optional<WorkbookFormat> workbook_format_for_extension(std::string_view extension);
// The format a file's first bytes and ZIP entries show; none when it is no workbook.
std::optional<WorkbookFormat> detect_workbook_format(const std::filesystem::path& path);

// Opens a workbook as the given format; the error is the reader's message.
Result<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path,
                                                WorkbookFormat format, ZipLimits limits = {});
// Opens a workbook of whatever format its content shows.
Result<std::unique_ptr<Workbook>> open_workbook_detected(const std::filesystem::path& path,
                                                         ZipLimits limits = {});

// A whole sheet held in memory: its non-empty cells in row-major order and the bounds of the
// used range (absolute 0-based positions). `cells` is empty and the bounds 0 for an empty sheet.
struct SheetRange {
    uint32_t first_row = 0;
    uint32_t first_col = 0;
    uint32_t last_row = 0;
    uint32_t last_col = 0;
    std::vector<SheetCell> cells;
};

// Cells a loaded range holds at most; a sheet with more is an error rather than a memory hog.
inline constexpr size_t kMaxRangeCells = 4'194'304;

// Reads sheet `index` whole: every non-empty cell, sorted by row then column (the last of two
// cells at one position wins). With `keep_rows`, the bounds still cover the whole sheet but
// only the cells of the range's first `keep_rows` rows are kept (the sheet is read twice), so
// a caller that shows only the top of a huge sheet holds only that part.
Result<SheetRange> read_sheet_range(Workbook& workbook, size_t index,
                                    size_t max_cells = kMaxRangeCells,
                                    std::optional<uint32_t> keep_rows = std::nullopt);

}  // namespace vantorel::extract
