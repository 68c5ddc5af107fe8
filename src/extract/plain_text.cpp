#include "extract/plain_text.h"

#include <algorithm>
#include <vector>

#include "extract/extracted_content.h"
#include "extract/input_file.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

constexpr size_t kBlock = 1 << 20;

// Counts line feeds in a byte-oriented or UTF-16 stream, remembering where the 10,000th one
// ends. Offsets are absolute byte offsets in the file.
class LineCounter {
  public:
    explicit LineCounter(TextEncoding enc) : enc_(enc) {}

    void feed(const char* data, size_t n, uint64_t offset) {
        if (enc_ == TextEncoding::Utf8) {
            for (size_t i = 0; i < n; ++i) {
                if (data[i] == '\n') hit(offset + i + 1);
            }
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint64_t at = offset + i;
            if (at < 2) continue;  // the byte-order mark
            if ((at % 2) == 0) {
                pending_ = static_cast<unsigned char>(data[i]);
                continue;
            }
            const auto second = static_cast<unsigned char>(data[i]);
            const bool lf = enc_ == TextEncoding::Utf16Le ? (pending_ == 0x0A && second == 0)
                                                          : (pending_ == 0 && second == 0x0A);
            if (lf) hit(at + 1);
        }
    }

    size_t line_feeds() const { return line_feeds_; }
    // The end of the line feed that ends the last allowed line; valid once it was seen.
    uint64_t limit_end() const { return limit_end_; }
    bool limit_reached() const { return line_feeds_ >= kMaxPlainTextLines; }

  private:
    void hit(uint64_t end) {
        ++line_feeds_;
        if (line_feeds_ == kMaxPlainTextLines) limit_end_ = end;
    }
    TextEncoding enc_;
    unsigned pending_ = 0;
    size_t line_feeds_ = 0;
    uint64_t limit_end_ = 0;
};

std::string join_first_lines(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() > kMaxPlainTextLines) lines.resize(kMaxPlainTextLines);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

}  // namespace

Result<PlainText> read_plain_text_bounded(const std::filesystem::path& path, size_t max_bytes) {
    VANTOREL_ASSIGN_OR_RETURN(InputFile file, InputFile::open(path));

    // Decoding never shrinks byte-oriented text; UTF-16 at most halves it. Joining lines drops
    // at most one "\r" per kept line. So this much raw text is enough for a cut at max_bytes.
    std::string raw;
    std::vector<char> block(kBlock);
    VANTOREL_ASSIGN_OR_RETURN(size_t first, file.read(block.data(), block.size()));
    const TextEncoding enc = bom_encoding(std::string_view(block.data(), first));
    const uint64_t slack = 4 + 2 * kMaxPlainTextLines;
    const uint64_t keep_bound =
        enc == TextEncoding::Utf8 ? max_bytes + slack : 2 * (uint64_t{max_bytes} + slack) + 2;

    // Growing the buffer by doubling would briefly hold two copies of a large text.
    raw.reserve(static_cast<size_t>(std::min<uint64_t>(file.size(), keep_bound)));
    LineCounter lines(enc);
    uint64_t offset = 0;      // bytes read so far
    bool more_lines = false;  // a line starts after the last allowed one
    bool bounded = false;     // bytes were read but not kept
    size_t got = first;
    for (;;) {
        if (got == 0) break;
        const char* data = block.data();
        lines.feed(data, got, offset);
        const uint64_t end = offset + got;
        if (lines.limit_reached() && end > lines.limit_end()) {
            more_lines = true;
            const uint64_t stop = lines.limit_end();
            if (stop > offset && raw.size() < keep_bound) {
                raw.append(data,
                           static_cast<size_t>(std::min(stop - offset, keep_bound - raw.size())));
            }
            bounded = raw.size() < stop;
            offset = end;
            break;
        }
        if (raw.size() < keep_bound) {
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(got, keep_bound - raw.size()));
            raw.append(data, take);
            if (take < got) bounded = true;
        } else {
            bounded = true;
        }
        offset = end;
        VANTOREL_ASSIGN_OR_RETURN(got, file.read(block.data(), block.size()));
    }

    PlainText out;
    const size_t raw_size = raw.size();
    std::string decoded = decode_owned_text(std::move(raw));
    if (more_lines) decoded = join_first_lines(decoded);
    out.produced_bytes = decoded.size();
    if (bounded) {
        // Bytes counted but not kept, at one byte per byte; past the line limit nothing counts.
        const uint64_t counted = more_lines ? lines.limit_end() : std::max(offset, file.size());
        out.produced_bytes += static_cast<size_t>(counted - std::min<uint64_t>(counted, raw_size));
    }
    out.text = std::move(decoded);
    return out;
}

Result<std::string> read_plain_text(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(PlainText t, read_plain_text_bounded(path, MAX_EXTRACTED_TEXT_BYTES));
    return std::move(t.text);
}

}  // namespace vantorel::extract
