#include "extract/markup_walk.h"

#include <array>
#include <cstring>

#include "extract/office.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Elements that sit inside a word: runs and spans (a formatting change, a revision or a link
// can start in the middle of a word) and the empty markers placed between characters
// (bookmarks, proofing and comment ranges, page-break hints). Their tags join the text on
// both sides; every other tag is a word boundary.
bool inline_element(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        // Word processing
        "w:r", "w:t", "w:rPr", "w:proofErr", "w:bookmarkStart", "w:bookmarkEnd", "w:hyperlink",
        "w:ins", "w:moveTo", "w:smartTag", "w:smartTagPr", "w:fldSimple", "w:softHyphen",
        "w:lastRenderedPageBreak", "w:permStart", "w:permEnd", "w:commentRangeStart",
        "w:commentRangeEnd", "w:moveFromRangeStart", "w:moveFromRangeEnd", "w:moveToRangeStart",
        "w:moveToRangeEnd",
        // Drawing text (presentations)
        "a:r", "a:t", "a:rPr", "a:fld",
        // OpenDocument
        "text:span", "text:a", "text:bookmark", "text:bookmark-start", "text:bookmark-end",
        "text:soft-page-break", "text:s", "text:change-start", "text:change-end",
        "text:reference-mark", "text:reference-mark-start", "text:reference-mark-end",
        // HTML
        "span", "a", "b", "i", "u", "em", "strong", "small", "sub", "sup", "mark", "abbr", "code",
        "font"};
    for (std::string_view n : kNames)
        if (n == name) return true;
    return false;
}

// Run properties hold only formatting; every element inside them is inline.
bool run_properties(std::string_view name) {
    return name == "w:rPr" || name == "a:rPr" || name == "w:smartTagPr";
}

// Elements that never occur inside run properties: meeting one ends any that were left open
// by malformed markup.
bool outside_run_properties(std::string_view name) {
    return one_of(name, {"w:r", "w:t", "a:r", "a:t", "w:p", "a:p", "text:p", "text:h", "w:tc",
                         "a:tc", "w:tr", "a:tr", "table:table-cell", "table:table-row"});
}

// The count of a "text:s" element (its "text:c" attribute; 1 when absent or unreadable),
// bounded so that no element yields more spaces than the bytes of its own tag.
size_t space_count(std::string_view tag) {
    constexpr size_t kMaxSpaces = 16;
    const size_t at = tag.find("text:c=");
    if (at == std::string_view::npos || at + 8 >= tag.size()) return 1;
    const char quote = tag[at + 7];
    if (quote != '"' && quote != '\'') return 1;
    size_t n = 0;
    size_t i = at + 8;
    for (; i < tag.size() && tag[i] >= '0' && tag[i] <= '9'; ++i) {
        n = std::min(kMaxSpaces, n * 10 + static_cast<size_t>(tag[i] - '0'));
    }
    if (i == at + 8 || i >= tag.size() || tag[i] != quote) return 1;
    return n;
}

// Decodes the few references that office documents use, each once, left to right; every other
// reference stays as written. In place: every reference is longer than the text it stands for.
void decode_entities(std::string& s) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kRefs{{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&apos;", "'"},
        {"&#8217;", "'"},
        {"&#8220;", "\xE2\x80\x9C"},
        {"&#8221;", "\xE2\x80\x9D"},
    }};
    const std::string_view in = s;
    size_t write = in.find('&');
    if (write == std::string_view::npos) return;
    size_t read = write;
    while (read < in.size()) {
        const size_t amp = in.find('&', read);
        const size_t plain_end = amp == std::string_view::npos ? in.size() : amp;
        if (plain_end > read) {
            std::memmove(s.data() + write, in.data() + read, plain_end - read);
            write += plain_end - read;
            read = plain_end;
        }
        if (read == in.size()) break;
        std::string_view replacement = "&";
        size_t consumed = 1;
        for (const auto& [ref, text] : kRefs) {
            if (in.substr(read, ref.size()) == ref) {
                replacement = text;
                consumed = ref.size();
                break;
            }
        }
        std::memcpy(s.data() + write, replacement.data(), replacement.size());
        write += replacement.size();
        read += consumed;
    }
    s.resize(write);
}

// Removes White_Space from both ends, in place.
void trim_in_place(std::string& s) {
    const std::string_view kept = trim_white_space(s);
    if (kept.empty()) {
        s.clear();
        return;
    }
    const auto start = static_cast<size_t>(kept.data() - s.data());
    s.resize(start + kept.size());
    s.erase(0, start);
}

}  // namespace

void MarkupWalk::trim_trailing_spaces() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
}

void MarkupWalk::line_break() {
    trim_trailing_spaces();
    separated_ = true;
    if (out_.empty()) return;
    if (out_.back() != '\n') out_.push_back('\n');
}

void MarkupWalk::blank_line() {
    trim_trailing_spaces();
    separated_ = true;
    if (out_.empty()) return;
    while (out_.size() < 2 || out_.compare(out_.size() - 2, 2, "\n\n") != 0) out_.push_back('\n');
}

void MarkupWalk::text_char(std::string_view bytes, bool white) {
    if (white) {
        if (!separated_) {
            out_.push_back(' ');
            separated_ = true;
        }
        return;
    }
    out_.append(bytes);
    separated_ = false;
}

void MarkupWalk::word_boundary() {
    if (!separated_) {
        out_.push_back(' ');
        separated_ = true;
    }
}

void MarkupWalk::apply_tag() {
    std::string_view text = trim_white_space(tag_);
    bool closing = !text.empty() && text.front() == '/';
    size_t start = text.find_first_not_of('/');
    if (start == std::string_view::npos) {  // empty or only slashes
        word_boundary();
        return;
    }
    size_t end = start;
    while (end < text.size()) {
        char32_t cp = 0;
        size_t len = decode_utf8_at(text, end, cp);
        if (cp == U'/' || is_white_space(cp)) break;
        end += len;
    }
    std::string_view name = text.substr(start, end - start);

    if (run_properties(name)) {
        if (closing) {
            if (run_properties_depth_ > 0) --run_properties_depth_;
        } else if (text.back() != '/') {
            ++run_properties_depth_;
        }
        return;
    }
    if (run_properties_depth_ > 0 && outside_run_properties(name)) run_properties_depth_ = 0;
    if (run_properties_depth_ > 0) return;
    if (!inline_element(name)) word_boundary();

    if (name == "text:s") {
        // Spaces kept as written, but none at the start of a line.
        if (!closing && !out_.empty() && out_.back() != '\n') {
            out_.append(space_count(text), ' ');
            separated_ = true;
        }
    } else if (one_of(name, {"w:p", "a:p", "text:p", "p", "div", "li"})) {
        if (closing && cell_depth_ == 0) line_break();
    } else if (one_of(name, {"h1", "h2", "h3", "h4", "h5", "h6", "text:h"})) {
        if (closing) {
            line_break();
        } else {
            blank_line();
        }
    } else if (one_of(name, {"w:tr", "a:tr", "table:table-row", "tr"})) {
        if (closing) line_break();
    } else if (one_of(name, {"w:br", "text:line-break", "br"})) {
        if (!closing) line_break();
    } else if (one_of(name, {"w:tab", "text:tab"})) {
        if (!closing) text_char({}, true);
    } else if (one_of(name, {"w:tc", "a:tc", "table:table-cell", "td", "th"})) {
        if (!closing) {
            ++cell_depth_;
        } else if (cell_depth_ > 0) {
            --cell_depth_;
        }
    } else if (name == "w:pStyle") {
        if (text.find("Heading") != std::string_view::npos ||
            text.find("Title") != std::string_view::npos ||
            text.find("berschrift") != std::string_view::npos)
            blank_line();
    }
}

void MarkupWalk::markup(std::string_view xml) {
    size_t i = 0;
    while (i < xml.size()) {
        char c = xml[i];
        if (c == '<') {
            // Whether the tag separates words is known once its name is read.
            tag_.clear();
            in_tag_ = true;
            ++i;
            continue;
        }
        if (in_tag_) {
            if (c == '>') {
                in_tag_ = false;
                apply_tag();
            } else {
                tag_.push_back(c);
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t len = decode_utf8_at(xml, i, cp);
        std::string_view bytes = xml.substr(i, len);
        i += len;
        if (cp == kReplacementChar && bytes != "\xEF\xBF\xBD") {
            text_char("\xEF\xBF\xBD", false);  // an invalid sequence in the input
        } else {
            text_char(bytes, is_white_space(cp));
        }
    }
}

void MarkupWalk::character_data(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t len = decode_utf8_at(text, i, cp);
        text_char(text.substr(i, len), is_white_space(cp));
        i += len;
    }
}

std::string MarkupWalk::finish() && {
    // An unfinished tag is simply dropped: its characters never reached the output. The output
    // is decoded and trimmed where it stands, so a large text is never held twice.
    decode_entities(out_);
    trim_in_place(out_);
    return std::move(out_);
}

std::string extract_text_from_xml(std::string_view xml) {
    MarkupWalk walk;
    walk.markup(xml);
    return std::move(walk).finish();
}

std::optional<std::string> extract_xml_tag_value(std::string_view xml, std::string_view name) {
    std::string open = "<" + std::string(name);
    size_t at = xml.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string close = "</" + std::string(name) + ">";
    size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_white_space(xml.substr(gt + 1, end - gt - 1)));
}

}  // namespace vantorel::extract
