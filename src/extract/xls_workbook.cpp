// Legacy XLS (BIFF8) reader: the "Workbook" stream of a compound file, a run of records
// (16-bit type, 16-bit size). The globals part gives the sheet list, the shared strings and the
// cell formats; each sheet's cells follow from the offset its sheet record names. The stream is
// held in memory (bounded) and sheets are read from it record by record.

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "extract/byte_cursor.h"
#include "extract/compound_file.h"
#include "extract/number_format.h"
#include "extract/text_codec.h"
#include "extract/workbook_formats.h"
#include "extract/workbook_parts.h"

namespace vantorel::extract {

namespace {

// The largest Workbook stream read; larger files are refused rather than loaded.
constexpr uint64_t kMaxWorkbookStreamBytes = 512ull << 20;

enum : uint16_t {
    kFormula = 0x0006,
    kEof = 0x000A,
    kFilePass = 0x002F,
    kContinue = 0x003C,
    kBoundSheet = 0x0085,
    kMulRk = 0x00BD,
    kXf = 0x00E0,
    kSst = 0x00FC,
    kLabelSst = 0x00FD,
    kNumber = 0x0203,
    kLabel = 0x0204,
    kBoolErr = 0x0205,
    kString = 0x0207,
    kRk = 0x027E,
    kFormat = 0x041E,
    kBof = 0x0809,
    kRString = 0x00D6,
};

struct BiffRecord {
    uint16_t type = 0;
    std::string_view payload;
    size_t next = 0;  // offset of the record after this one
};

// The record at `offset`; none at the end of the stream.
Result<std::optional<BiffRecord>> record_at(std::string_view stream, size_t offset) {
    if (offset >= stream.size()) return std::optional<BiffRecord>();
    ByteCursor c(stream.substr(offset));
    VANTOREL_ASSIGN_OR_RETURN(uint16_t type, c.u16());
    VANTOREL_ASSIGN_OR_RETURN(uint16_t size, c.u16());
    VANTOREL_ASSIGN_OR_RETURN(std::string_view payload, c.bytes(size));
    return std::optional<BiffRecord>(BiffRecord{type, payload, offset + 4 + size});
}

// Characters of a BIFF8 string: one byte each (the low byte of a UTF-16 unit, so Latin-1) or
// two bytes each (UTF-16LE).
void append_chars(std::string_view raw, bool wide, std::string& out) {
    if (wide) {
        out += utf16le_lossy(raw);
    } else {
        for (char c : raw) append_utf8(out, static_cast<unsigned char>(c));
    }
}

// A string whose character data may go on in the following CONTINUE records: each piece after
// a break begins with its own one-byte width flag.
class ContinuedReader {
  public:
    explicit ContinuedReader(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

    bool at_end() {
        skip_empty();
        return piece_ >= pieces_.size();
    }

    Result<std::string_view> raw(size_t n) {
        // Only used for fields that never straddle a piece in well-formed files; a straddling
        // field is joined anyway so that a damaged file still decodes deterministically.
        skip_empty();
        if (piece_ < pieces_.size() && pieces_[piece_].size() - pos_ >= n) {
            std::string_view out = pieces_[piece_].substr(pos_, n);
            pos_ += n;
            return out;
        }
        joined_.clear();
        while (joined_.size() < n) {
            skip_empty();
            if (piece_ >= pieces_.size()) return Error("string record cut short");
            size_t take = std::min(n - joined_.size(), pieces_[piece_].size() - pos_);
            joined_.append(pieces_[piece_].substr(pos_, take));
            pos_ += take;
        }
        return std::string_view(joined_);
    }

    Status skip(uint64_t n) {
        while (n > 0) {
            skip_empty();
            if (piece_ >= pieces_.size()) return Error("string record cut short");
            uint64_t take = std::min<uint64_t>(n, pieces_[piece_].size() - pos_);
            pos_ += take;
            n -= take;
        }
        return {};
    }

    // An XLUnicodeRichExtendedString.
    Result<std::string> unicode_string() {
        VANTOREL_ASSIGN_OR_RETURN(std::string_view head, raw(3));
        uint16_t chars = static_cast<uint16_t>(static_cast<uint8_t>(head[0]) |
                                               (static_cast<uint8_t>(head[1]) << 8));
        uint8_t flags = static_cast<uint8_t>(head[2]);
        bool wide = (flags & 0x01) != 0;
        uint16_t runs = 0;
        uint32_t ext = 0;
        if (flags & 0x08) {
            VANTOREL_ASSIGN_OR_RETURN(std::string_view r, raw(2));
            runs = static_cast<uint16_t>(static_cast<uint8_t>(r[0]) |
                                         (static_cast<uint8_t>(r[1]) << 8));
        }
        if (flags & 0x04) {
            VANTOREL_ASSIGN_OR_RETURN(std::string_view e, raw(4));
            std::memcpy(&ext, e.data(), 4);
        }
        std::string out;
        size_t left = chars;
        while (left > 0) {
            if (piece_ < pieces_.size() && pos_ >= pieces_[piece_].size()) {
                // Character data resumes in a CONTINUE record behind a fresh width flag.
                ++piece_;
                pos_ = 0;
                if (piece_ >= pieces_.size() || pieces_[piece_].empty()) {
                    return Error("string record cut short");
                }
                wide = (static_cast<uint8_t>(pieces_[piece_][0]) & 0x01) != 0;
                pos_ = 1;
                continue;
            }
            if (piece_ >= pieces_.size()) return Error("string record cut short");
            size_t width = wide ? 2 : 1;
            size_t fit = (pieces_[piece_].size() - pos_) / width;
            if (fit == 0) return Error("string character cut between records");
            size_t take = std::min(left, fit);
            append_chars(pieces_[piece_].substr(pos_, take * width), wide, out);
            pos_ += take * width;
            left -= take;
        }
        VANTOREL_TRY(skip(uint64_t{runs} * 4 + ext));
        std::string bounded;
        append_bounded(bounded, out);
        return bounded;
    }

  private:
    void skip_empty() {
        while (piece_ < pieces_.size() && pos_ >= pieces_[piece_].size()) {
            ++piece_;
            pos_ = 0;
        }
    }

    std::vector<std::string_view> pieces_;
    size_t piece_ = 0;
    size_t pos_ = 0;
    std::string joined_;
};

// A string inside one record: 16-bit count (8-bit for the short form), width flag, characters.
Result<std::string> record_string(ByteCursor& c, bool short_count) {
    uint16_t chars = 0;
    if (short_count) {
        VANTOREL_ASSIGN_OR_RETURN(uint8_t n, c.u8());
        chars = n;
    } else {
        VANTOREL_ASSIGN_OR_RETURN(chars, c.u16());
    }
    VANTOREL_ASSIGN_OR_RETURN(uint8_t flags, c.u8());
    bool wide = (flags & 0x01) != 0;
    size_t bytes = size_t{chars} * (wide ? 2 : 1);
    if (flags & 0x08) VANTOREL_TRY(c.skip(2));  // run count of a rich string
    if (flags & 0x04) VANTOREL_TRY(c.skip(4));  // phonetic block size
    // A string cut by the record end keeps the characters that are there.
    bytes = std::min(bytes, c.remaining() - (c.remaining() % (wide ? 2 : 1)));
    VANTOREL_ASSIGN_OR_RETURN(std::string_view raw, c.bytes(bytes));
    std::string out;
    append_chars(raw, wide, out);
    return out;
}

struct XlsShared {
    std::string stream;
    SharedStrings strings;
    DateStyles dates;
};

struct SheetInfo {
    std::string name;
    uint32_t offset = 0;
};

class XlsSheetReader : public SheetCellReader {
  public:
    XlsSheetReader(std::shared_ptr<const XlsShared> shared, size_t offset)
        : shared_(std::move(shared)), offset_(offset) {}

    Result<std::optional<SheetCell>> next() override {
        while (!done_) {
            if (!queue_.empty()) {
                SheetCell out = std::move(queue_.back());
                queue_.pop_back();
                return std::optional<SheetCell>(std::move(out));
            }
            auto rec = record_at(shared_->stream, offset_);
            if (!rec.ok()) return finish(std::move(rec).error());
            if (!*rec) break;
            BiffRecord r = **rec;
            offset_ = r.next;
            if (r.type == kBof) {
                if (++depth_ > 16) return finish(Error("substreams nested too deeply"));
                continue;
            }
            if (r.type == kEof) {
                if (--depth_ <= 0) break;
                continue;
            }
            if (depth_ != 1) continue;  // cells of an embedded chart
            auto cell = decode(r);
            if (!cell.ok()) return finish(std::move(cell).error());
            if (*cell) return cell;
        }
        done_ = true;
        return std::optional<SheetCell>();
    }

  private:
    Result<std::optional<SheetCell>> finish(Error e) {
        done_ = true;
        return e;
    }

    bool date_style(uint16_t xf) const { return shared_->dates.is_date(xf); }

    Result<std::optional<SheetCell>> decode(const BiffRecord& r) {
        auto none = std::optional<SheetCell>();
        switch (r.type) {
            case kNumber:
            case kRk:
            case kLabelSst:
            case kLabel:
            case kRString:
            case kBoolErr:
            case kFormula:
            case kMulRk:
                break;
            default:
                return none;
        }
        ByteCursor c(r.payload);
        VANTOREL_ASSIGN_OR_RETURN(uint16_t row, c.u16());
        VANTOREL_ASSIGN_OR_RETURN(uint16_t col, c.u16());
        if (r.type == kMulRk) return mul_rk(c, row, col);
        VANTOREL_ASSIGN_OR_RETURN(uint16_t xf, c.u16());
        CellValue value;
        switch (r.type) {
            case kNumber: {
                VANTOREL_ASSIGN_OR_RETURN(double d, c.f64());
                value = number_value(CellValue(d), date_style(xf));
                break;
            }
            case kRk: {
                VANTOREL_ASSIGN_OR_RETURN(uint32_t rk, c.u32());
                value = number_value(rk_value(rk), date_style(xf));
                break;
            }
            case kLabelSst: {
                VANTOREL_ASSIGN_OR_RETURN(uint32_t index, c.u32());
                const std::string* s = shared_->strings.get(index);
                if (s == nullptr) return make_error("shared string index {} out of range", index);
                value = *s;
                break;
            }
            case kLabel:
            case kRString: {
                VANTOREL_ASSIGN_OR_RETURN(std::string s, record_string(c, false));
                value = std::move(s);
                break;
            }
            case kBoolErr: {
                VANTOREL_ASSIGN_OR_RETURN(uint8_t v, c.u8());
                VANTOREL_ASSIGN_OR_RETURN(uint8_t is_error, c.u8());
                if (is_error == 0) {
                    value = v != 0;
                } else {
                    auto kind = cell_error_from_code(v);
                    if (!kind) return make_error("unknown cell error code {:#04x}", v);
                    value = *kind;
                }
                break;
            }
            case kFormula: {
                VANTOREL_ASSIGN_OR_RETURN(std::string_view result, c.bytes(8));
                auto b = [&](size_t i) { return static_cast<uint8_t>(result[i]); };
                if (b(6) != 0xFF || b(7) != 0xFF) {
                    double d = 0;
                    std::memcpy(&d, result.data(), 8);
                    value = number_value(CellValue(d), date_style(xf));
                } else if (b(0) == 0) {
                    VANTOREL_ASSIGN_OR_RETURN(value, formula_string());
                } else if (b(0) == 1) {
                    value = b(2) != 0;
                } else if (b(0) == 2) {
                    auto kind = cell_error_from_code(b(2));
                    if (!kind) return make_error("unknown cell error code {:#04x}", b(2));
                    value = *kind;
                } else {
                    value = std::string();  // the formula yields the empty text
                }
                break;
            }
            default:
                break;
        }
        return std::optional<SheetCell>(SheetCell{row, col, std::move(value)});
    }

    // The text result of a formula sits in the STRING record that follows it.
    Result<CellValue> formula_string() {
        auto rec = record_at(shared_->stream, offset_);
        if (!rec.ok()) return std::move(rec).error();
        if (!*rec || (*rec)->type != kString) return CellValue(std::string());
        offset_ = (*rec)->next;
        ByteCursor s((*rec)->payload);
        VANTOREL_ASSIGN_OR_RETURN(std::string text, record_string(s, false));
        return CellValue(std::move(text));
    }

    // MULRK: a run of RK cells in one row, (xf, rk) pairs, then the last column.
    Result<std::optional<SheetCell>> mul_rk(ByteCursor& c, uint16_t row, uint16_t first) {
        if (c.remaining() < 2 || (c.remaining() - 2) % 6 != 0) {
            return Error("malformed MULRK record");
        }
        size_t n = (c.remaining() - 2) / 6;
        if (n == 0) return std::optional<SheetCell>();
        std::vector<SheetCell> cells;
        for (size_t i = 0; i < n; ++i) {
            VANTOREL_ASSIGN_OR_RETURN(uint16_t xf, c.u16());
            VANTOREL_ASSIGN_OR_RETURN(uint32_t rk, c.u32());
            uint32_t col = first + static_cast<uint32_t>(i);
            cells.push_back(SheetCell{row, col, number_value(rk_value(rk), date_style(xf))});
        }
        // Hand out the first now and queue the rest one at a time.
        for (size_t i = cells.size(); i-- > 1;) queue_.push_back(std::move(cells[i]));
        return std::optional<SheetCell>(std::move(cells[0]));
    }

    std::shared_ptr<const XlsShared> shared_;
    size_t offset_;
    int depth_ = 0;
    bool done_ = false;
    std::vector<SheetCell> queue_;  // rest of a MULRK run, last cell first
};

class XlsWorkbook : public Workbook {
  public:
    XlsWorkbook(std::shared_ptr<XlsShared> shared, std::vector<SheetInfo> sheets)
        : shared_(std::move(shared)), sheets_(std::move(sheets)) {
        for (const auto& s : sheets_) names_.push_back(s.name);
    }

    WorkbookFormat format() const override { return WorkbookFormat::Xls; }
    const std::vector<std::string>& sheet_names() const override { return names_; }

    Result<std::unique_ptr<SheetCellReader>> open_sheet(size_t index) override {
        if (index >= sheets_.size()) return make_error("no sheet {}", index);
        size_t offset = sheets_[index].offset;
        auto bof = record_at(shared_->stream, offset);
        if (!bof.ok() || !*bof || (*bof)->type != kBof) {
            return make_error("sheet '{}' does not start with a BOF record", names_[index]);
        }
        return std::unique_ptr<SheetCellReader>(std::make_unique<XlsSheetReader>(shared_, offset));
    }

  private:
    std::shared_ptr<const XlsShared> shared_;
    std::vector<SheetInfo> sheets_;
    std::vector<std::string> names_;
};

// Reads the globals substream: sheets, shared strings, formats and cell formats.
Status read_globals(XlsShared& book, std::vector<SheetInfo>& sheets) {
    std::string_view stream = book.stream;
    VANTOREL_ASSIGN_OR_RETURN(auto first, record_at(stream, 0));
    if (!first || first->type != kBof || first->payload.size() < 2) {
        return Error("not a BIFF8 workbook (no BOF record)");
    }
    uint16_t version = static_cast<uint16_t>(static_cast<uint8_t>(first->payload[0]) |
                                             (static_cast<uint8_t>(first->payload[1]) << 8));
    if (version != 0x0600) return make_error("unsupported BIFF version {:#06x}", version);
    size_t offset = first->next;
    for (;;) {
        VANTOREL_ASSIGN_OR_RETURN(auto rec, record_at(stream, offset));
        if (!rec || rec->type == kEof) return {};
        offset = rec->next;
        ByteCursor c(rec->payload);
        switch (rec->type) {
            case kFilePass:
                return Error("workbook is encrypted");
            case kBoundSheet: {
                VANTOREL_ASSIGN_OR_RETURN(uint32_t pos, c.u32());
                VANTOREL_TRY(c.skip(2));  // visibility and sheet type
                VANTOREL_ASSIGN_OR_RETURN(std::string name, record_string(c, true));
                sheets.push_back({std::move(name), pos});
                break;
            }
            case kFormat: {
                VANTOREL_ASSIGN_OR_RETURN(uint16_t id, c.u16());
                VANTOREL_ASSIGN_OR_RETURN(std::string code, record_string(c, false));
                book.dates.add_format(id, code);
                break;
            }
            case kXf: {
                VANTOREL_TRY(c.skip(2));  // font
                VANTOREL_ASSIGN_OR_RETURN(uint16_t format, c.u16());
                book.dates.add_cell_format(format);
                break;
            }
            case kSst: {
                std::vector<std::string_view> pieces{
                    rec->payload.substr(std::min<size_t>(8, rec->payload.size()))};
                if (rec->payload.size() < 8) return Error("SST record too short");
                uint32_t unique = 0;
                std::memcpy(&unique, rec->payload.data() + 4, 4);
                for (;;) {
                    VANTOREL_ASSIGN_OR_RETURN(auto more, record_at(stream, offset));
                    if (!more || more->type != kContinue) break;
                    pieces.push_back(more->payload);
                    offset = more->next;
                }
                ContinuedReader strings(std::move(pieces));
                // The declared count is only an upper bound: the strings present are read.
                for (uint32_t i = 0; i < unique && !strings.at_end(); ++i) {
                    VANTOREL_ASSIGN_OR_RETURN(std::string s, strings.unicode_string());
                    VANTOREL_TRY(book.strings.add(std::move(s)));
                }
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

Result<std::unique_ptr<Workbook>> open_xls_workbook(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(UniqueFd fd, ZipArchive::open_file(path));
    VANTOREL_ASSIGN_OR_RETURN(CompoundFile cfb, CompoundFile::from_file(std::move(fd)));
    auto entry = cfb.find("Workbook");
    if (!entry || entry->is_storage) {
        if (cfb.find("Book")) return Error("BIFF5 workbooks are not supported");
        return Error("no Workbook stream");
    }
    if (entry->size > kMaxWorkbookStreamBytes) {
        return make_error("Workbook stream of {} bytes is larger than {}", entry->size,
                          kMaxWorkbookStreamBytes);
    }
    auto shared = std::make_shared<XlsShared>();
    VANTOREL_TRY(cfb.read_into(*entry, kMaxWorkbookStreamBytes, shared->stream));
    std::vector<SheetInfo> sheets;
    VANTOREL_TRY(read_globals(*shared, sheets));
    return std::unique_ptr<Workbook>(
        std::make_unique<XlsWorkbook>(std::move(shared), std::move(sheets)));
}

}  // namespace vantorel::extract
