/*
 * Finds the text of a binary Word document by following offsets from the header stream to the
 * table stream and back, then filters it character by character. `extract_doc` checks the header
 * and cuts the piece table out of the table stream, `parse_piece_table` turns it into byte runs,
 * and `decode_pieces` decodes those runs in order through one `WordText`, whose field and table
 * state carries over from piece to piece. The result passes through `clean_up` last. Content
 * problems found along the way become placeholder records that carry a reason, while errors from
 * opening or reading the file are returned as errors.
 */
#include "extract/word97.h"

#include <algorithm>

#include "extract/legacy.h"
#include "extract/office.h"
#include "extract/ole2_common.h"
#include "extract/plain_text.h"
#include "extract/text_codec.h"

namespace vantorel::extract::ole2 {

namespace {

constexpr std::string_view kDocFormat = "doc";
// This is the largest byte length that still gives 1,000,000 pieces: (12000015 - 4) / 12 rounds
// down to 1,000,000, and one byte more would give 1,000,001.
constexpr uint32_t kMaxPieceTableBytes = 12000015;  // 1,000,000 pieces
// Must stay even, so that a full chunk of UTF-16 ends between two code units. Decoding in chunks
// also lets the output cap stop the work early in a long run.
constexpr size_t kDecodeChunk = 1 << 16;

// Little-endian read without a bounds check: the caller must know that `at + 1` is inside `b`.
// Going through uint8_t keeps bytes above 0x7F from being sign-extended into the high half.
uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
}
uint32_t word_u32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}

// The text without White_Space characters at its end.
std::string_view trim_end(std::string_view line) {
    // UTF-8 is decoded forwards, so instead of stepping back from the end this remembers where the
    // last non-white character stopped. A line of white space alone leaves `keep` at 0 and comes
    // out empty.
    size_t keep = 0;
    for (size_t i = 0; i < line.size();) {
        char32_t c;
        size_t len = decode_utf8_at(line, i, c);
        i += len;
        if (!is_white_space(c)) keep = i;
    }
    return line.substr(0, keep);
}

// Lines without trailing whitespace, no two empty lines in a row, no whitespace at either end.
std::string clean_up(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool last_empty = false;
    size_t start = 0;
    // `<=` lets the text after the last newline be handled even when it is empty. For "a \n\n\nb"
    // the lines are "a", "", a skipped "" and "b", which gives "a\n\nb" once the final trim has
    // removed the newline added after "b".
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = trim_end(text.substr(start, nl - start));
        start = nl + 1;
        if (line.empty() && last_empty) continue;
        last_empty = line.empty();
        out.append(line);
        out += '\n';
    }
    return std::string(trim_white_space(out));
}

// Feeds decoded UTF-8 to the text builder; false once it asks to stop.
bool feed(WordText& builder, std::string& out, std::string_view utf8) {
    for (size_t i = 0; i < utf8.size();) {
        char32_t c;
        i += decode_utf8_at(utf8, i, c);
        if (!builder.push(out, c)) return false;
    }
    return true;
}

}  // namespace

Result<std::vector<Piece>> parse_piece_table(std::string_view clx) {
    size_t cursor = 0;
    // Property entries may come before the piece table, so entries are stepped over until one of
    // kind 0x02 is found. A skip that lands past the end is caught by the check at the top of the
    // next round.
    for (;;) {
        if (cursor >= clx.size()) return Error("CLX has no piece table");
        const size_t left = clx.size() - cursor;
        const uint8_t kind = static_cast<uint8_t>(clx[cursor]);
        if (kind == 0x01) {  // property modifiers: skipped
            if (left < 3) return Error("truncated CLX");
            cursor += 3 + static_cast<size_t>(u16(clx, cursor + 1));
            continue;
        }
        if (kind != 0x02) return Error("unexpected CLX entry");
        if (left < 5) return Error("truncated CLX");
        const uint32_t lcb = word_u32(clx, cursor + 1);
        // `left` is at least 5 here, so the subtraction cannot wrap. Comparing this way round also
        // avoids adding to a length taken from the file.
        if (lcb > left - 5) return Error("piece table runs past the table stream");
        if (lcb < 16) return Error("piece table too short");
        if (lcb > kMaxPieceTableBytes) return Error("piece table implausibly large");
        const std::string_view plc = clx.substr(cursor + 5, lcb);
        // The table holds n + 1 positions of 4 bytes followed by n descriptors of 8 bytes, 12n + 4
        // bytes in all. A length of 28 gives n = 2, with positions at 0, 4 and 8 and descriptors
        // at 12 and 20.
        const size_t n = (lcb - 4) / 12;
        std::vector<Piece> pieces;
        pieces.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const size_t descriptor = (n + 1) * 4 + i * 8;
            if ((i + 2) * 4 > plc.size() || descriptor + 8 > plc.size())
                return Error("truncated piece table");
            Piece p;
            p.first = word_u32(plc, i * 4);
            p.end = word_u32(plc, (i + 1) * 4);
            const uint32_t fc = word_u32(plc, descriptor + 2);
            // The low 30 bits are the offset and bit 30 marks one-byte characters; the offset of
            // such a piece is still doubled here and is halved in `decode_pieces`.
            p.fc = fc & 0x3FFFFFFF;
            p.compressed = (fc & 0x40000000) != 0;
            // Empty and reversed ranges are dropped, and `decode_pieces` relies on this when it
            // subtracts `first` from `end` unsigned. If no piece is left, the result is an empty
            // list, not an error.
            if (p.first < p.end) pieces.push_back(p);
        }
        return pieces;
    }
}

bool WordText::push(std::string& out, char32_t c) {
    // Checked before the character is looked at, so the last one accepted may carry the output a
    // few bytes past the cap.
    if (out.size() >= kMaxOutputBytes) return false;
    switch (c) {
        // 0x13 opens a field, 0x14 ends its instruction and starts its result, and 0x15 closes it.
        // The sequence 0x13 "PAGE" 0x14 "7" 0x15 therefore leaves just "7".
        case 0x13:
            if (fields_.size() < kMaxFieldDepth) {
                fields_.push_back(true);
                ++in_instruction_;
            }
            return true;
        case 0x14:
            if (!fields_.empty() && fields_.back()) {
                fields_.back() = false;
                --in_instruction_;
            }
            return true;
        case 0x15:
            if (!fields_.empty()) {
                // A field closed without a separator is still in its instruction, so the counter
                // has to drop here too or all later text would be suppressed.
                if (fields_.back()) --in_instruction_;
                fields_.pop_back();
            }
            return true;
        default:
            break;
    }
    // A counter rather than the innermost flag decides: the result of a field nested in another
    // field's instruction is dropped as well.
    if (in_instruction_ > 0) return true;
    switch (c) {
        case 0x07:  // cell mark; a second one in a row ends the table row
            // For "A", mark, "B", mark, mark the output grows to "A\tB\t"; the last mark then
            // replaces the trailing tab with a newline, giving "A\tB\n".
            if (row_end_) {
                if (!out.empty() && out.back() == '\t') out.pop_back();
                out += '\n';
            } else {
                out += '\t';
            }
            row_end_ = !row_end_;
            return true;
        case 0x09:
            out += '\t';
            break;
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x0E:
            out += '\n';
            break;
        case 0x1E:
            out += '-';
            break;
        default:
            // Returning before `row_end_` is cleared lets a dropped control code stand between two
            // cell marks without hiding the end of the row.
            if (c < 0x20) return true;  // other control codes; the row state stays
            append_utf8(out, c);
            break;
    }
    row_end_ = false;
    return true;
}

std::string decode_pieces(std::string_view doc, const std::vector<Piece>& pieces) {
    std::string out;
    WordText builder;
    // In a sound file every stored character belongs to one piece. Pieces that claim the same
    // bytes over and over would otherwise make the work grow with pieces x stream size
    // without adding text (control codes are dropped), so the bytes read over all pieces are
    // bounded by twice the stream.
    uint64_t read_budget = 2 * static_cast<uint64_t>(doc.size());
    for (const Piece& p : pieces) {
        const uint64_t chars = p.end - p.first;
        // Compressed pieces store twice their byte offset: a stored 2048 means byte 1024, while
        // for a UTF-16 piece it means byte 2048.
        const uint64_t offset = p.compressed ? p.fc / 2 : p.fc;
        if (offset >= doc.size() || read_budget == 0) continue;
        // `chars` is 64 bits wide, so doubling it cannot overflow. A piece that runs past the
        // stream is shortened to what is there.
        uint64_t bytes = std::min<uint64_t>(p.compressed ? chars : 2 * chars, doc.size() - offset);
        if (!p.compressed) bytes &= ~uint64_t{1};
        bytes = std::min(bytes, read_budget);
        read_budget -= bytes;
        std::string_view run = doc.substr(offset, bytes);
        while (!run.empty()) {
            size_t take = std::min(run.size(), kDecodeChunk);
            std::string decoded;
            if (p.compressed) {
                decoded = windows1252_to_utf8(run.substr(0, take));
            } else {
                // Keep a surrogate pair together across chunk ends.
                const uint16_t last = take >= 2 ? u16(run, take - 2) : 0;
                // The held-back high surrogate opens the next chunk. This applies to full chunks
                // only, so `take` is still 65534 and the loop advances.
                if (take < run.size() && last >= 0xD800 && last < 0xDC00) take -= 2;
                decoded = utf16le_lossy(run.substr(0, take));
            }
            if (!feed(builder, out, decoded)) return clean_up(out);
            run.remove_prefix(take);
        }
    }
    return clean_up(out);
}

Result<ExtractedContent> extract_doc(const std::filesystem::path& path,
                                     const ExtractOptions& options) {
    VANTOREL_ASSIGN_OR_RETURN(std::optional<CompoundFile> file, open(path));
    if (!file) {
        // The extension said doc but the container did not, so the content decides: a ZIP goes to
        // the docx reader, RTF is read as plain text, and the rest gets a placeholder.
        switch (disguise(path)) {
            case Container::Zip:
                return extract_disguised_ooxml(path, kDocFormat, "docx", extract_docx, options);
            case Container::Rtf: {
                VANTOREL_ASSIGN_OR_RETURN(std::string text, read_plain_text(path));
                return stamped(ExtractedContent{std::move(text), std::nullopt}, kDocFormat, "rtf");
            }
            case Container::Other:
                break;
        }
        return placeholder(path, kDocFormat, kNotCompound);
    }
    const std::optional<std::string> doc = read_stream(*file, "/WordDocument");
    if (!doc) return placeholder(path, kDocFormat, "no WordDocument stream");
    const std::string_view fib = *doc;
    // The size checks grow step by step, each one covering just the reads that follow it. A short
    // file can thus still be reported as an older version or as password-protected before the full
    // header length is required.
    if (fib.size() < 2) return placeholder(path, kDocFormat, "empty WordDocument stream");
    const uint16_t ident = u16(fib, 0);
    if (ident == 0xA5DB || ident == 0xA5DC)
        return placeholder(path, kDocFormat, "Word 6/95 document");
    if (ident != 0xA5EC) return placeholder(path, kDocFormat, "no Word 97 signature");
    if (fib.size() < 4) return placeholder(path, kDocFormat, "truncated FIB");
    if (u16(fib, 2) < 0x00C1) return placeholder(path, kDocFormat, "Word 6/95 document");
    if (fib.size() < 12) return placeholder(path, kDocFormat, "truncated FIB");
    const uint8_t flags = static_cast<uint8_t>(fib[11]);
    if (flags & 0x01) return placeholder(path, kDocFormat, "password-protected document");
    // 0x1AA is the end of the last header field read below, the four bytes at 0x1A6.
    if (fib.size() < 0x1AA) return placeholder(path, kDocFormat, "truncated FIB");

    const uint32_t fc_clx = word_u32(fib, 0x1A2);
    const uint32_t lcb_clx = word_u32(fib, 0x1A6);
    const bool one_table = (flags & 0x02) != 0;
    std::optional<std::string> table = read_stream(*file, one_table ? "/1Table" : "/0Table");
    // When the stream named by the flag is absent, the other one is tried before giving up.
    if (!table) table = read_stream(*file, one_table ? "/0Table" : "/1Table");
    if (!table) return placeholder(path, kDocFormat, "no table stream");
    // Without this check `substr` would throw for an offset past the end. An offset equal to the
    // size passes and yields an empty view, which the parser reports as having no piece table.
    if (fc_clx > table->size())
        return placeholder(path, kDocFormat, "piece table offset outside the table stream");
    const std::string_view clx = std::string_view(*table).substr(
        fc_clx, std::min<uint64_t>(lcb_clx, table->size() - fc_clx));
    auto pieces = parse_piece_table(clx);
    if (!pieces.ok()) return placeholder(path, kDocFormat, pieces.error().message());
    VANTOREL_TRY(options.check());

    ExtractedContent content;
    content.text = decode_pieces(*doc, *pieces);
    // Counted before the file name is put in for empty text, so the name does not add to
    // `word_count`.
    const size_t words = count_words(content.text);
    if (content.text.empty()) content.text = name_text(path);
    Json meta = Json::object();
    meta["type"] = "doc";
    meta["word_count"] = words;
    meta["extractor_version"] = kExtractorVersion;
    content.metadata = sorted_keys(std::move(meta));
    return content;
}

}  // namespace vantorel::extract::ole2
