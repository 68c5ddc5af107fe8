#include "extract/markup_walk.h"

#include <array>

#include "extract/office.h"
#include "extract/text_codec.h"

namespace vantorel::extract {

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// Decodes the few references that office documents use, each once, left to right; every other
// reference stays as written.
std::string decode_entities(std::string_view s) {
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
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        i = amp;
        bool matched = false;
        for (const auto& [ref, text] : kRefs) {
            if (s.substr(i, ref.size()) == ref) {
                out.append(text);
                i += ref.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            out.push_back('&');
            ++i;
        }
    }
    return out;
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

void MarkupWalk::apply_tag() {
    std::string_view text = trim_white_space(tag_);
    bool closing = !text.empty() && text.front() == '/';
    size_t start = text.find_first_not_of('/');
    if (start == std::string_view::npos) return;  // empty or only slashes
    size_t end = start;
    while (end < text.size()) {
        char32_t cp = 0;
        size_t len = decode_utf8_at(text, end, cp);
        if (cp == U'/' || is_white_space(cp)) break;
        end += len;
    }
    std::string_view name = text.substr(start, end - start);

    if (one_of(name, {"w:p", "a:p", "text:p", "p", "div", "li"})) {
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
            if (!separated_) {
                out_.push_back(' ');
                separated_ = true;
            }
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
    // An unfinished tag is simply dropped: its characters never reached the output.
    std::string decoded = decode_entities(out_);
    return std::string(trim_white_space(decoded));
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
