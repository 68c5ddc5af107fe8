// XLSB (binary Office Open XML spreadsheet) reader: the same package of parts as XLSX, but the
// workbook, strings, styles and sheets are streams of binary records (a 1-2 byte type and a
// 1-4 byte size, both 7 bits a byte), read one record at a time.

#include <deque>

#include "extract/byte_cursor.h"
#include "extract/number_format.h"
#include "extract/ooxml_package.h"
#include "extract/text_codec.h"
#include "extract/workbook_formats.h"
#include "extract/workbook_parts.h"

namespace vantorel::extract {

namespace {

// Records the readers look at; everything else is skipped.
enum : uint32_t {
    kRowHeader = 0x0000,
    kCellBlank = 0x0001,
    kCellRk = 0x0002,
    kCellError = 0x0003,
    kCellBool = 0x0004,
    kCellReal = 0x0005,
    kCellString = 0x0006,
    kCellSharedString = 0x0007,
    kFormulaString = 0x0008,
    kFormulaNumber = 0x0009,
    kFormulaBool = 0x000A,
    kFormulaError = 0x000B,
    kSharedStringItem = 0x0013,
    kXlsbFormat = 0x002C,
    kCellFormat = 0x002F,
    kEndSheetData = 0x0092,
    kSheetBundle = 0x009C,
    kBeginCellFormats = 0x0269,
    kEndCellFormats = 0x026A,
};

// A record whose payload is larger than this is skipped unread; the records read here are far
// smaller (a cell with the longest text Excel allows is 64 KiB).
constexpr uint32_t kMaxRecordBytes = 4u << 20;

struct Record {
    uint32_t type = 0;
    bool oversized = false;  // payload skipped, `payload` empty
    std::string payload;
};

class RecordStream {
  public:
    explicit RecordStream(ZipEntry entry) : entry_(std::move(entry)) {}

    // The next record; none at the end of the stream.
    Result<std::optional<Record>> next() {
        Record r;
        VANTOREL_ASSIGN_OR_RETURN(auto first, byte());
        if (!first) return std::optional<Record>();
        r.type = *first & 0x7F;
        if (*first & 0x80) {
            VANTOREL_ASSIGN_OR_RETURN(auto b, byte());
            if (!b) return Error("record type cut short");
            r.type |= static_cast<uint32_t>(*b & 0x7F) << 7;
        }
        uint32_t size = 0;
        for (int i = 0;; ++i) {
            VANTOREL_ASSIGN_OR_RETURN(auto b, byte());
            if (!b) return Error("record size cut short");
            size |= static_cast<uint32_t>(*b & 0x7F) << (7 * i);
            if ((*b & 0x80) == 0) break;
            if (i == 3) return Error("record size longer than four bytes");
        }
        if (size > kMaxRecordBytes) {
            r.oversized = true;
            VANTOREL_TRY(discard(size));
        } else {
            r.payload.resize(size);
            VANTOREL_TRY(exact(r.payload.data(), size));
        }
        return std::optional<Record>(std::move(r));
    }

  private:
    Status fill() {
        buf_.resize(1 << 16);
        VANTOREL_ASSIGN_OR_RETURN(size_t n, entry_.read(buf_.data(), buf_.size()));
        buf_.resize(n);
        pos_ = 0;
        return {};
    }
    Result<std::optional<uint8_t>> byte() {
        if (pos_ == buf_.size()) {
            VANTOREL_TRY(fill());
            if (buf_.empty()) return std::optional<uint8_t>();
        }
        return std::optional<uint8_t>(static_cast<uint8_t>(buf_[pos_++]));
    }
    Status exact(char* out, size_t n) {
        while (n > 0) {
            if (pos_ == buf_.size()) {
                VANTOREL_TRY(fill());
                if (buf_.empty()) return Error("record cut short");
            }
            size_t take = std::min(n, buf_.size() - pos_);
            std::memcpy(out, buf_.data() + pos_, take);
            pos_ += take;
            out += take;
            n -= take;
        }
        return {};
    }
    Status discard(size_t n) {
        while (n > 0) {
            if (pos_ == buf_.size()) {
                VANTOREL_TRY(fill());
                if (buf_.empty()) return Error("record cut short");
            }
            size_t take = std::min(n, buf_.size() - pos_);
            pos_ += take;
            n -= take;
        }
        return {};
    }

    ZipEntry entry_;
    std::string buf_;
    size_t pos_ = 0;
};

// XLWideString: a 32-bit character count, then UTF-16LE. The nullable form uses 0xFFFFFFFF
// for "no string".
Result<std::string> wide_string(ByteCursor& c, bool nullable = false) {
    VANTOREL_ASSIGN_OR_RETURN(uint32_t chars, c.u32());
    if (nullable && chars == 0xFFFFFFFFu) return std::string();
    if (chars > c.remaining() / 2) return make_error("string of {} characters overruns", chars);
    VANTOREL_ASSIGN_OR_RETURN(std::string_view raw, c.bytes(size_t{chars} * 2));
    std::string out = utf16le_lossy(raw);
    if (out.size() > kMaxCellTextBytes) {
        std::string cut;
        append_bounded(cut, out);
        return cut;
    }
    return out;
}

struct XlsbShared {
    ZipArchive zip;
    SharedStrings strings;
    DateStyles dates;
};

Result<RecordStream> open_records(const ZipArchive& zip, const std::string& part) {
    VANTOREL_ASSIGN_OR_RETURN(ZipEntry entry, zip.open_entry(part));
    return RecordStream(std::move(entry));
}

Status read_shared_strings(const ZipArchive& zip, const std::string& part, SharedStrings& out) {
    if (!zip.find(part)) return {};
    VANTOREL_ASSIGN_OR_RETURN(RecordStream records, open_records(zip, part));
    for (;;) {
        VANTOREL_ASSIGN_OR_RETURN(auto r, records.next());
        if (!r) return {};
        if (r->type != kSharedStringItem) continue;
        if (r->oversized) return Error("shared string record too large");
        ByteCursor c(r->payload);
        VANTOREL_TRY(c.skip(1));  // rich-text and phonetic flags; runs follow the text
        VANTOREL_ASSIGN_OR_RETURN(std::string s, wide_string(c));
        VANTOREL_TRY(out.add(std::move(s)));
    }
}

Status read_styles(const ZipArchive& zip, const std::string& part, DateStyles& out) {
    if (!zip.find(part)) return {};
    VANTOREL_ASSIGN_OR_RETURN(RecordStream records, open_records(zip, part));
    bool in_cell_formats = false;
    for (;;) {
        VANTOREL_ASSIGN_OR_RETURN(auto r, records.next());
        if (!r) return {};
        if (r->oversized) continue;
        ByteCursor c(r->payload);
        if (r->type == kXlsbFormat) {
            VANTOREL_ASSIGN_OR_RETURN(uint16_t id, c.u16());
            VANTOREL_ASSIGN_OR_RETURN(std::string code, wide_string(c));
            out.add_format(id, code);
        } else if (r->type == kBeginCellFormats) {
            in_cell_formats = true;
        } else if (r->type == kEndCellFormats) {
            in_cell_formats = false;
        } else if (r->type == kCellFormat && in_cell_formats) {
            VANTOREL_TRY(c.skip(2));  // parent style
            VANTOREL_ASSIGN_OR_RETURN(uint16_t format, c.u16());
            out.add_cell_format(format);
        }
    }
}

class XlsbSheetReader : public SheetCellReader {
  public:
    XlsbSheetReader(std::shared_ptr<const XlsbShared> shared, RecordStream records)
        : shared_(std::move(shared)), records_(std::move(records)) {}

    Result<std::optional<SheetCell>> next() override {
        while (!done_) {
            auto r = records_.next();
            if (!r.ok()) {
                done_ = true;
                return std::move(r).error();
            }
            if (!*r || (*r)->type == kEndSheetData) break;
            auto cell = decode(**r);
            if (!cell.ok()) {
                done_ = true;
                return std::move(cell).error();
            }
            if (*cell) return cell;
        }
        done_ = true;
        return std::optional<SheetCell>();
    }

  private:
    Result<std::optional<SheetCell>> decode(const Record& r) {
        if (r.type == kRowHeader) {
            if (r.oversized) return Error("row record too large");
            ByteCursor c(r.payload);
            VANTOREL_ASSIGN_OR_RETURN(row_, c.u32());
            return std::optional<SheetCell>();
        }
        if (r.type < kCellBlank || r.type > kFormulaError) return std::optional<SheetCell>();
        if (r.oversized) return Error("cell record too large");
        ByteCursor c(r.payload);
        VANTOREL_ASSIGN_OR_RETURN(uint32_t col, c.u32());
        VANTOREL_ASSIGN_OR_RETURN(uint32_t style, c.u32());
        style &= 0xFFFFFF;
        bool date = shared_->dates.is_date(style);
        CellValue value;
        switch (r.type) {
            case kCellBlank:
                break;
            case kCellRk: {
                VANTOREL_ASSIGN_OR_RETURN(uint32_t rk, c.u32());
                value = number_value(rk_value(rk), date);
                break;
            }
            case kCellReal:
            case kFormulaNumber: {
                VANTOREL_ASSIGN_OR_RETURN(double d, c.f64());
                value = number_value(CellValue(d), date);
                break;
            }
            case kCellBool:
            case kFormulaBool: {
                VANTOREL_ASSIGN_OR_RETURN(uint8_t b, c.u8());
                value = b != 0;
                break;
            }
            case kCellError:
            case kFormulaError: {
                VANTOREL_ASSIGN_OR_RETURN(uint8_t code, c.u8());
                auto kind = cell_error_from_code(code);
                if (!kind) return make_error("unknown cell error code {:#04x}", code);
                value = *kind;
                break;
            }
            case kCellString:
            case kFormulaString: {
                VANTOREL_ASSIGN_OR_RETURN(std::string s, wide_string(c));
                value = std::move(s);
                break;
            }
            case kCellSharedString: {
                VANTOREL_ASSIGN_OR_RETURN(uint32_t index, c.u32());
                const std::string* s = shared_->strings.get(index);
                if (s == nullptr) return make_error("shared string index {} out of range", index);
                value = *s;
                break;
            }
            default:
                break;
        }
        return std::optional<SheetCell>(SheetCell{row_, col, std::move(value)});
    }

    std::shared_ptr<const XlsbShared> shared_;
    RecordStream records_;
    uint32_t row_ = 0;
    bool done_ = false;
};

class XlsbWorkbook : public Workbook {
  public:
    XlsbWorkbook(std::shared_ptr<XlsbShared> shared, std::vector<std::string> names,
                 std::vector<std::string> parts)
        : shared_(std::move(shared)), names_(std::move(names)), parts_(std::move(parts)) {}

    WorkbookFormat format() const override { return WorkbookFormat::Xlsb; }
    const std::vector<std::string>& sheet_names() const override { return names_; }

    Result<std::unique_ptr<SheetCellReader>> open_sheet(size_t index) override {
        if (index >= parts_.size()) return make_error("no sheet {}", index);
        if (parts_[index].empty()) return make_error("sheet '{}' has no part", names_[index]);
        VANTOREL_ASSIGN_OR_RETURN(RecordStream records, open_records(shared_->zip, parts_[index]));
        return std::unique_ptr<SheetCellReader>(
            std::make_unique<XlsbSheetReader>(shared_, std::move(records)));
    }

  private:
    std::shared_ptr<const XlsbShared> shared_;
    std::vector<std::string> names_;
    std::vector<std::string> parts_;
};

}  // namespace

Result<std::unique_ptr<Workbook>> open_xlsb_workbook(const std::filesystem::path& path,
                                                     ZipLimits limits) {
    VANTOREL_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path, limits));
    VANTOREL_ASSIGN_OR_RETURN(std::string book, main_document_part(zip, "xl/workbook.bin"));
    if (!zip.find(book)) return make_error("no workbook part ({})", book);
    VANTOREL_ASSIGN_OR_RETURN(auto rels, read_relationships(zip, book));

    std::vector<std::string> names, parts;
    {
        VANTOREL_ASSIGN_OR_RETURN(RecordStream records, open_records(zip, book));
        for (;;) {
            VANTOREL_ASSIGN_OR_RETURN(auto r, records.next());
            if (!r) break;
            if (r->type != kSheetBundle) continue;
            if (r->oversized) return Error("sheet record too large");
            ByteCursor c(r->payload);
            VANTOREL_TRY(c.skip(8));  // visibility and tab id
            VANTOREL_ASSIGN_OR_RETURN(std::string rel_id, wide_string(c, true));
            VANTOREL_ASSIGN_OR_RETURN(std::string name, wide_string(c));
            const Relationship* rel = find_relationship_by_id(rels, rel_id);
            names.push_back(std::move(name));
            parts.push_back(rel != nullptr && !rel->external ? rel->target : std::string());
        }
    }
    auto shared = std::make_shared<XlsbShared>(XlsbShared{std::move(zip), {}, {}});
    if (const Relationship* r = find_relationship(rels, "sharedStrings"); r && !r->external) {
        auto st = read_shared_strings(shared->zip, r->target, shared->strings);
        if (!st.ok()) return std::move(st).error().context(r->target);
    }
    if (const Relationship* r = find_relationship(rels, "styles"); r && !r->external) {
        auto st = read_styles(shared->zip, r->target, shared->dates);
        if (!st.ok()) return std::move(st).error().context(r->target);
    }
    return std::unique_ptr<Workbook>(
        std::make_unique<XlsbWorkbook>(std::move(shared), std::move(names), std::move(parts)));
}

}  // namespace vantorel::extract
