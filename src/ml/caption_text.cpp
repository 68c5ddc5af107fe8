/*
 * Cleans caption text one code point at a time. Words are split at Unicode white space, those on a
 * short artefact list are dropped, and the rest is rejoined, trimmed and capitalised.
 * finish_caption drives that chain and returns the cleaned caption, or an error that quotes it
 * through quoted_debug. No state is kept between calls.
 */
#include "ml/caption_text.h"

#include <fmt/format.h>

#include <array>

#include "core/text_case.h"
#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

namespace {

constexpr std::array<std::string_view, 6> kArtifacts = {"araf",   "arafe",   "arafed",
                                                        "araffe", "araffed", "araffes"};

bool is_artifact(std::string_view word) {
    // The key holds the word's letters alone, so case, digits and punctuation do not hide a match:
    // "Arafed," becomes "arafed". A word without letters leaves the key empty, which matches
    // nothing.
    std::string key;
    for (char32_t c : code_points(word)) {
        if (!text::is_alphabetic(c)) continue;
        for (char32_t l : lower_mapping(c)) append_utf8(key, l);
    }
    for (std::string_view a : kArtifacts) {
        if (key == a) return true;
    }
    return false;
}

}  // namespace

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    const auto first = decode_utf8(s, 0);
    std::string out;
    // One character may become several: "ßa" gives "SSa". The remainder is copied from first.len,
    // a byte count, so a multi-byte first character is not cut.
    for (char32_t u : upper_mapping(first.cp)) append_utf8(out, u);
    out.append(s.substr(first.len));
    return out;
}

// Calls fn(word) for each run of non-white-space characters, in order.
template <typename F>
void for_each_word(std::string_view s, F&& fn) {
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && text::is_whitespace(decode_utf8(s, i).cp))
            i += decode_utf8(s, i).len;
        const size_t start = i;
        while (i < s.size() && !text::is_whitespace(decode_utf8(s, i).cp))
            i += decode_utf8(s, i).len;
        // Trailing white space moves i to the end with no word after it; stopping here keeps fn
        // from getting an empty word.
        if (i == start) break;
        fn(s.substr(start, i - start));
    }
}

std::string scrub_blip_artifacts(std::string_view s) {
    std::string joined;
    for_each_word(s, [&](std::string_view word) {
        if (is_artifact(word)) return;
        if (!joined.empty()) joined.push_back(' ');
        joined.append(word);
    });
    return upper_first(joined);
}

bool holds_blip_artifact(std::string_view s) {
    bool found = false;
    for_each_word(s, [&](std::string_view word) { found = found || is_artifact(word); });
    return found;
}

std::string quoted_debug(std::string_view s) {
    std::string out = "\"";
    for (char32_t c : code_points(s)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
                } else {
                    append_utf8(out, c);
                }
        }
    }
    out += "\"";
    return out;
}

Result<std::string> finish_caption(std::string_view raw) {
    std::string s = scrub_blip_artifacts(raw);
    // Trim white space at both ends, then every trailing '.', ',' and line feed.
    const std::vector<char32_t> cps = code_points(s);
    size_t b = 0, e = cps.size();
    while (b < e && text::is_whitespace(cps[b])) ++b;
    while (e > b && text::is_whitespace(cps[e - 1])) --e;
    while (e > b && (cps[e - 1] == '.' || cps[e - 1] == ',' || cps[e - 1] == '\n')) --e;
    std::string caption;
    bool alnum = false;
    for (size_t i = b; i < e; ++i) {
        append_utf8(caption, cps[i]);
        alnum = alnum || text::is_alphanumeric(cps[i]);
    }
    const size_t count = e - b;
    if (count <= 2 || !alnum) {
        return make_error("moondream produced junk caption ({} chars, alnum={}): {}", count, alnum,
                          quoted_debug(caption));
    }
    return upper_first(caption);
}

}  // namespace vantorel::ml
