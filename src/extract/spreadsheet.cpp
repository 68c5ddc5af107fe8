#include "extract/spreadsheet.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "extract/location_marker.h"

namespace vantorel::extract {

namespace {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Collects the output pieces (joined with "\n" at the end) and the current row's texts.
class SheetText {
  public:
    void marker(int64_t sheet) { pieces_.push_back(location_marker("sheet", sheet)); }
    void add(std::string text) {
        if (!text.empty()) row_.push_back(std::move(text));
    }
    // Ends the current row; true when it held text and so became a line.
    bool end_row() {
        if (row_.empty()) return false;
        std::string line;
        for (size_t i = 0; i < row_.size(); ++i) {
            if (i > 0) line += " | ";
            line += row_[i];
        }
        pieces_.push_back(std::move(line));
        row_.clear();
        return true;
    }
    void drop_row() { row_.clear(); }
    void note() { pieces_.emplace_back(kTruncatedNote); }
    std::string join() const {
        std::string out;
        for (size_t i = 0; i < pieces_.size(); ++i) {
            if (i > 0) out += '\n';
            out += pieces_[i];
        }
        return out;
    }

  private:
    std::vector<std::string> pieces_;
    std::vector<std::string> row_;
};

Json workbook_metadata(size_t sheets) {
    return sorted_keys(
        Json{{"extractor_version", kExtractorVersion}, {"sheet_count", sheets}, {"type", "xlsx"}});
}

// Cells between two looks at the caller's stop request.
constexpr uint64_t kCellsPerCheck = 65'536;

// Reads Office Open XML sheets cell by cell.
Result<ExtractedContent> extract_streaming(const std::filesystem::path& path,
                                           const ExtractOptions& options, ZipLimits limits) {
    auto opened = open_workbook(path, WorkbookFormat::Xlsx, limits);
    if (!opened.ok()) return opened.error().context("open xlsx");
    Workbook& book = **opened;
    SheetText out;
    uint64_t cells = 0;
    bool stop_all = false;
    for (size_t k = 0; k < book.sheet_names().size() && !stop_all; ++k) {
        VANTOREL_TRY(options.check());
        auto reader = book.open_sheet(k);
        if (!reader.ok()) continue;  // the sheet keeps its number
        out.marker(static_cast<int64_t>(k) + 1);
        size_t rows = 0;
        bool first = true;
        uint32_t row = 0;
        for (;;) {
            auto next = (*reader)->next();
            if (!next.ok() || !*next) break;  // a read error ends the sheet like its end
            const SheetCell& cell = **next;
            if (!first && cell.row != row) {
                if (out.end_row() && ++rows == kMaxSheetTextRows) {
                    out.note();
                    break;
                }
            }
            first = false;
            row = cell.row;
            out.add(cell_text(cell.value));
            if (++cells % kCellsPerCheck == 0) VANTOREL_TRY(options.check());
            if (cells >= kMaxWorkbookTextCells) {
                out.end_row();
                out.note();
                stop_all = true;
                break;
            }
        }
        // After the row note the cell that began the next row is already out of the row.
        if (!stop_all && rows < kMaxSheetTextRows) out.end_row();
        out.drop_row();
    }
    return ExtractedContent{out.join(), workbook_metadata(book.sheet_names().size())};
}

// Reads legacy sheets as whole ranges, row by row from the top of the used range.
Result<ExtractedContent> extract_legacy(const std::filesystem::path& path,
                                        const ExtractOptions& options) {
    auto opened = open_workbook(path, WorkbookFormat::Xls);
    if (!opened.ok()) return std::move(opened).error().context("Failed to open spreadsheet");
    Workbook& book = **opened;
    SheetText out;
    for (size_t k = 0; k < book.sheet_names().size(); ++k) {
        VANTOREL_TRY(options.check());
        // Only the rows that can be written are kept; the bounds cover the whole sheet.
        auto range =
            read_sheet_range(book, k, kMaxRangeCells, static_cast<uint32_t>(kMaxSheetTextRows + 1));
        if (!range.ok()) continue;
        out.marker(static_cast<int64_t>(k) + 1);
        const auto& cells = range->cells;
        size_t i = 0;
        while (i < cells.size()) {
            uint32_t row = cells[i].row;
            // Row index r within the range; rows from r = 5,001 on are not written.
            if (row - range->first_row > kMaxSheetTextRows) break;
            for (; i < cells.size() && cells[i].row == row; ++i) out.add(cell_text(cells[i].value));
            out.end_row();
        }
        if (!cells.empty() && range->last_row - range->first_row >= kMaxSheetTextRows) {
            out.note();
        }
    }
    return ExtractedContent{out.join(), workbook_metadata(book.sheet_names().size())};
}

}  // namespace

std::string format_shortest_decimal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (ec != std::errc()) return "NaN";  // cannot happen: 512 bytes hold any double
    return std::string(buf, end);
}

std::string cell_text(const CellValue& value) {
    return std::visit(Overloaded{
                          [](std::monostate) { return std::string(); },
                          [](int64_t v) { return std::to_string(v); },
                          [](double v) { return format_shortest_decimal(v); },
                          [](const std::string& v) { return v; },
                          [](bool v) { return std::string(v ? "true" : "false"); },
                          [](const DateTimeSerial& v) { return format_shortest_decimal(v.serial); },
                          [](const IsoDateTime& v) { return v.text; },
                          [](const IsoDuration& v) { return v.text; },
                          [](CellErrorKind v) { return "#ERR:" + std::string(cell_error_name(v)); },
                      },
                      value);
}

Result<ExtractedContent> extract_xlsx(const std::filesystem::path& path,
                                      const ExtractOptions& options) {
    return extract_xlsx(path, options, ZipLimits{});
}

Result<ExtractedContent> extract_xlsx(const std::filesystem::path& path,
                                      const ExtractOptions& options, ZipLimits limits) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    bool legacy = ext.size() == 3;
    for (size_t i = 0; legacy && i < 3; ++i) {
        char c = static_cast<char>(ext[i] | 0x20);
        legacy = c == "xls"[i];
    }
    return legacy ? extract_legacy(path, options) : extract_streaming(path, options, limits);
}

}  // namespace vantorel::extract
