/*
 * Recognises spreadsheet formats, hands a file to the opener for its format and loads whole sheets
 * into memory. Detection goes by content, reading the leading bytes first and ZIP entry names only
 * if those bytes suggest an archive; the extension lookup is a separate route that does not touch
 * the file. `read_sheet_range` works on any opened `Workbook` through its streaming reader, so it
 * knows nothing of the formats. It accepts cells in any order and returns them sorted, without
 * duplicates.
 */
#include "extract/workbook.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "extract/input_file.h"
#include "extract/workbook_formats.h"

namespace vantorel::extract {

namespace {

// Read only from text to kind, by exact match. A new kind needs an entry here, a larger array size
// and a case in `cell_error_name`.
constexpr std::array<std::pair<CellErrorKind, std::string_view>, 8> kErrorTexts{{
    {CellErrorKind::Div0, "#DIV/0!"},
    {CellErrorKind::NA, "#N/A"},
    {CellErrorKind::Name, "#NAME?"},
    {CellErrorKind::Null, "#NULL!"},
    {CellErrorKind::Num, "#NUM!"},
    {CellErrorKind::Ref, "#REF!"},
    {CellErrorKind::Value, "#VALUE!"},
    {CellErrorKind::GettingData, "#GETTING_DATA"},
}};

}  // namespace

std::string_view cell_error_name(CellErrorKind kind) {
    switch (kind) {
        case CellErrorKind::Div0:
            return "Div0";
        case CellErrorKind::NA:
            return "NA";
        case CellErrorKind::Name:
            return "Name";
        case CellErrorKind::Null:
            return "Null";
        case CellErrorKind::Num:
            return "Num";
        case CellErrorKind::Ref:
            return "Ref";
        case CellErrorKind::Value:
            return "Value";
        case CellErrorKind::GettingData:
            return "GettingData";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "Value";
}

std::optional<CellErrorKind> cell_error_from_text(std::string_view text) {
    for (const auto& [kind, t] : kErrorTexts)
        if (t == text) return kind;
    return std::nullopt;
}

std::optional<WorkbookFormat> workbook_format_for_extension(std::string_view ext) {
    if (ext == "xlsx" || ext == "xlsm" || ext == "xltx" || ext == "xltm") {
        return WorkbookFormat::Xlsx;
    }
    if (ext == "xlsb") return WorkbookFormat::Xlsb;
    if (ext == "ods") return WorkbookFormat::Ods;
    if (ext == "xls" || ext == "xla") return WorkbookFormat::Xls;
    return std::nullopt;
}

std::optional<WorkbookFormat> detect_workbook_format(const std::filesystem::path& path) {
    char head[8] = {};
    {
        // The inner scope closes this handle before the archive is opened by path below. A file
        // shorter than eight bytes is no workbook.
        auto in = InputFile::open(path);
        if (!in.ok()) return std::nullopt;
        auto got = in->read_fully(head, sizeof head);
        if (!got.ok() || *got < sizeof head) return std::nullopt;
    }
    static constexpr char kCompound[8] = {'\xD0', '\xCF', '\x11', '\xE0',
                                          '\xA1', '\xB1', '\x1A', '\xE1'};
    // The compound-file signature alone selects Xls; the streams inside are not looked at, so
    // another document in the same container gets this answer too.
    if (std::memcmp(head, kCompound, 8) == 0) return WorkbookFormat::Xls;
    if (std::memcmp(head, "PK", 2) != 0) return std::nullopt;
    auto zip = ZipArchive::open(path);
    if (!zip.ok()) return std::nullopt;
    if (zip->find("xl/workbook.xml")) return WorkbookFormat::Xlsx;
    if (zip->find("xl/workbook.bin")) return WorkbookFormat::Xlsb;
    // Other OpenDocument files have a content.xml as well, so the mimetype entry decides. It must
    // match in full, and a text document or a spreadsheet template ends up with no format. The
    // 256-byte bound keeps a huge entry from being read.
    if (zip->find("content.xml")) {
        if (auto entry = zip->open_entry("mimetype"); entry.ok()) {
            auto mime = read_zip_entry_bounded(*entry, 256);
            if (mime.ok() && *mime == "application/vnd.oasis.opendocument.spreadsheet") {
                return WorkbookFormat::Ods;
            }
        }
    }
    return std::nullopt;
}

Result<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path,
                                                WorkbookFormat format, ZipLimits limits) {
    switch (format) {
        case WorkbookFormat::Xlsx:
            return open_xlsx_workbook(path, limits);
        case WorkbookFormat::Xlsb:
            return open_xlsb_workbook(path, limits);
        case WorkbookFormat::Ods:
            return open_ods_workbook(path, limits);
        case WorkbookFormat::Xls:
            // Takes no limits because this format is not a ZIP archive.
            return open_xls_workbook(path);
    }
    return Error("unknown workbook format");
}

Result<std::unique_ptr<Workbook>> open_workbook_detected(const std::filesystem::path& path,
                                                         ZipLimits limits) {
    auto format = detect_workbook_format(path);
    if (!format) {
        // Tell a missing or unreadable file apart from one that is no workbook.
        VANTOREL_ASSIGN_OR_RETURN(UniqueFd fd, ZipArchive::open_file(path));
        // Reached only if the file could be opened, so the message is about its content.
        return Error("not a spreadsheet workbook");
    }
    return open_workbook(path, *format, limits);
}

namespace {

bool non_empty(const SheetCell& c) {
    return !std::holds_alternative<std::monostate>(c.value);
}

void widen(SheetRange& range, const SheetCell& c, bool first) {
    // The bounds start at 0, so the first cell has to overwrite them; a plain minimum would pin
    // the range to row 0 and column 0. Cells at (4, 2) and (6, 1) give rows 4 to 6 and columns 1
    // to 2.
    if (first) {
        range.first_row = range.last_row = c.row;
        range.first_col = range.last_col = c.col;
        return;
    }
    range.first_row = std::min(range.first_row, c.row);
    range.last_row = std::max(range.last_row, c.row);
    range.first_col = std::min(range.first_col, c.col);
    range.last_col = std::max(range.last_col, c.col);
}

}  // namespace

Result<SheetRange> read_sheet_range(Workbook& workbook, size_t index, size_t max_cells,
                                    std::optional<uint32_t> keep_rows) {
    SheetRange range;
    bool any = false;
    if (keep_rows) {
        // First pass: the bounds of the whole sheet, keeping nothing.
        VANTOREL_ASSIGN_OR_RETURN(auto reader, workbook.open_sheet(index));
        for (;;) {
            VANTOREL_ASSIGN_OR_RETURN(auto cell, reader->next());
            if (!cell) break;
            // Blank styled cells do not stretch the used range, and the second pass skips them
            // likewise.
            if (!non_empty(*cell)) continue;
            widen(range, *cell, !any);
            any = true;
        }
        if (!any) return range;
    }
    VANTOREL_ASSIGN_OR_RETURN(auto reader, workbook.open_sheet(index));
    bool sorted = true;
    for (;;) {
        VANTOREL_ASSIGN_OR_RETURN(auto cell, reader->next());
        if (!cell) break;
        if (!non_empty(*cell)) continue;
        // The first pass made `first_row` the smallest row, so the unsigned difference does not
        // wrap. With `first_row` 4 and `keep_rows` 3, rows 4, 5 and 6 stay. Reading goes on after
        // a row that is too low, since the file may store cells out of order.
        if (keep_rows && cell->row - range.first_row >= *keep_rows) continue;
        // Tested before the cell is added: exactly `max_cells` are allowed and the next one is an
        // error. Duplicates count here, as they are merged later.
        if (range.cells.size() >= max_cells) {
            return make_error("sheet holds more than {} cells", max_cells);
        }
        if (!range.cells.empty()) {
            const SheetCell& last = range.cells.back();
            // `<=` on the column makes a repeated position count as unsorted too, which is what
            // triggers the merge below.
            if (cell->row < last.row || (cell->row == last.row && cell->col <= last.col)) {
                sorted = false;
            }
        }
        // Must run before the push, because an empty `cells` is what marks the first cell. With
        // `keep_rows` the bounds are already final from the first pass.
        if (!keep_rows) widen(range, *cell, range.cells.empty());
        range.cells.push_back(std::move(*cell));
    }
    if (!sorted) {
        auto before = [](const SheetCell& a, const SheetCell& b) {
            return a.row != b.row ? a.row < b.row : a.col < b.col;
        };
        // Stability matters: cells at one position keep their file order, so the later one comes
        // last. (0,1)=a, (0,0)=b, (0,1)=c sorts to b, a, c and merges to b, c.
        std::stable_sort(range.cells.begin(), range.cells.end(), before);
        // Of two cells at one position the later one wins.
        std::vector<SheetCell> unique;
        unique.reserve(range.cells.size());
        for (auto& c : range.cells) {
            if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col) {
                unique.back() = std::move(c);
            } else {
                unique.push_back(std::move(c));
            }
        }
        range.cells = std::move(unique);
    }
    return range;
}

}  // namespace vantorel::extract
