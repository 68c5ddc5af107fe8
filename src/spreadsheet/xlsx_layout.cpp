/*
 * Follows the chain from a sheet index to a relationship id, from there to a part name, and then
 * scans that part. The sheet is first reduced to the few sections that matter, and the two
 * extractors search this shorter text with the same tag and attribute helpers. Tags, attribute
 * values and ids are views into the text they came from, so each text must stay alive while its
 * views are in use.
 */
#include "spreadsheet/xlsx_layout.h"

#include <algorithm>
#include <charconv>

#include "core/utf8.h"

namespace vantorel::spreadsheet {

namespace {

// The pieces after each occurrence of `marker`, each cut at its first ">" (the tag's text).
template <typename Fn>
void for_each_tag(std::string_view text, std::string_view marker, Fn&& fn) {
    size_t pos = text.find(marker);
    while (pos != std::string_view::npos) {
        const size_t begin = pos + marker.size();
        const size_t next = text.find(marker, begin);
        // The piece ends before the next marker, so a tag that is never closed cannot swallow the
        // one after it. The callback returns false to end the scan early.
        std::string_view piece = text.substr(
            begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
        const size_t close = piece.find('>');
        if (close != std::string_view::npos) piece = piece.substr(0, close);
        if (!fn(piece)) return;
        pos = next;
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// The whole text must be one number. A single plus is removed by hand because from_chars does not
// accept it: "+7" gives 7, while "++7", "-1", "7 " and "4294967296" give none.
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<float> parse_f32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // The test for "(" refuses the "nan(...)" spelling, which from_chars would otherwise take.
    if (s.empty() || s.front() == '+' || s.find('(') != std::string_view::npos) return std::nullopt;
    float v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name) {
    if (name.empty()) return std::nullopt;
    size_t from = 0;
    for (;;) {
        const size_t at = tag.find(name, from);
        if (at == std::string_view::npos) return std::nullopt;
        // A hit that fails a check below is not the end: the search resumes one byte further. For
        // "min" in minx="1" min="2", the first hit is followed by "x" and skipped, and the second
        // gives 2.
        from = at + 1;
        const size_t eq = at + name.size();
        if (at > 0 && !is_space(tag[at - 1])) continue;
        // The length test comes first, so both the "=" and the quote after it can be read within
        // the tag.
        if (eq + 1 >= tag.size() || tag[eq] != '=') continue;
        const char quote = tag[eq + 1];
        if (quote != '"' && quote != '\'') continue;
        const size_t end = tag.find(quote, eq + 2);
        if (end == std::string_view::npos) continue;
        return tag.substr(eq + 2, end - (eq + 2));
    }
}

std::optional<std::pair<uint32_t, uint32_t>> a1_to_rc(std::string_view ref) {
    while (!ref.empty() && is_space(ref.front())) ref.remove_prefix(1);
    while (!ref.empty() && is_space(ref.back())) ref.remove_suffix(1);
    while (!ref.empty() && ref.front() == '$') ref.remove_prefix(1);
    uint64_t col = 0;
    size_t letters = 0;
    while (letters < ref.size()) {
        const char c = ref[letters];
        int digit = 0;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 1;
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 1;
        } else {
            break;
        }
        // Letters are digits of base 26 running from 1 to 26: "AA" is 1 * 26 + 1 = 27, returned as
        // column 26. With the check below after each letter, the 64-bit sum cannot overflow.
        col = col * 26 + static_cast<uint64_t>(digit);
        // A column past 32 bits fails the reference rather than wrapping.
        if (col > UINT32_MAX) return std::nullopt;
        ++letters;
    }
    if (letters == 0) return std::nullopt;
    ref.remove_prefix(letters);
    while (!ref.empty() && ref.front() == '$') ref.remove_prefix(1);
    auto row = parse_u32(ref);
    if (!row || *row == 0 || col == 0) return std::nullopt;
    // Rows and columns are counted from 1 in the text and from 0 here; zero was refused above, so
    // neither subtraction wraps.
    return std::pair<uint32_t, uint32_t>{*row - 1, static_cast<uint32_t>(col - 1)};
}

std::vector<Merge> extract_merges(std::string_view xml) {
    std::vector<Merge> out;
    for_each_tag(xml, "<mergeCell ", [&](std::string_view tag) {
        auto ref = attr_value(tag, "ref");
        if (ref) {
            const size_t colon = ref->find(':');
            // A reference without a colon is not a range and is skipped, as is one with an
            // unreadable corner.
            if (colon != std::string_view::npos) {
                auto a = a1_to_rc(ref->substr(0, colon));
                auto b = a1_to_rc(ref->substr(colon + 1));
                if (a && b) {
                    Merge m;
                    // The corners may come in either order: "C5:A2" gives r 1, c 0, rs 4 and cs 3.
                    m.r = std::min(a->first, b->first);
                    m.c = std::min(a->second, b->second);
                    m.rs = std::max(a->first, b->first) - m.r + 1;
                    m.cs = std::max(a->second, b->second) - m.c + 1;
                    out.push_back(m);
                }
            }
        }
        // Checked after each tag, so the scan stops as soon as the list is full; skipped
        // references do not count.
        return out.size() < kMaxMerges;
    });
    return out;
}

std::vector<float> extract_col_widths(std::string_view xml, uint32_t columns) {
    const size_t open = xml.find("<cols>");
    if (open == std::string_view::npos) return {};
    std::string_view section = xml.substr(open);
    const size_t close = section.find("</cols>");
    if (close != std::string_view::npos) section = section.substr(0, close);
    // Columns that no element covers keep the width 0. If no width is set at all, the result is
    // empty instead of a row of zeros.
    std::vector<float> widths(columns, 0.0f);
    bool any = false;
    for_each_tag(section, "<col ", [&](std::string_view tag) {
        auto min_text = attr_value(tag, "min");
        auto max_text = attr_value(tag, "max");
        auto width_text = attr_value(tag, "width");
        if (!min_text || !max_text || !width_text) return true;
        auto lo = parse_u32(*min_text);
        auto hi = parse_u32(*max_text);
        auto width = parse_f32(*width_text);
        if (!lo || !hi || !width || *lo > *hi) return true;
        // Only the grid's columns are walked, whatever range the element claims.
        const uint32_t first = std::max<uint32_t>(*lo, 1);
        const uint32_t last = std::min<uint32_t>(*hi, columns);
        // With 5 columns, an element from 2 to 16384 fills indexes 1 to 4. Starting at 1 or later
        // keeps k - 1 from wrapping when the element says 0, and a later element overwrites an
        // earlier one.
        for (uint32_t k = first; k <= last; ++k) {
            widths[k - 1] = *width;
            any = true;
        }
        return true;
    });
    if (!any) return {};
    return widths;
}

std::optional<std::string> read_zip_string(const extract::ZipArchive& archive,
                                           std::string_view name) {
    auto entry = archive.open_entry(name);
    if (!entry.ok()) return std::nullopt;
    auto bytes = extract::read_zip_entry_bounded(*entry, kMaxLayoutPartBytes);
    if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(bytes).value();
}

namespace {

// The parts of a sheet's XML that the layout reads: the "<cols>" section and every
// "<mergeCell " tag, read from the entry in pieces so that the cell data between them is
// neither kept nor searched as one text. None when the entry is missing, unreadable, larger
// than kMaxLayoutPartBytes, or the kept text is not valid UTF-8.
std::optional<std::string> read_layout_sections(const extract::ZipArchive& archive,
                                                std::string_view name) {
    static constexpr std::string_view kColsOpen = "<cols>", kColsClose = "</cols>",
                                      kMergeOpen = "<mergeCell ";
    auto entry = archive.open_entry(name);
    if (!entry.ok()) return std::nullopt;
    // The state and the unread tail in `pending` outlive each read, so a section or a marker may
    // span several pieces.
    enum class In { Nothing, Cols, Merge } in = In::Nothing;
    std::string kept, pending;
    std::vector<char> piece(1 << 16);
    uint64_t total = 0;
    for (;;) {
        auto got = entry->read(piece.data(), piece.size());
        if (!got.ok()) return std::nullopt;
        total += *got;
        // The limit applies to all bytes read, not just those kept, and is checked before the
        // piece is used.
        if (total > kMaxLayoutPartBytes) return std::nullopt;
        const bool last = *got == 0;
        pending.append(piece.data(), *got);
        size_t pos = 0;
        for (;;) {
            const std::string_view rest = std::string_view(pending).substr(pos);
            if (in == In::Nothing) {
                const size_t cols = rest.find(kColsOpen), merge = rest.find(kMergeOpen);
                if (cols == std::string_view::npos && merge == std::string_view::npos) {
                    // Keeps the bytes a marker cut by the piece's end may start with.
                    pos += rest.size() - std::min(rest.size(), kMergeOpen.size() - 1);
                    break;
                }
                in = cols < merge ? In::Cols : In::Merge;
                // A marker that was not found has the position npos, the largest size_t, so the
                // other one wins. The position stays on the marker itself, because the extractors
                // search the kept text for it again.
                pos += std::min(cols, merge);
                continue;
            }
            const std::string_view close = in == In::Cols ? kColsClose : std::string_view(">");
            const size_t end = rest.find(close);
            if (end == std::string_view::npos) {
                // Holds back what may be the start of a split end marker: up to 6 bytes for
                // "</cols>", none for ">". A piece ending in "</co" is thus completed by a next
                // one starting with "ls>".
                const size_t keep = rest.size() - std::min(rest.size(), close.size() - 1);
                kept.append(rest.substr(0, keep));
                pos += keep;
                break;
            }
            kept.append(rest.substr(0, end + close.size()));
            kept += '\n';
            pos += end + close.size();
            in = In::Nothing;
        }
        pending.erase(0, pos);
        if (last) break;
    }
    // Checked on the joined text, since a piece may end in the middle of a multi-byte character.
    if (!is_valid_utf8(kept)) return std::nullopt;
    return kept;
}

}  // namespace

std::optional<SheetLayout> parse_xlsx_layout(const std::filesystem::path& path,
                                             uint64_t sheet_index, uint32_t columns) {
    auto archive = extract::ZipArchive::open(path);
    if (!archive.ok()) return std::nullopt;
    auto workbook = read_zip_string(*archive, "xl/workbook.xml");
    if (!workbook) return std::nullopt;
    std::vector<std::string_view> ids;
    for_each_tag(*workbook, "<sheet ", [&](std::string_view tag) {
        auto id = attr_value(tag, "r:id");
        // The lookup of "id" cannot match inside "r:id", as the colon before it is not white
        // space, so this finds only an attribute without the prefix.
        if (!id) id = attr_value(tag, "id");
        if (id) ids.push_back(*id);
        return true;
    });
    if (sheet_index >= ids.size()) return std::nullopt;
    const std::string_view id = ids[sheet_index];
    auto rels = read_zip_string(*archive, "xl/_rels/workbook.xml.rels");
    if (!rels) return std::nullopt;
    std::optional<std::string_view> target;
    bool matched = false;
    // The marker has no blank at its end, so it also hits the enclosing "<Relationships" tag,
    // which is passed over when it carries no Id. The first entry with the wanted id decides, even
    // if it lacks a Target.
    for_each_tag(*rels, "<Relationship", [&](std::string_view tag) {
        auto rel_id = attr_value(tag, "Id");
        if (!rel_id || *rel_id != id) return true;
        matched = true;
        target = attr_value(tag, "Target");
        return false;
    });
    if (!matched || !target) return std::nullopt;
    // A relative target is resolved against "xl/": "worksheets/sheet1.xml" becomes
    // "xl/worksheets/sheet1.xml". An absolute one only loses its leading slash.
    const std::string part =
        target->starts_with('/') ? std::string(target->substr(1)) : "xl/" + std::string(*target);
    auto sheet = read_layout_sections(*archive, part);
    if (!sheet) return std::nullopt;
    // A sheet with neither merges nor widths still yields a layout, with both lists empty.
    SheetLayout layout;
    layout.merges = extract_merges(*sheet);
    layout.col_widths = extract_col_widths(*sheet, columns);
    return layout;
}

}  // namespace vantorel::spreadsheet
