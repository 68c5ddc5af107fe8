#include "search/tokenize.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "core/text_case.h"
#include "core/utf8.h"
#include "ml/tokenizer/unicode_text.h"
#include "search/token_hash.h"

namespace vantorel::search {

namespace text = ml::text;

namespace {

// Character facts the tokenisers ask, in one byte.
enum Class : uint16_t {
    kAlnum = 1,            // Alphabetic or a numeric category
    kUpper = 2,            // the Uppercase property
    kLower = 4,            // the Lowercase property
    kAsciiDigit = 8,       // 0 to 9
    kSpace = 16,           // the White_Space property
    kLetter = 32,          // Alphabetic
    kJoinSep = 64,         // one of the separators `tokenize` joins at: - . _ /
    kWord = 128,           // alphanumeric or "_": a character of a `tokenize` word
    kChangesLower = 256,   // a non-ASCII character that lower-casing changes
    kLowersToAscii = 512,  // a non-ASCII character whose lower-case form holds an ASCII byte
};
using Classes = uint16_t;

constexpr std::array<Classes, 128> make_ascii_classes() {
    std::array<Classes, 128> t{};
    for (int c = 0; c < 128; ++c) {
        Classes f = 0;
        if (c >= '0' && c <= '9') f |= kAlnum | kAsciiDigit;
        if (c >= 'a' && c <= 'z') f |= kAlnum | kLower | kLetter;
        if (c >= 'A' && c <= 'Z') f |= kAlnum | kUpper | kLetter;
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) f |= kSpace;
        if (c == '-' || c == '.' || c == '_' || c == '/') f |= kJoinSep;
        if ((f & kAlnum) || c == '_') f |= kWord;
        t[static_cast<size_t>(c)] = f;
    }
    return t;
}
constexpr std::array<Classes, 128> kAscii = make_ascii_classes();

Classes classify_with_icu(char32_t cp) {
    Classes cls = 0;
    if (text::is_alphanumeric(cp)) {
        cls |= kAlnum | kWord;
        if (text::is_alphabetic(cp)) cls |= kLetter;
        if (text::is_uppercase(cp)) cls |= kUpper;
        if (text::is_lowercase(cp)) cls |= kLower;
    } else if (text::is_whitespace(cp)) {
        cls |= kSpace;
    }
    if (cp >= 0x80) {
        const std::u32string lower = lower_mapping(cp);
        if (lower != std::u32string(1, cp)) cls |= kChangesLower;
        if (std::any_of(lower.begin(), lower.end(), [](char32_t c) { return c < 0x80; }))
            cls |= kLowersToAscii;
    }
    return cls;
}

// The classes of every character of the Basic Multilingual Plane, asked of ICU once (a few
// milliseconds on first use); the rarer characters above it are asked each time.
const std::array<Classes, 0x10000>& bmp_classes() {
    static const std::unique_ptr<std::array<Classes, 0x10000>> table = [] {
        auto t = std::make_unique<std::array<Classes, 0x10000>>();
        for (char32_t c = 0; c < 0x10000; ++c) {
            (*t)[c] = c < 0x80 ? kAscii[c] : classify_with_icu(c);
        }
        return t;
    }();
    return *table;
}

// One character of a text: its code point, byte length and classes.
struct Char {
    char32_t cp;
    size_t len;
    Classes cls;
};

// A character of two or more bytes. Ill-formed sequences (overlong forms, surrogates, stray
// bytes) are one byte of U+FFFD, which belongs to no class.
[[gnu::noinline]] Char multibyte_char_at(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xC2 && b < 0xE0 && i + 2 <= s.size()) {
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        if ((b1 & 0xC0) == 0x80) {
            const char32_t cp = (char32_t{b} & 0x1F) << 6 | (b1 & 0x3F);
            return {cp, 2, bmp_classes()[cp]};
        }
    } else if (b >= 0xE0 && b < 0xF0 && i + 3 <= s.size()) {
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        const auto b2 = static_cast<unsigned char>(s[i + 2]);
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
            const char32_t cp =
                (char32_t{b} & 0x0F) << 12 | char32_t{b1 & 0x3Fu} << 6 | (b2 & 0x3F);
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, bmp_classes()[cp]};
        }
    } else if (b >= 0xF0) {
        const Utf8Char d = decode_utf8(s, i);
        if (d.len == 4 && d.cp >= 0x10000 && d.cp <= 0x10FFFF)
            return {d.cp, 4, classify_with_icu(d.cp)};
    }
    return {0xFFFD, 1, 0};
}

inline Char char_at(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1, kAscii[b]};
    return multibyte_char_at(s, i);
}

// Lower-cases into `out`. Unless `full` (the text holds a character outside ASCII that
// lower-casing changes), mapping A to Z is the whole work.
inline void append_lowered(std::string& out, std::string_view original, bool full) {
    if (full) {
        append_lower(out, original);
        return;
    }
    const size_t base = out.size();
    out.resize(base + original.size());
    char* w = out.data() + base;
    for (const char c : original) *w++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The tokens of one `tokenize` call, back to back in one buffer, with a hash index over them
// that is brought up to date only when a "no equal token yet" question is asked: plain words
// (the bulk of any text) never need it.
class TokenStore {
  public:
    // Empties the store for the next text; a store that one very large text grew is given
    // back to its small size, so a thread does not keep that memory or clear it every call.
    void clear() {
        constexpr size_t kKeepBytes = size_t{1} << 20;
        if (bytes_.capacity() > kKeepBytes) {
            *this = TokenStore();
            return;
        }
        bytes_.clear();
        ends_.clear();
        hashes_.clear();
        if (slots_.size() > 4096) {
            slots_.assign(64, 0u);
        } else if (indexed_ > 0) {
            std::fill(slots_.begin(), slots_.end(), 0u);
        }
        indexed_ = 0;
        distinct_ = 0;
        filter_.fill(0);
    }

    std::string& bytes() { return bytes_; }

    // Makes bytes()[start, end) the next token.
    std::string_view commit(size_t start) {
        ends_.push_back(bytes_.size());
        const std::string_view t = std::string_view(bytes_).substr(start);
        const size_t bit = filter_bit(t);
        filter_[bit / 64] |= uint64_t{1} << (bit % 64);
        return t;
    }

    // Drops a candidate written at bytes()[start, end) that did not become a token.
    void discard(size_t start) { bytes_.resize(start); }

    // True when a committed token equals `t`.
    bool contains(std::string_view t) {
        const size_t bit = filter_bit(t);
        if (!(filter_[bit / 64] & (uint64_t{1} << (bit % 64)))) return false;
        index_all();
        return find_slot(t, token_hash(t)).second;
    }

  private:
    // A filter over every committed token by length and first and last byte: most questions
    // are answered "no" by it without indexing the tokens at all.
    static size_t filter_bit(std::string_view t) {
        const uint64_t sig = (uint64_t{t.size()} << 16) |
                             (uint64_t{static_cast<unsigned char>(t.front())} << 8) |
                             static_cast<unsigned char>(t.back());
        return static_cast<size_t>((sig * 0x9E3779B97F4A7C15ull) >> 52);  // 4096 bits
    }

    std::string_view token(size_t i) const {
        const size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(start, ends_[i] - start);
    }

    // The slot holding a token equal to `t` (true), or the empty slot where it would go.
    std::pair<size_t, bool> find_slot(std::string_view t, size_t h) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const uint32_t slot = slots_[i];
            if (slot == 0) return {i, false};
            if (hashes_[slot - 1] == h && token(slot - 1) == t) return {i, true};
        }
    }

    // Indexes the tokens committed since the last question; repeats of a token (a text's
    // common words) stay out, so probe chains stay short.
    void index_all() {
        if (slots_.empty()) slots_.assign(64, 0u);
        while (indexed_ < ends_.size()) {
            const std::string_view t = token(indexed_);
            const size_t h = token_hash(t);
            hashes_.push_back(h);
            const auto [slot, present] = find_slot(t, h);
            if (!present) {
                slots_[slot] = static_cast<uint32_t>(indexed_ + 1);
                if (++distinct_ * 2 > slots_.size())
                    grow_token_slots(slots_, [this](uint32_t slot) { return hashes_[slot - 1]; });
            }
            ++indexed_;
        }
    }

    std::string bytes_;
    std::vector<size_t> ends_;     // end offset in bytes_ of each committed token
    std::vector<size_t> hashes_;   // hash of each indexed token
    std::vector<uint32_t> slots_;  // open addressing: token index + 1, 0 for empty
    size_t indexed_ = 0;           // tokens [0, indexed_) have been indexed
    size_t distinct_ = 0;          // distinct tokens among them, each in one slot
    std::array<uint64_t, 64> filter_{};
};

// Each thread keeps one store for its calls; a sink that tokenises again from inside a call
// gets a store of its own.
class StoreLease {
  public:
    StoreLease() {
        if (busy_) {
            own_.emplace();
            store_ = &*own_;
        } else {
            busy_ = true;
            store_ = &shared_;
            store_->clear();
        }
    }
    ~StoreLease() {
        if (store_ == &shared_) busy_ = false;
    }
    StoreLease(const StoreLease&) = delete;
    StoreLease& operator=(const StoreLease&) = delete;

    TokenStore& operator*() { return *store_; }

  private:
    static thread_local TokenStore shared_;
    static thread_local bool busy_;
    std::optional<TokenStore> own_;
    TokenStore* store_;
};
thread_local TokenStore StoreLease::shared_;
thread_local bool StoreLease::busy_ = false;

constexpr std::u32string_view kTokenizeSeparators = U"-._/";
constexpr std::u32string_view kFilenameSeparators = U"-.";

struct Span {
    size_t begin;
    size_t end;
};

}  // namespace

size_t tokenize_each(std::string_view s, TokenSink sink) {
    StoreLease lease;
    TokenStore& store = *lease;
    std::string& bytes = store.bytes();

    auto emit_lowered = [&](std::string_view original, bool full) {
        const size_t start = bytes.size();
        append_lowered(bytes, original, full);
        sink(store.commit(start));
    };

    // Whitespace-separated pieces that could have a joined form (an ASCII digit and a
    // separator inside), handled after every word.
    std::vector<Span> joinable;
    size_t piece_begin = 0;
    Classes piece_classes = 0;
    bool in_piece = false;
    size_t pieces = 0;  // whitespace-separated words begun so far

    bool in_word = false;
    size_t word_begin = 0;
    size_t part_begin = 0;
    bool prev_lower = false;
    bool single_part = true;  // no "_" and no case step so far: the word is its only part
    bool word_full = false;   // the word needs full lower-casing

    auto end_part = [&](size_t end) {
        if (end - part_begin >= 2) emit_lowered(s.substr(part_begin, end - part_begin), word_full);
    };
    auto end_word = [&](size_t end) {
        end_part(end);
        in_word = false;
        if (single_part) return;  // its whole form is the part just handled
        const size_t start = bytes.size();
        append_lowered(bytes, s.substr(word_begin, end - word_begin), word_full);
        const std::string_view whole = std::string_view(bytes).substr(start);
        if (whole.size() >= 2 && !store.contains(whole)) {
            sink(store.commit(start));
        } else {
            store.discard(start);
        }
    };
    auto end_piece = [&](size_t end) {
        in_piece = false;
        if ((piece_classes & kAsciiDigit) && (piece_classes & kJoinSep))
            joinable.push_back({piece_begin, end});
    };

    for (size_t i = 0; i < s.size();) {
        // Fast path: a word of ASCII bytes without "_" or a case step is its own only part.
        if (!in_word && static_cast<unsigned char>(s[i]) < 0x80 &&
            (kAscii[static_cast<unsigned char>(s[i])] & kWord)) {
            size_t j = i;
            bool plain = true;
            bool lower_before = false;
            Classes classes = 0;
            for (; j < s.size(); ++j) {
                const auto b = static_cast<unsigned char>(s[j]);
                if (b >= 0x80) {
                    plain = false;
                    break;
                }
                const Classes cls = kAscii[b];
                if (!(cls & kWord)) break;
                if (b == '_' || ((cls & kUpper) && lower_before)) plain = false;
                lower_before = (cls & kLower) != 0;
                classes |= cls;
            }
            if (plain) {
                if (!in_piece) {
                    in_piece = true;
                    piece_begin = i;
                    piece_classes = 0;
                    ++pieces;
                }
                piece_classes |= classes;
                if (j - i >= 2) emit_lowered(s.substr(i, j - i), false);
                i = j;
                continue;
            }
        }
        const Char c = char_at(s, i);
        if (c.cls & kSpace) {
            if (in_piece) end_piece(i);
        } else if (!in_piece) {
            in_piece = true;
            piece_begin = i;
            piece_classes = c.cls;
            ++pieces;
        } else {
            piece_classes |= c.cls;
        }

        if (c.cls & kWord) {
            if (!in_word) {
                in_word = true;
                word_begin = part_begin = i;
                prev_lower = false;
                single_part = true;
                word_full = false;
            }
            word_full = word_full || (c.cls & kChangesLower);
            if (c.cp == '_') {
                end_part(i);
                part_begin = i + 1;
                single_part = false;
            } else if ((c.cls & kUpper) && prev_lower) {
                end_part(i);
                part_begin = i;
                single_part = false;
            }
            prev_lower = (c.cls & kLower) != 0;
        } else if (in_word) {
            end_word(i);
        }
        i += c.len;
    }
    if (in_word) end_word(s.size());
    if (in_piece) end_piece(s.size());

    for (const Span& p : joinable) {
        auto joined = joined_identifier(s.substr(p.begin, p.end - p.begin), kTokenizeSeparators);
        if (!joined || store.contains(*joined)) continue;
        const size_t start = bytes.size();
        bytes += *joined;
        sink(store.commit(start));
    }
    return pieces;
}

std::vector<std::string> tokenize(std::string_view s) {
    std::vector<std::string> out;
    out.reserve(s.size() / 6 + 1);  // about one token per six bytes of text
    tokenize_each(s, [&out](std::string_view t) { out.emplace_back(t); });
    return out;
}

std::optional<std::string> joined_identifier(std::string_view s, std::u32string_view separators) {
    // Trim non-alphanumeric characters from both ends.
    size_t begin = 0;
    size_t end = 0;
    bool found = false;
    for (size_t i = 0; i < s.size();) {
        const Char c = char_at(s, i);
        if (c.cls & kAlnum) {
            if (!found) begin = i;
            found = true;
            end = i + c.len;
        }
        i += c.len;
    }
    if (!found) return std::nullopt;
    const std::string_view rest = s.substr(begin, end - begin);

    // Check the pieces, then join them.
    size_t pieces = 0;
    bool has_separator = false;
    bool in_piece = false;
    for (size_t i = 0; i < rest.size();) {
        const Char c = char_at(rest, i);
        if (separators.find(c.cp) != std::u32string_view::npos) {
            has_separator = true;
            in_piece = false;
        } else if (!(c.cls & kAlnum)) {
            return std::nullopt;
        } else if (!in_piece) {
            in_piece = true;
            ++pieces;
        }
        i += c.len;
    }
    if (!has_separator || pieces < 2) return std::nullopt;

    std::string joined;
    size_t piece_begin = 0;
    for (size_t i = 0; i <= rest.size();) {
        const Char c = i < rest.size() ? char_at(rest, i) : Char{0, 1, 0};
        if (i == rest.size() || separators.find(c.cp) != std::u32string_view::npos) {
            if (i > piece_begin) append_lower(joined, rest.substr(piece_begin, i - piece_begin));
            piece_begin = i + c.len;
        }
        i += c.len;
    }
    if (joined.size() < 3 || joined.size() > 64) return std::nullopt;
    for (char ch : joined) {
        if (ch >= '0' && ch <= '9') return joined;
    }
    return std::nullopt;
}

PhraseFacts phrase_facts(std::string_view s) {
    PhraseFacts facts{true, true};
    bool underscore = false;  // within the current word
    bool step = false;
    bool prev_lower = false;
    bool prev_ascii_alnum = false;
    bool prev_other_alnum = false;
    for (size_t i = 0; i < s.size();) {
        const Char c = char_at(s, i);
        i += c.len;
        if (c.cls & kLowersToAscii) return {false, false};
        const bool alnum = (c.cls & kAlnum) != 0;
        const bool ascii_alnum = alnum && c.cp < 0x80;
        const bool other_alnum = alnum && c.cp >= 0x80;
        if ((ascii_alnum && prev_other_alnum) || (other_alnum && prev_ascii_alnum))
            facts.implies_tokens = false;
        prev_ascii_alnum = ascii_alnum;
        prev_other_alnum = other_alnum;
        if (c.cls & kWord) {
            underscore = underscore || c.cp == '_';
            step = step || ((c.cls & kUpper) && prev_lower);
            if (underscore && step) facts.implies_tokens = false;
            prev_lower = (c.cls & kLower) != 0;
        } else {
            underscore = step = prev_lower = false;
        }
    }
    return facts;
}

size_t whitespace_word_count(std::string_view s, size_t cap) {
    size_t words = 0;
    bool in_word = false;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        bool space;
        if (b < 0x80) {
            space = (kAscii[b] & kSpace) != 0;
            ++i;
        } else {
            const Char c = multibyte_char_at(s, i);
            space = (c.cls & kSpace) != 0;
            i += c.len;
        }
        if (!space && !in_word && ++words == cap) return cap;
        in_word = !space;
    }
    return words;
}

std::string_view file_stem(std::string_view file_name) {
    const size_t dot = file_name.rfind('.');
    return dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
}

std::vector<std::string> tokenize_filename(std::string_view file_name) {
    const std::string_view stem = file_stem(file_name);
    std::vector<std::string> out;
    out.reserve(stem.size() / 3 + 1);

    // Joined forms of the pieces between whitespace and "_"; only a piece with an ASCII digit
    // and a separator can have one.
    bool digit = false;
    bool separator = false;
    auto add_joined = [&](size_t b, size_t e) {
        const bool candidate = digit && separator;
        digit = separator = false;
        if (e <= b || !candidate) return;
        auto joined = joined_identifier(stem.substr(b, e - b), kFilenameSeparators);
        if (joined && std::find(out.begin(), out.end(), *joined) == out.end())
            out.push_back(std::move(*joined));
    };
    size_t piece_begin = 0;
    for (size_t i = 0; i < stem.size();) {
        const Char c = char_at(stem, i);
        if ((c.cls & kSpace) || c.cp == '_') {
            add_joined(piece_begin, i);
            piece_begin = i + c.len;
        }
        digit = digit || (c.cls & kAsciiDigit);
        separator = separator || c.cp == '-' || c.cp == '.';
        i += c.len;
    }
    add_joined(piece_begin, stem.size());

    // Runs of letters or digits.
    size_t run_begin = 0;
    size_t run_end = 0;  // run_begin == run_end: no current run
    Classes last_cls = 0;
    bool prev_lower = false;
    bool run_full = false;
    auto end_run = [&] {
        if (run_end > run_begin) {
            append_lowered(out.emplace_back(), stem.substr(run_begin, run_end - run_begin),
                           run_full);
        }
        run_begin = run_end;
        run_full = false;
    };
    for (size_t i = 0; i < stem.size();) {
        const Char c = char_at(stem, i);
        const bool empty = run_end == run_begin;
        if (!(c.cls & kAlnum)) {
            end_run();
            run_begin = run_end = i + c.len;
            prev_lower = false;
            i += c.len;
            continue;
        }
        const bool case_step = (c.cls & kUpper) && prev_lower;
        const bool digit_after_letter = (c.cls & kAsciiDigit) && !empty && (last_cls & kLetter);
        const bool letter_after_digit = (c.cls & kLetter) && !empty && (last_cls & kAsciiDigit);
        if (case_step || digit_after_letter || letter_after_digit) {
            end_run();
            run_begin = i;
        } else if (empty) {
            run_begin = i;
        }
        run_end = i + c.len;
        run_full = run_full || (c.cls & kChangesLower);
        last_cls = c.cls;
        prev_lower = (c.cls & kLower) != 0;
        i += c.len;
    }
    end_run();
    return out;
}

}  // namespace vantorel::search
