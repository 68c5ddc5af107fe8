#include "diagnostics/redaction.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::diagnostics {

namespace {

constexpr std::string_view kQueryOpen = "q\u00ab";
constexpr std::string_view kQueryClose = "\u00bb";
constexpr std::string_view kQueryRedacted = "q\u00ab[redacted]\u00bb";

bool ascii_letter(unsigned char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool ascii_alnum(unsigned char c) {
    return ascii_letter(c) || ascii_digit(c);
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The character starting at byte i (a character boundary) and its length in bytes.
char32_t char_at(std::string_view s, size_t i, size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    char32_t c = 0;
    len = decode_utf8_at(s, i, c);
    return c;
}

// The character that ends just before byte i (i > 0).
char32_t char_before(std::string_view s, size_t i) {
    size_t j = i - 1;
    if (static_cast<unsigned char>(s[j]) < 0x80) return static_cast<unsigned char>(s[j]);
    while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    size_t len = 0;
    return char_at(s, j, len);
}

bool unicode_alnum(char32_t c) {
    if (c < 0x80) return ascii_alnum(static_cast<unsigned char>(c));
    return ml::text::is_alphanumeric(c);
}

bool path_end_at(std::string_view s, size_t i) {
    size_t len = 0;
    return is_path_end(char_at(s, i, len));
}

// The first byte at or after i where a path ends (or the line's end).
size_t word_end(std::string_view s, size_t i) {
    while (i < s.size()) {
        size_t len = 0;
        if (is_path_end(char_at(s, i, len))) return i;
        i += len;
    }
    return i;
}

std::string_view trim_colons_dots(std::string_view run) {
    while (!run.empty() && (run.back() == ':' || run.back() == '.')) run.remove_suffix(1);
    return run;
}

std::string_view last_component(std::string_view path) {
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// The extension of a component as the replacement names it, or empty when it has none.
std::string_view extension_of(std::string_view component) {
    const size_t dot = component.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view ext = component.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return {};
    for (char c : ext)
        if (!ascii_alnum(static_cast<unsigned char>(c))) return {};
    return ext;
}

// Where a path may start by the looser rule for absolute and home paths: at the line's start
// or after a character that cannot be inside a word, a number, a web address or a path.
bool free_standing(std::string_view s, size_t p) {
    if (p == 0) return true;
    const char32_t c = char_before(s, p);
    if (c < 0x80) {
        const auto b = static_cast<unsigned char>(c);
        return !(ascii_alnum(b) || b == '.' || b == ':' || b == '/' || b == '\\' || b == '-' ||
                 b == '_' || b == '~');
    }
    return !ml::text::is_alphanumeric(c);
}

bool path_starts(std::string_view s, size_t p) {
    const std::string_view rest = s.substr(p);
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '/') {
        if (rest.starts_with("//")) return p == 0 || s[p - 1] != ':';
        if (rest.starts_with("/Users/") || rest.starts_with("/Volumes/") ||
            rest.starts_with("/home/"))
            return true;
        return p + 1 < s.size() && free_standing(s, p) && !path_end_at(s, p + 1);
    }
    if (c == '\\') return rest.starts_with("\\\\");
    if (c == '~') {
        return rest.starts_with("~/") && p + 2 < s.size() && free_standing(s, p) &&
               !path_end_at(s, p + 2);
    }
    if (!ascii_letter(c)) return false;
    if (c == 'f' && rest.starts_with("file://")) return true;
    // A drive letter: "C:/" or "C:\" not inside a word.
    return rest.size() >= 3 && rest[1] == ':' && (rest[2] == '/' || rest[2] == '\\') &&
           (p == 0 || !unicode_alnum(char_before(s, p)));
}

// The end of the path starting at p (trailing ":" and "." not yet removed): its first word,
// or up to four further space-separated words when the first has no extension and one of
// them does.
size_t path_extent(std::string_view s, size_t p) {
    const size_t first = word_end(s, p);
    if (has_extension(s.substr(p, first - p))) return first;
    size_t current = first;
    for (int word = 0; word < 4; ++word) {
        if (current + 1 >= s.size() || s[current] != ' ' || path_end_at(s, current + 1)) break;
        const size_t next = word_end(s, current + 1);
        if (has_extension(s.substr(current + 1, next - current - 1))) return next;
        current = next;
    }
    return first;
}

void append_path_replacement(std::string& out, std::string_view path) {
    const std::string_view ext = extension_of(last_component(path));
    if (ext.empty()) {
        out += "<folder>/<file>";
        return;
    }
    out += "<folder>/<file.";
    for (char c : ext) out += ascii_lower(c);
    out += '>';
}

std::string redact_queries(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    size_t pos = 0;
    while (true) {
        const size_t open = line.find(kQueryOpen, pos);
        if (open == std::string_view::npos) {
            out.append(line.substr(pos));
            return out;
        }
        out.append(line.substr(pos, open - pos));
        out += kQueryRedacted;
        const size_t close = line.find(kQueryClose, open + kQueryOpen.size());
        if (close == std::string_view::npos) return out;
        pos = close + kQueryClose.size();
    }
}

// The paths of the line replaced. Every path starts at "/", "\\" or "~", at the drive letter
// before a ":" or at the "f" of "file://" (four bytes before its ":"), so the text between
// those bytes is copied in one piece.
std::string redact_paths(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t p = 0;
    while (p < s.size()) {
        const size_t special = s.find_first_of("/\\~:", p);
        if (special == std::string_view::npos) {
            out.append(s.substr(p));
            break;
        }
        std::array<size_t, 2> candidates{special, special};
        if (s[special] == ':') {
            candidates = {special >= p + 4 ? special - 4 : special,
                          special >= p + 1 ? special - 1 : special};
        }
        size_t start = std::string_view::npos;
        for (size_t c : candidates) {
            if (c != special || s[special] != ':') {
                if (path_starts(s, c)) {
                    start = c;
                    break;
                }
            }
        }
        if (start == std::string_view::npos) {
            out.append(s.substr(p, special + 1 - p));
            p = special + 1;
            continue;
        }
        out.append(s.substr(p, start - p));
        p = start;
        const std::string_view path = trim_colons_dots(s.substr(p, path_extent(s, p) - p));
        if (char_count(path) > 3) {
            append_path_replacement(out, path);
            p += path.size();
            continue;
        }
        size_t len = 0;
        char_at(s, p, len);
        out.append(s.substr(p, len));
        p += len;
    }
    return out;
}

bool email_local_char(unsigned char c) {
    return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool email_domain_char(unsigned char c) {
    return ascii_alnum(c) || c == '.' || c == '-';
}

// Addresses "local@domain.tld" (a top-level name of two letters or more) become "<email>".
std::string redact_emails(std::string_view s) {
    if (s.find('@') == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t copied = 0;
    for (size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
        if (at < copied) continue;
        size_t begin = at;
        while (begin > copied && email_local_char(static_cast<unsigned char>(s[begin - 1])))
            --begin;
        size_t end = at + 1;
        while (end < s.size() && email_domain_char(static_cast<unsigned char>(s[end]))) ++end;
        std::string_view domain = s.substr(at + 1, end - at - 1);
        while (!domain.empty() && (domain.back() == '.' || domain.back() == '-'))
            domain.remove_suffix(1);
        const size_t dot = domain.rfind('.');
        if (begin == at || dot == std::string_view::npos || dot == 0 || domain.size() - dot - 1 < 2)
            continue;
        bool tld_letters = true;
        for (char c : domain.substr(dot + 1))
            tld_letters = tld_letters && ascii_letter(static_cast<unsigned char>(c));
        if (!tld_letters) continue;
        out.append(s.substr(copied, begin - copied));
        out += "<email>";
        copied = at + 1 + domain.size();
        at = copied - 1;
    }
    out.append(s.substr(copied));
    return out;
}

bool key_char(unsigned char c) {
    return ascii_alnum(c) || c == '_' || c == '-' || c == '.';
}

bool secret_key(std::string_view key) {
    std::string k(key);
    std::transform(k.begin(), k.end(), k.begin(), ascii_lower);
    return k.find("token") != std::string::npos || k.find("secret") != std::string::npos ||
           k.find("password") != std::string::npos || k == "key" || k.ends_with("_key");
}

bool value_end(unsigned char c) {
    return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '&' || c == '"' || c == '\'' ||
           c == ')' || c == ']' || c == '}' || c == '>' || c == '<' || c == '|';
}

// The value starting at v: a quoted text up to its closing quote (the quotes stay), or a bare
// run up to white space or punctuation that ends a value. Returns [begin, end) of the text
// that is replaced; empty when there is no value.
std::pair<size_t, size_t> value_span(std::string_view s, size_t v) {
    if (v >= s.size()) return {v, v};
    const char q = s[v];
    if (q == '"' || q == '\'') {
        size_t e = v + 1;
        while (e < s.size() && !(s[e] == q && s[e - 1] != '\\')) ++e;
        return {v + 1, e};
    }
    size_t e = v;
    while (e < s.size() && !value_end(static_cast<unsigned char>(s[e]))) ++e;
    return {v, e};
}

// Values of keys that hold secrets ("k=v", "k: v", JSON "k":"v") and bearer tokens become
// "<token>".
std::string redact_secrets(std::string_view s) {
    std::string out;
    size_t copied = 0;
    auto replace = [&](std::pair<size_t, size_t> span) {
        if (span.second <= span.first || span.first < copied) return;
        out.append(s.substr(copied, span.first - copied));
        out += "<token>";
        copied = span.second;
    };
    size_t i = 0;
    while (i < s.size()) {
        if (!key_char(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        const size_t begin = i;
        while (i < s.size() && key_char(static_cast<unsigned char>(s[i]))) ++i;
        const std::string_view key = s.substr(begin, i - begin);
        if (i - begin == 6 && (key == "Bearer" || key == "bearer" || key == "BEARER") &&
            i < s.size() && s[i] == ' ') {
            replace(value_span(s, i + 1));
            continue;
        }
        if (i >= s.size() || !secret_key(key)) continue;
        const bool quoted = begin > 0 && s[begin - 1] == '"' && s[i] == '"';
        size_t v = quoted ? i + 1 : i;
        while (quoted && v < s.size() && s[v] == ' ') ++v;
        if (v >= s.size()) continue;
        if (s[v] == '=' && !quoted) {
            replace(value_span(s, v + 1));
        } else if (s[v] == ':' && (quoted || (begin == 0 || s[begin - 1] != ':'))) {
            size_t w = v + 1;
            while (w < s.size() && s[w] == ' ') ++w;
            // "k:v" outside JSON is a scheme, a time or a target, not a key and its value.
            if (quoted || w > v + 1) replace(value_span(s, w));
        }
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

bool word_char(char32_t c) {
    return c == '_' || unicode_alnum(c);
}

// The user's names as whole words become "<user>"; the redaction's own placeholders are left.
std::string redact_names(std::string_view s, const RedactionNames& names) {
    if (names.words.empty()) return std::string(s);
    std::string out;
    size_t copied = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t len = 0;
        const char32_t c = char_at(s, i, len);
        if (!word_char(c)) {
            i += len;
            continue;
        }
        const bool placeholder = i > 0 && (s[i - 1] == '<' || s[i - 1] == '[');
        if (!placeholder && (i == 0 || !word_char(char_before(s, i)))) {
            for (const std::string& w : names.words) {
                if (s.size() - i < w.size()) continue;
                bool same = true;
                for (size_t k = 0; k < w.size() && same; ++k) same = ascii_lower(s[i + k]) == w[k];
                if (!same) continue;
                const size_t end = i + w.size();
                if (end < s.size() && word_char(char_at(s, end, len))) continue;
                out.append(s.substr(copied, i - copied));
                out += "<user>";
                copied = end;
                break;
            }
        }
        // Past the rest of this word.
        while (i < s.size()) {
            const char32_t d = char_at(s, i, len);
            if (!word_char(d)) break;
            i += len;
        }
        i = std::max(i, copied);
    }
    if (copied == 0) return std::string(s);
    out.append(s.substr(copied));
    return out;
}

}  // namespace

RedactionNames RedactionNames::from(std::string_view login, std::string_view real_name) {
    RedactionNames names;
    auto add = [&names](std::string_view word) {
        if (char_count(word) < 3) return;
        std::string w(word);
        std::transform(w.begin(), w.end(), w.begin(), ascii_lower);
        if (std::find(names.words.begin(), names.words.end(), w) == names.words.end())
            names.words.push_back(std::move(w));
    };
    add(login);
    real_name = real_name.substr(0, real_name.find(','));
    size_t i = 0;
    while (i < real_name.size()) {
        size_t len = 0;
        if (!word_char(char_at(real_name, i, len))) {
            i += len;
            continue;
        }
        const size_t begin = i;
        while (i < real_name.size() && word_char(char_at(real_name, i, len))) i += len;
        add(real_name.substr(begin, i - begin));
    }
    // Longer words first, so that a name that begins another is not matched in its place.
    std::stable_sort(
        names.words.begin(), names.words.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return names;
}

const RedactionNames& RedactionNames::of_process() {
    static const RedactionNames names = [] {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::array<char, 16384> buffer{};
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr)
            return RedactionNames{};
        return from(pw.pw_name != nullptr ? pw.pw_name : "",
                    pw.pw_gecos != nullptr ? pw.pw_gecos : "");
    }();
    return names;
}

bool is_path_end(char32_t c) {
    switch (c) {
        case '"':
        case '\'':
        case ')':
        case ',':
        case ';':
        case '<':
        case '>':
        case ']':
        case '|':
        case '}':
            return true;
        default:
            return is_white_space(c);
    }
}

bool has_extension(std::string_view run) {
    return !extension_of(last_component(trim_colons_dots(run))).empty();
}

std::string redact_line(std::string_view line) {
    return redact_line(line, RedactionNames::of_process());
}

std::string redact_line(std::string_view line, const RedactionNames& names) {
    std::string text = redact_queries(line);
    text = redact_secrets(text);
    text = redact_emails(text);
    text = redact_paths(text);
    return redact_names(text, names);
}

}  // namespace vantorel::diagnostics
