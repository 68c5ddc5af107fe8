/*
 * Small building blocks for workbook readers: bounded text collection, parsing of row numbers and
 * cell references, placement of cells that carry no reference, and decoding of packed numbers and
 * error codes. `CellCursor` is the stateful part for positions: `begin_row` sets the row and
 * `place_cell` then moves along it, following explicit references where they exist. Positions are
 * 0-based throughout, although the text they are parsed from is 1-based.
 */
#include "extract/workbook_parts.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace vantorel::extract {

void append_bounded(std::string& out, std::string_view more) {
    if (out.size() >= kMaxCellTextBytes) return;
    // With room for 4 bytes and "abc" plus a two-byte character, byte 4 is a continuation byte, so
    // the cut moves back to 3 and just "abc" is added.
    size_t room = kMaxCellTextBytes - out.size();
    if (more.size() <= room) {
        out.append(more);
        return;
    }
    // Cut at a character boundary so the text stays valid UTF-8.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(more[cut]) & 0xC0) == 0x80) --cut;
    out.append(more.substr(0, cut));
}

Status SharedStrings::add(std::string text) {
    // Counts the string object as well as its bytes, so a flood of empty strings also reaches the
    // limit. The sum is raised before the test and stays raised on failure, so later calls fail
    // too.
    memory_ += sizeof(std::string) + text.size();
    if (memory_ > kMaxSharedStringMemory) {
        return make_error("shared strings take more than {} bytes", kMaxSharedStringMemory);
    }
    strings_.push_back(std::move(text));
    return {};
}

std::optional<uint32_t> parse_row_number(std::string_view text) {
    // Parsed in 64 bits so that a value too large for a row is seen and rejected instead of
    // wrapping. Empty text, signs, trailing characters and row 0 give none.
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v == 0 ||
        v > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(v - 1);
}

std::optional<CellRef> parse_cell_ref(std::string_view text) {
    size_t i = 0;
    uint32_t col = 0;
    // Up to four letters are read so that a fourth one can be noticed and refused. Columns count
    // in base 26 without a zero: "AB12" gives 1 * 26 + 2 = 28, hence column 27 and row 11. At
    // least one letter is required, so `col - 1` cannot wrap.
    while (i < text.size() && i < 4) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
        ++i;
    }
    if (i == 0 || i > 3) return std::nullopt;
    auto row = parse_row_number(text.substr(i));
    if (!row) return std::nullopt;
    return CellRef{*row, col - 1};
}

Status CellCursor::begin_row(std::optional<uint32_t> row) {
    // A stated row is taken as it is, even if it goes backwards. Without one, the first row is 0
    // and later ones follow their predecessor.
    if (row) {
        row_ = *row;
    } else if (started_) {
        if (row_ == std::numeric_limits<uint32_t>::max()) return Error("row number overflows");
        ++row_;
    } else {
        row_ = 0;
    }
    started_ = true;
    next_col_ = 0;
    col_overflow_ = false;
    return {};
}

Result<CellRef> CellCursor::place_cell(std::optional<CellRef> ref) {
    CellRef at;
    if (ref) {
        at = *ref;
        // A cell outside any row element (or ahead of it) moves the row along.
        row_ = at.row;
        started_ = true;
    } else {
        if (col_overflow_) return Error("column number overflows");
        at = CellRef{row_, next_col_};
    }
    // The last possible column is still valid for this cell. The error is put off until a cell
    // without a reference needs the column after it; a new row or a reference clears the flag.
    if (at.col == std::numeric_limits<uint32_t>::max()) {
        col_overflow_ = true;
    } else {
        next_col_ = at.col + 1;
        col_overflow_ = false;
    }
    return at;
}

CellValue rk_value(uint32_t rk) {
    bool scaled = (rk & 1) != 0;
    bool integer = (rk & 2) != 0;
    if (integer) {
        // Shifting as a signed number keeps negatives negative. 49383 has both flag bits set and
        // holds 12345, which becomes 123.45.
        auto v = static_cast<int64_t>(static_cast<int32_t>(rk) >> 2);
        if (!scaled) return CellValue(v);
        return CellValue(static_cast<double>(v) / 100.0);
    }
    // The upper 30 bits are the top of a double whose other bits are zero: 0x3FF00000 is 1.0, and
    // 0x3FF00001 is 0.01.
    uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return CellValue(scaled ? v / 100.0 : v);
}

CellValue number_value(const CellValue& number, bool date_style) {
    if (!date_style) return number;
    if (auto* i = std::get_if<int64_t>(&number)) return DateTimeSerial{static_cast<double>(*i)};
    if (auto* d = std::get_if<double>(&number)) return DateTimeSerial{*d};
    return number;
}

std::optional<CellErrorKind> cell_error_from_code(uint8_t code) {
    // The codes do not follow the order of the enum (0x00 is Null, while Div0 comes first there),
    // so a cast would not do.
    switch (code) {
        case 0x00:
            return CellErrorKind::Null;
        case 0x07:
            return CellErrorKind::Div0;
        case 0x0F:
            return CellErrorKind::Value;
        case 0x17:
            return CellErrorKind::Ref;
        case 0x1D:
            return CellErrorKind::Name;
        case 0x24:
            return CellErrorKind::Num;
        case 0x2A:
            return CellErrorKind::NA;
        case 0x2B:
            return CellErrorKind::GettingData;
        default:
            return std::nullopt;
    }
}

}  // namespace vantorel::extract
