// XLSX (Office Open XML spreadsheet) reader: the workbook part for sheet names, shared strings
// and cell styles read once at open, then each sheet part streamed cell by cell through expat.

#include <charconv>
#include <deque>
#include <utility>

#include "extract/number_format.h"
#include "extract/ooxml_package.h"
#include "extract/workbook_formats.h"
#include "extract/workbook_parts.h"
#include "extract/xml_stream.h"

namespace vantorel::extract {

namespace {

// Filled by open_xlsx_workbook and read through a const pointer from then on. The workbook and its
// sheet readers share ownership, so a reader keeps the archive and tables alive even after the
// workbook is gone.
struct XlsxShared {
    ZipArchive zip;
    SharedStrings strings;
    DateStyles dates;
};

// <sst><si><t>..</t></si><si><r><t>..</t></r><rPh>..</rPh></si></sst>: phonetic runs are
// left out; rich-text runs are joined.
class SharedStringsHandler : public XmlHandler {
  public:
    explicit SharedStringsHandler(SharedStrings& out) : out_(out) {}
    void start(std::string_view, std::string_view local, const XmlAttributes&) override {
        if (local == "si") {
            in_si_ = true;
            current_.clear();
        } else if (local == "rPh") {
            ++phonetic_;
        } else if (local == "t" && in_si_ && phonetic_ == 0) {
            in_t_ = true;
        }
    }
    void end(std::string_view, std::string_view local) override {
        if (local == "si") {
            // An <si> without text is added as an empty string too, because cells name strings by
            // position and a skipped entry would shift all later indexes.
            if (auto st = out_.add(std::move(current_)); !st.ok()) fail(std::move(st).error());
            // The move left current_ in an unspecified state, so it is cleared before reuse.
            current_.clear();
            in_si_ = false;
        } else if (local == "rPh") {
            // The counter is unsigned, so going below zero would wrap and suppress all later text.
            if (phonetic_ > 0) --phonetic_;
        } else if (local == "t") {
            in_t_ = false;
        }
    }
    void text(std::string_view data) override {
        if (in_t_) append_bounded(current_, data);
    }

  private:
    SharedStrings& out_;
    std::string current_;
    bool in_si_ = false;
    bool in_t_ = false;
    size_t phonetic_ = 0;
};

// Accepts decimal digits that fill the whole input: "12" gives 12, while "", "-1", "12x" and
// "4294967296" (one past the maximum) give nullopt.
std::optional<uint32_t> parse_u32(std::string_view s) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// <styleSheet><numFmts><numFmt numFmtId formatCode/></numFmts><cellXfs><xf numFmtId/>..
class StylesHandler : public XmlHandler {
  public:
    explicit StylesHandler(DateStyles& out) : out_(out) {}
    void start(std::string_view, std::string_view local, const XmlAttributes& a) override {
        if (local == "numFmt") {
            auto id = parse_u32(a.get("numFmtId").value_or(""));
            // A numFmt whose id is missing or malformed is skipped, since no xf could refer to it.
            if (id) out_.add_format(*id, a.get("formatCode").value_or(""));
        } else if (local == "cellXfs") {
            // Other parts of the stylesheet, such as cellStyleXfs, hold xf elements too, but a
            // cell's s attribute counts those in cellXfs alone.
            in_cell_xfs_ = true;
        } else if (local == "xf" && in_cell_xfs_) {
            // Adds an entry even when numFmtId is missing or unreadable, with 0 in its place, so
            // that entry positions still match the s values of cells.
            out_.add_cell_format(parse_u32(a.get("numFmtId").value_or("0")).value_or(0));
        }
    }
    void end(std::string_view, std::string_view local) override {
        if (local == "cellXfs") in_cell_xfs_ = false;
    }
    void text(std::string_view) override {}

  private:
    DateStyles& out_;
    bool in_cell_xfs_ = false;
};

struct SheetEntry {
    std::string name;
    std::string rel_id;
};

class WorkbookHandler : public XmlHandler {
  public:
    explicit WorkbookHandler(std::vector<SheetEntry>& out) : out_(out) {}
    void start(std::string_view, std::string_view local, const XmlAttributes& a) override {
        if (local == "sheet") {
            // The relationship id is looked up as a namespaced attribute (r:id); a plain id
            // attribute would not match. Missing attributes become empty strings, so the sheet
            // keeps its place in the list.
            out_.push_back({std::string(a.get("name").value_or("")),
                            std::string(a.get_qualified("id").value_or(""))});
        }
    }
    void end(std::string_view, std::string_view) override {}
    void text(std::string_view) override {}

  private:
    std::vector<SheetEntry>& out_;
};

// One sheet part: <sheetData><row r><c r t s><v/><is/></c></row></sheetData>. Finished cells
// queue up until the reader hands them out; the queue holds at most one piece's worth.
class SheetHandler : public XmlHandler {
  public:
    explicit SheetHandler(const XlsxShared& shared) : shared_(shared) {}

    // Filled by end() when a cell closes and drained from the front by XlsxSheetReader::next(),
    // which keeps document order.
    std::deque<SheetCell> ready;

    void start(std::string_view, std::string_view local, const XmlAttributes& a) override {
        if (local == "row") {
            std::optional<uint32_t> row;
            // The r attribute is optional: without it the cursor receives nullopt and settles the
            // position itself. One that is present but does not parse ends the sheet with an error
            // rather than being treated as absent.
            if (auto r = a.get("r")) {
                row = parse_row_number(*r);
                if (!row) return fail(make_error("invalid row number '{}'", *r));
            }
            if (auto st = cursor_.begin_row(row); !st.ok()) return fail(std::move(st).error());
        } else if (local == "c") {
            std::optional<CellRef> ref;
            if (auto r = a.get("r")) {
                ref = parse_cell_ref(*r);
                if (!ref) return fail(make_error("invalid cell reference '{}'", *r));
            }
            auto at = cursor_.place_cell(ref);
            if (!at.ok()) return fail(std::move(at).error());
            in_cell_ = true;
            // Starts from a blank Pending so that no text or flag of the previous cell carries
            // over.
            cell_ = Pending{};
            cell_.at = *at;
            cell_.type = std::string(a.get("t").value_or("n"));
            // A missing or malformed style index falls back to 0, the first cellXfs entry.
            cell_.style = parse_u32(a.get("s").value_or("0")).value_or(0);
        } else if (!in_cell_) {
            // Everything below counts only inside a <c>, so elements of the same names elsewhere
            // in the sheet are ignored.
            return;
        } else if (local == "v") {
            capture_ = Capture::Value;
            // Set by the tag rather than by its text, so convert() can tell an empty <v/> from no
            // <v> at all.
            cell_.has_value = true;
        } else if (local == "is") {
            cell_.has_inline = true;
        } else if (local == "rPh") {
            ++phonetic_;
        } else if (local == "t" && cell_.has_inline && phonetic_ == 0) {
            // Phonetic text inside <is> is skipped; the runs that remain are joined in
            // inline_text.
            capture_ = Capture::Inline;
        }
    }

    void end(std::string_view, std::string_view local) override {
        if (local == "c" && in_cell_) {
            in_cell_ = false;
            auto value = convert();
            // A bad value queues nothing for this cell, but cells already in ready stay there for
            // the reader to hand out.
            if (!value.ok()) return fail(std::move(value).error());
            ready.push_back(SheetCell{cell_.at.row, cell_.at.col, std::move(*value)});
        } else if (local == "v" || local == "t") {
            capture_ = Capture::None;
        } else if (local == "rPh") {
            if (phonetic_ > 0) --phonetic_;
        }
    }

    void text(std::string_view data) override {
        // Character data may arrive in several calls, so each piece is appended: "12" followed by
        // "34" yields 1234.
        if (capture_ == Capture::Value) append_bounded(cell_.value, data);
        if (capture_ == Capture::Inline) append_bounded(cell_.inline_text, data);
    }

  private:
    enum class Capture { None, Value, Inline };
    struct Pending {
        CellRef at;
        std::string type;
        uint32_t style = 0;
        bool has_value = false;
        bool has_inline = false;
        std::string value;
        std::string inline_text;
    };

    // Turns the finished cell into a typed value. It may move the strings out of cell_, so it runs
    // once per cell, at the closing tag.
    Result<CellValue> convert() {
        const std::string& t = cell_.type;
        // Tested before the check for <v>, because inline text sits in <is> and such a cell
        // usually has no <v>.
        if (t == "inlineStr") {
            if (cell_.has_inline) return CellValue(std::move(cell_.inline_text));
            if (cell_.has_value) return CellValue(std::move(cell_.value));
            return CellValue();
        }
        if (!cell_.has_value) return CellValue();
        std::string& v = cell_.value;
        if (t == "s") {
            // For type "s" the value is a position in the shared strings: "3" fetches the fourth.
            // Text that is no number takes the same error path as an index for which the table
            // returns null.
            auto index = parse_u32(v);
            const std::string* s = index ? shared_.strings.get(*index) : nullptr;
            if (s == nullptr) return make_error("shared string index '{}' out of range", v);
            return CellValue(*s);
        }
        if (t == "str") return CellValue(std::move(v));
        if (t == "b") {
            if (v == "1" || v == "true") return CellValue(true);
            if (v == "0" || v == "false") return CellValue(false);
            return make_error("invalid boolean '{}'", v);
        }
        if (t == "e") {
            if (auto kind = cell_error_from_text(v)) return CellValue(*kind);
            return CellValue(std::move(v));  // an error kind newer than the eight
        }
        if (t == "d") {
            // ISO 8601 durations begin with P, as in "PT1H30M" or "-P1D"; other values are kept as
            // date-times. The text is stored without being parsed here.
            if (v.starts_with('P') || v.starts_with("-P")) return CellValue(IsoDuration{v});
            return CellValue(IsoDateTime{v});
        }
        // Type "n" and types not handled above are read as numbers. An empty <v/> means an empty
        // cell, since from_chars would reject it.
        if (v.empty()) return CellValue();
        double number = 0;
        // from_chars ignores the locale and must consume the whole text: "1.5" passes, whereas
        // "1,5" stops at the comma and is an error, as is a value out of double's range.
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), number);
        if (ec != std::errc() || p != v.data() + v.size()) {
            return make_error("invalid number '{}'", v);
        }
        // Dates are stored as plain numbers, and only the cell's style marks them: 45000.5 becomes
        // a DateTimeSerial under a date style and a double under any other.
        if (shared_.dates.is_date(cell_.style)) return CellValue(DateTimeSerial{number});
        return CellValue(number);
    }

    const XlsxShared& shared_;
    CellCursor cursor_;
    bool in_cell_ = false;
    Pending cell_;
    Capture capture_ = Capture::None;
    size_t phonetic_ = 0;
};

// Pull interface over the push parser: next() feeds pieces of the entry until the handler has
// queued a cell, then hands out one per call.
class XlsxSheetReader : public SheetCellReader {
  public:
    XlsxSheetReader(std::shared_ptr<const XlsxShared> shared, ZipEntry entry)
        : shared_(std::move(shared)),
          entry_(std::move(entry)),
          handler_(*shared_),
          stream_(handler_) {}

    Result<std::optional<SheetCell>> next() override {
        // A piece may end before any cell is complete, so feeding goes on until one is queued or
        // the input is done.
        while (handler_.ready.empty() && !done_) {
            if (auto st = feed_xml_piece(entry_, stream_, done_); !st.ok()) {
                // The cells parsed before the fault are still handed out, then the error.
                done_ = true;
                error_ = std::move(st).error();
            }
        }
        if (handler_.ready.empty()) {
            // The exchange reports the error once. If two cells precede a bad third, next() yields
            // both cells, then the error, then the empty optional that means the end.
            if (error_) return *std::exchange(error_, std::nullopt);
            return std::optional<SheetCell>();
        }
        SheetCell cell = std::move(handler_.ready.front());
        handler_.ready.pop_front();
        return std::optional<SheetCell>(std::move(cell));
    }

  private:
    // Declaration order matters: handler_ refers to *shared_ and stream_ to handler_. Destruction
    // runs in reverse, so stream_ can still detach itself from a live handler_.
    std::shared_ptr<const XlsxShared> shared_;
    ZipEntry entry_;
    SheetHandler handler_;
    XmlStream stream_;
    bool done_ = false;
    std::optional<Error> error_;  // the parse error, reported once the queue is empty
};

class XlsxWorkbook : public Workbook {
  public:
    XlsxWorkbook(std::shared_ptr<XlsxShared> shared, std::vector<std::string> names,
                 std::vector<std::string> parts)
        : shared_(std::move(shared)), names_(std::move(names)), parts_(std::move(parts)) {}

    WorkbookFormat format() const override { return WorkbookFormat::Xlsx; }
    const std::vector<std::string>& sheet_names() const override { return names_; }

    // The index applies to names_ and parts_ alike, which have equal length. Each call opens a new
    // entry and reader starting at the first cell.
    Result<std::unique_ptr<SheetCellReader>> open_sheet(size_t index) override {
        if (index >= parts_.size()) return make_error("no sheet {}", index);
        if (parts_[index].empty()) return make_error("sheet '{}' has no part", names_[index]);
        VANTOREL_ASSIGN_OR_RETURN(ZipEntry entry, shared_->zip.open_entry(parts_[index]));
        return std::unique_ptr<SheetCellReader>(
            std::make_unique<XlsxSheetReader>(shared_, std::move(entry)));
    }

  private:
    std::shared_ptr<const XlsxShared> shared_;
    std::vector<std::string> names_;
    std::vector<std::string> parts_;  // sheet part names, empty where the relationship is missing
};

// Streams one part through a new Handler that writes into out, and adds the part's name to any
// parse error. On failure, out may already be partly filled.
template <typename Handler, typename Out>
Status parse_part(const ZipArchive& zip, const std::string& part, Out& out) {
    // A strings or styles part that the relationships name but the package lacks is no part.
    if (!zip.find(part)) return {};
    VANTOREL_ASSIGN_OR_RETURN(ZipEntry entry, zip.open_entry(part));
    Handler handler(out);
    auto st = parse_xml_entry(entry, handler);
    if (!st.ok()) return std::move(st).error().context(part);
    return {};
}

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsx_workbook(const std::filesystem::path& path,
                                                     ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path, limits));
    VANTOREL_ASSIGN_OR_RETURN(std::string book, main_document_part(zip, "xl/workbook.xml"));
    // parse_part accepts a missing part as empty, so without this check a package lacking its
    // workbook would open with no sheets.
    if (!zip.find(book)) return make_error("no workbook part ({})", book);

    std::vector<SheetEntry> sheets;
    VANTOREL_TRY(parse_part<WorkbookHandler>(zip, book, sheets));
    VANTOREL_ASSIGN_OR_RETURN(auto rels, read_relationships(zip, book));

    // The archive moves into the shared state here; from this point it must be reached through
    // shared->zip.
    auto shared = std::make_shared<XlsxShared>(XlsxShared{std::move(zip), {}, {}});
    // An external target lies outside the package, so it is treated like a missing relationship
    // and leaves the table empty.
    if (const Relationship* r = find_relationship(rels, "sharedStrings"); r && !r->external) {
        VANTOREL_TRY(parse_part<SharedStringsHandler>(shared->zip, r->target, shared->strings));
    }
    if (const Relationship* r = find_relationship(rels, "styles"); r && !r->external) {
        VANTOREL_TRY(parse_part<StylesHandler>(shared->zip, r->target, shared->dates));
    }
    std::vector<std::string> names, parts;
    for (auto& s : sheets) {
        const Relationship* r = find_relationship_by_id(rels, s.rel_id);
        names.push_back(std::move(s.name));
        // A sheet without a usable part still gets an entry, so names and parts stay aligned; it
        // is listed, and open_sheet reports the error.
        parts.push_back(r != nullptr && !r->external ? r->target : std::string());
    }
    return std::unique_ptr<Workbook>(
        std::make_unique<XlsxWorkbook>(std::move(shared), std::move(names), std::move(parts)));
}

}  // namespace vantorel::extract
