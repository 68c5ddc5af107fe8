// ODS (OpenDocument spreadsheet) reader: every sheet is a table:table element of content.xml.
// Sheet names come from one pass over the part; each sheet reader streams the part again and
// hands out the non-empty cells of its table. Repeated rows and cells are expanded lazily, one
// cell at a time, so a row repeated a million times costs no memory.

#include <charconv>
#include <deque>
#include <utility>

#include "extract/workbook_formats.h"
#include "extract/workbook_parts.h"
#include "extract/xml_stream.h"

namespace vantorel::extract {

namespace {

constexpr std::string_view kContentPart = "content.xml";
// Cells at or beyond this column are dropped, which bounds the cells one row buffers.
constexpr uint64_t kMaxOdsColumns = 65'536;

// A repeat count that is missing, zero, malformed or too large for 64 bits becomes 1, so the
// element still counts once. Characters after the leading digits are ignored: "3x" gives 3.
uint64_t parse_repeat(std::optional<std::string_view> text) {
    if (!text) return 1;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || v == 0) return 1;
    return v;
}

// Collects the names of the tables directly inside office:spreadsheet.
class SheetNamesHandler : public XmlHandler {
  public:
    explicit SheetNamesHandler(std::vector<std::string>& out) : out_(out) {}
    void start(std::string_view, std::string_view local, const XmlAttributes& a) override {
        ++depth_;
        if (local == "spreadsheet") spreadsheet_depth_ = depth_;
        // Only direct children of the spreadsheet are sheets; a table nested deeper is not.
        // TableHandler applies the same test, and the two must agree because a position in the
        // name list selects the table to read.
        if (local == "table" && spreadsheet_depth_ != 0 && depth_ == spreadsheet_depth_ + 1) {
            // A table without a name still adds an empty entry, which keeps the positions aligned.
            out_.emplace_back(a.get("name").value_or(""));
        }
    }
    void end(std::string_view, std::string_view local) override {
        // Nothing after the spreadsheet element matters here, so the parse is stopped at its end
        // tag.
        if (local == "spreadsheet" && depth_ == spreadsheet_depth_) stop();
        --depth_;
    }
    void text(std::string_view) override {}

  private:
    std::vector<std::string>& out_;
    size_t depth_ = 0;
    size_t spreadsheet_depth_ = 0;
};

// A finished row: its non-empty cells and how many times it repeats.
struct RowGroup {
    uint64_t first_row = 0;
    uint64_t repeat = 1;
    std::vector<SheetCell> cells;  // row field unused; set when handed out
};

// Streams one table: rows are buffered one at a time and queued as groups.
class TableHandler : public XmlHandler {
  public:
    explicit TableHandler(size_t table) : wanted_(table) {}

    // Filled by the parser callbacks and drained by OdsSheetReader::next. Each queued group has at
    // least one cell.
    std::deque<RowGroup> ready;
    bool finished = false;  // the wanted table has ended

    void start(std::string_view, std::string_view local, const XmlAttributes& a) override {
        ++depth_;
        if (local == "spreadsheet") spreadsheet_depth_ = depth_;
        if (local == "table" && spreadsheet_depth_ != 0 && depth_ == spreadsheet_depth_ + 1) {
            // Every sheet-level table is counted, wanted or not, so the flag is set only for the
            // table at the wanted position.
            in_table_ = tables_seen_++ == wanted_;
            table_depth_ = depth_;
            return;
        }
        if (!in_table_) return;
        if (annotation_ > 0) {
            // Each start tag inside the annotation raises the count and each end tag lowers it, so
            // it returns to 0 exactly at the annotation's own end.
            ++annotation_;
            return;
        }
        if (local == "table-row") {
            row_ = RowGroup{next_row_, parse_repeat(a.get("number-rows-repeated")), {}};
            col_ = 0;
        } else if (local == "table-cell" || local == "covered-table-cell") {
            begin_cell(a);
        } else if (local == "annotation") {
            annotation_ = 1;
        } else if (in_cell_) {
            if (local == "p" || local == "h") {
                // The break goes before every paragraph but the first: paragraphs "a" and "b" give
                // "a\nb", with no trailing newline.
                if (paragraphs_++ > 0) append_bounded(cell_text_, "\n");
            } else if (local == "s") {
                uint64_t n = parse_repeat(a.get("c"));
                // The size is tested for each space, so a huge count in the file stops at the cell
                // text limit.
                for (uint64_t i = 0; i < n && cell_text_.size() < kMaxCellTextBytes; ++i)
                    cell_text_.push_back(' ');
            } else if (local == "tab") {
                append_bounded(cell_text_, "\t");
            } else if (local == "line-break") {
                append_bounded(cell_text_, "\n");
            }
        }
    }

    void end(std::string_view, std::string_view local) override {
        // Takes the depth before lowering it, which is the value the matching start tag recorded.
        // A nested table therefore has a larger depth and cannot end the sheet.
        size_t depth = depth_--;
        if (!in_table_) return;
        if (annotation_ > 0) {
            --annotation_;
            return;
        }
        if (local == "table" && depth == table_depth_) {
            in_table_ = false;
            finished = true;
            stop();
        } else if (local == "table-row") {
            uint64_t after = next_row_ + row_.repeat;
            // Advances for empty rows too, so later rows keep their true position: an empty row 2
            // repeated 5 times makes the next row 7. On overflow the position sticks at the
            // maximum instead of wrapping to the top.
            next_row_ = after < next_row_ ? UINT64_MAX : after;
            if (!row_.cells.empty()) ready.push_back(std::move(row_));
            row_ = RowGroup{};
        } else if ((local == "table-cell" || local == "covered-table-cell") && in_cell_) {
            end_cell();
        }
    }

    void text(std::string_view data) override {
        // Text before the cell's first paragraph, such as indentation between elements, is not
        // cell content.
        if (in_table_ && in_cell_ && annotation_ == 0 && paragraphs_ > 0) {
            append_bounded(cell_text_, data);
        }
    }

  private:
    void begin_cell(const XmlAttributes& a) {
        in_cell_ = true;
        paragraphs_ = 0;
        cell_text_.clear();
        cell_repeat_ = parse_repeat(a.get("number-columns-repeated"));
        std::string_view type = a.get("value-type").value_or("");
        value_ = CellValue();
        // Assumed true until a branch finds no typed value; end_cell then uses the collected text
        // instead.
        has_value_ = true;
        if (type == "float" || type == "percentage" || type == "currency") {
            std::string_view v = a.get("value").value_or("");
            double d = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
            // The whole attribute must be a number: "12abc" or an empty value falls back on the
            // text.
            if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) {
                value_ = d;
            } else {
                has_value_ = false;  // fall back on the shown text
            }
        } else if (type == "date") {
            value_ = IsoDateTime{std::string(a.get("date-value").value_or(""))};
        } else if (type == "time") {
            value_ = IsoDuration{std::string(a.get("time-value").value_or(""))};
        } else if (type == "boolean") {
            value_ = a.get("boolean-value").value_or("") == "true";
        } else if (auto s = a.get("string-value"); type == "string" && s) {
            // The attribute wins over the paragraphs. A string cell without it reaches the last
            // branch and takes its text.
            value_ = std::string(*s);
        } else {
            has_value_ = false;
        }
    }

    void end_cell() {
        in_cell_ = false;
        uint64_t col = col_;
        uint64_t after = col_ + cell_repeat_;
        // Moved on before the empty-cell return below, since a blank cell still occupies its
        // columns.
        col_ = after < col_ ? UINT64_MAX : after;
        if (!has_value_) {
            if (cell_text_.empty()) return;
            value_ = std::move(cell_text_);
        }
        // A value at column 2 repeated 3 times gives cells in columns 2, 3 and 4, each with its
        // own copy. A repeat that runs to the sheet's edge stops at the column limit, so it cannot
        // fill memory.
        for (uint64_t c = col; c < col_ && c < kMaxOdsColumns; ++c) {
            row_.cells.push_back(SheetCell{0, static_cast<uint32_t>(c), value_});
        }
    }

    size_t wanted_;
    size_t tables_seen_ = 0;
    size_t depth_ = 0;
    size_t spreadsheet_depth_ = 0;
    size_t table_depth_ = 0;
    bool in_table_ = false;
    size_t annotation_ = 0;  // depth inside office:annotation, whose text is no cell text

    RowGroup row_;
    uint64_t next_row_ = 0;
    uint64_t col_ = 0;

    bool in_cell_ = false;
    uint64_t cell_repeat_ = 1;
    size_t paragraphs_ = 0;
    std::string cell_text_;
    CellValue value_;
    bool has_value_ = false;
};

// Pulls cells on demand: next() serves the front group of the handler's queue, and only when the
// queue is empty feeds another piece of XML to the stream, whose callbacks refill it. `stream_` is
// built on `handler_`, so `handler_` must stay declared before it.
class OdsSheetReader : public SheetCellReader {
  public:
    OdsSheetReader(ZipEntry entry, size_t table)
        : entry_(std::move(entry)), handler_(table), stream_(handler_) {}

    Result<std::optional<SheetCell>> next() override {
        for (;;) {
            if (!handler_.ready.empty()) {
                RowGroup& g = handler_.ready.front();
                uint64_t row = g.first_row + repeat_;
                // A row number that no longer fits 32 bits ends the group early, so it is dropped
                // rather than wrapped to a low row.
                if (repeat_ < g.repeat && row <= UINT32_MAX && cell_ < g.cells.size()) {
                    // Copied, not moved, because the next repetition of the row needs the cell
                    // again.
                    SheetCell out = g.cells[cell_];
                    out.row = static_cast<uint32_t>(row);
                    // Cells run fastest, then repetitions. Cells a and b with first row 4 and
                    // repeat 2 come out as 4a, 4b, 5a, 5b; the next call finds the repeats used up
                    // and drops the group.
                    if (++cell_ == g.cells.size()) {
                        cell_ = 0;
                        ++repeat_;
                    }
                    return std::optional<SheetCell>(std::move(out));
                }
                handler_.ready.pop_front();
                repeat_ = 0;
                cell_ = 0;
                continue;
            }
            // Reached only with an empty queue, so rows completed by the last piece are handed out
            // before the end is reported.
            if (done_) {
                // The error is given out once; a further call reports the end of the sheet.
                if (error_) return *std::exchange(error_, std::nullopt);
                return std::optional<SheetCell>();
            }
            if (auto st = feed_xml_piece(entry_, stream_, done_); !st.ok()) {
                // The cells parsed before the fault are still handed out, then the error.
                done_ = true;
                error_ = std::move(st).error();
            }
        }
    }

  private:
    ZipEntry entry_;
    TableHandler handler_;
    XmlStream stream_;
    bool done_ = false;
    std::optional<Error> error_;  // the parse error, reported once the queue is empty
    uint64_t repeat_ = 0;         // repetition of the front row group being handed out
    size_t cell_ = 0;             // next cell of that repetition
};

class OdsWorkbook : public Workbook {
  public:
    OdsWorkbook(ZipArchive zip, std::vector<std::string> names)
        : zip_(std::move(zip)), names_(std::move(names)) {}

    WorkbookFormat format() const override { return WorkbookFormat::Ods; }
    const std::vector<std::string>& sheet_names() const override { return names_; }

    Result<std::unique_ptr<SheetCellReader>> open_sheet(size_t index) override {
        if (index >= names_.size()) return make_error("no sheet {}", index);
        // Every reader gets its own entry and streams the part from its beginning, passing over
        // the tables before the wanted one.
        VANTOREL_ASSIGN_OR_RETURN(ZipEntry entry, zip_.open_entry(kContentPart));
        return std::unique_ptr<SheetCellReader>(
            std::make_unique<OdsSheetReader>(std::move(entry), index));
    }

  private:
    ZipArchive zip_;
    std::vector<std::string> names_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_ods_workbook(const std::filesystem::path& path,
                                                    ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path, limits));
    if (!zip.find(kContentPart)) return Error("no content.xml part");
    std::vector<std::string> names;
    {
        // The entry lives only in this block, so it is closed before the archive is moved into the
        // workbook below.
        VANTOREL_ASSIGN_OR_RETURN(ZipEntry entry, zip.open_entry(kContentPart));
        SheetNamesHandler handler(names);
        auto st = parse_xml_entry(entry, handler);
        if (!st.ok()) return std::move(st).error().context(kContentPart);
    }
    return std::unique_ptr<Workbook>(
        std::make_unique<OdsWorkbook>(std::move(zip), std::move(names)));
}

}  // namespace vantorel::extract
