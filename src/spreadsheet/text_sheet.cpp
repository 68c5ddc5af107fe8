/*
 * Reads separated text in chunks and builds a sparse grid from it. The read loop finds line ends
 * and feeds the bytes between them to the builder, whose splitter keeps its field and quote state
 * from one chunk to the next. Each line end turns the collected fields into placed cells, and
 * finishing sets the column count from the widest line. A line feed ends the row even inside
 * quotes, because the loop looks for it before the splitter sees the bytes.
 */
#include "spreadsheet/text_sheet.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/file_io.h"
#include "core/utf8.h"

namespace vantorel::spreadsheet {

DelimitedLineSplitter::DelimitedLineSplitter(char separator, size_t max_fields,
                                             size_t max_field_bytes)
    : sep_(separator), max_fields_(max_fields), max_field_bytes_(max_field_bytes) {}

void DelimitedLineSplitter::end_field() {
    // Fields past the limit are dropped but still counted: "a,b,c" with a limit of 2 keeps a and b
    // and reports 3.
    if (fields_.size() < max_fields_) {
        std::string text = utf8_lossy(field_);
        fields_.push_back(std::move(text));
    }
    ++fields_seen_;
    field_.clear();
}

void DelimitedLineSplitter::feed(std::string_view bytes) {
    for (const char c : bytes) {
        // A quote inside quoting is held until the next byte tells its meaning: a second quote
        // makes one literal quote, anything else closes the quoting. So "a""b",c gives a"b and c.
        // The flag is a member because the pair may be split between two calls.
        if (quote_pending_) {
            quote_pending_ = false;
            if (c == '"') {
                if (field_.size() < max_field_bytes_) field_ += '"';
                continue;
            }
            quoted_ = false;  // the single quote closed the quoting; `c` is read outside it
        }
        if (quoted_) {
            if (c == '"') {
                // Bytes over the size limit are dropped while scanning goes on, so later
                // separators are still found.
                quote_pending_ = true;
            } else if (field_.size() < max_field_bytes_) {
                field_ += c;
            }
        } else if (c == '"') {
            // Quoting may open in the middle of a field: ab"c,d"e is the one field abc,de.
            quoted_ = true;
        } else if (c == sep_) {
            end_field();
        } else if (field_.size() < max_field_bytes_) {
            field_ += c;
        }
    }
}

std::vector<std::string> DelimitedLineSplitter::end_line(size_t* field_count) {
    // The last field has no separator after it, so it is closed here. An empty line therefore
    // gives one empty field, and "a," gives two.
    end_field();
    if (field_count != nullptr) *field_count = fields_seen_;
    std::vector<std::string> out = std::move(fields_);
    // A moved-from vector has no specified content, so it is cleared before the next line.
    fields_.clear();
    fields_seen_ = 0;
    quoted_ = false;
    quote_pending_ = false;
    return out;
}

std::vector<std::string> split_delimited_line(std::string_view line, char separator) {
    DelimitedLineSplitter s(separator);
    s.feed(line);
    return s.end_line();
}

bool is_numeric_text(std::string_view text) {
    std::string_view t = text;
    // from_chars takes no "+"; one sign is accepted, before the number, so "+-1" is text.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-') return false;
    }
    if (t.empty() || t.front() == '+') return false;
    // The parenthesised not-a-number form is no number in a cell.
    if (t.find('(') != std::string_view::npos) return false;
    // The conversion must use up the whole text: "12kg" stops after the 2 and is text, and so is "
    // 5", since from_chars skips no blanks.
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Out of range still names a number (1e999 reads as infinity).
    return (ec == std::errc() || ec == std::errc::result_out_of_range) &&
           end == t.data() + t.size();
}

namespace {

// Receives the lines of the file and builds the sparse grid.
class TextGridBuilder {
  public:
    // A UTF-8 character has at most four bytes, so this bound of 131,068 bytes never cuts valid
    // text below the character limit applied later.
    explicit TextGridBuilder(char sep) : splitter_(sep, kMaxGridCols, kMaxCellChars * 4) {}

    void feed(std::string_view bytes) { splitter_.feed(bytes); }

    // Returns false once no further line may be read.
    bool end_line() {
        size_t count = 0;
        std::vector<std::string> fields = splitter_.end_line(&count);
        // Blank lines take a row number too, so the rows after them keep their place.
        const uint32_t row = grid_.total_rows++;
        // Empty and dropped fields count towards the width, so a line of bare separators can widen
        // the grid.
        widest_ = std::max(widest_, count);
        for (size_t col = 0; col < fields.size(); ++col) {
            // Skipping empty fields keeps the grid sparse; going by line and then by column leaves
            // the cells in the order slice_window searches.
            if (fields[col].empty()) continue;
            PlacedCell pc;
            pc.row = row;
            pc.col = static_cast<uint32_t>(col);
            // Cut before the numeric test, so the flag describes the text that is kept.
            cut_cell_text(fields[col]);
            pc.cell.n = is_numeric_text(fields[col]);
            pc.cell.v = std::move(fields[col]);
            grid_.cells.push_back(std::move(pc));
            // Stops within the row; its remaining fields are not kept.
            if (grid_.cells.size() >= kMaxKeptCells) return false;
        }
        return grid_.total_rows < kMaxGridRows;
    }

    // Moves the grid out, so it is called once, after the last line.
    SheetGrid finish(std::string name) {
        grid_.total_cols = clamp_columns(widest_);
        grid_.sheet_names = {std::move(name)};
        return std::move(grid_);
    }

  private:
    DelimitedLineSplitter splitter_;
    SheetGrid grid_;
    size_t widest_ = 0;
};

}  // namespace

Result<SheetGrid> read_text_sheet(const std::filesystem::path& path, char separator) {
    VANTOREL_ASSIGN_OR_RETURN(RegularFile file, open_regular_file(path, FinalLink::Follow));
    TextGridBuilder builder(separator);
    std::string buf(1 << 20, '\0');
    bool line_open = false;  // the current line has bytes (a final line break ends none)
    // A carriage return seen but not yet passed on. It is dropped before a line feed or at the end
    // of the file and fed as text otherwise, even when the next byte comes in another chunk.
    bool cr_pending = false;
    bool more = true;
    while (more) {
        const ssize_t n = ::read(file.fd.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again.
            if (errno == EINTR) continue;
            return make_error("cannot read {}: {}", path.string(),
                              std::error_code(errno, std::generic_category()).message());
        }
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        size_t begin = 0;
        for (size_t i = 0; i < chunk.size() && more; ++i) {
            const char c = chunk[i];
            if (c != '\n' && c != '\r') continue;
            // Bytes before this one, then a carriage return held back from the line until
            // it is known not to end it.
            if (cr_pending && i > begin) {
                builder.feed("\r");
                cr_pending = false;
            }
            if (i > begin) {
                builder.feed(chunk.substr(begin, i - begin));
                line_open = true;
            }
            begin = i + 1;
            if (c == '\r') {
                // Of two returns in a row the first cannot belong to the line break: "a\r\r\n"
                // keeps one and drops the other.
                if (cr_pending) builder.feed("\r");
                cr_pending = true;
                line_open = true;
                continue;
            }
            cr_pending = false;
            line_open = false;
            // False once a row or cell limit is reached, which ends both loops.
            more = builder.end_line();
        }
        if (more && begin < chunk.size()) {
            // Bytes follow the held return, so it was part of the line and goes in ahead of them.
            if (cr_pending) {
                builder.feed("\r");
                cr_pending = false;
            }
            builder.feed(chunk.substr(begin));
            line_open = true;
        }
    }
    // Closes a last line that has no line feed: "a\nb" gives two rows, "a\n" only one.
    if (more && line_open) builder.end_line();
    std::string name = path.filename().string();
    return builder.finish(name.empty() ? "Sheet" : utf8_lossy(name));
}

}  // namespace vantorel::spreadsheet
