/*
 * Cuts text into chunks in three passes. Markers are taken out first and remembered by their byte
 * offset in the cleaned text; the cleaned text is then indexed as words, each with the kind of
 * break before it; last, a window moves over the word indexes and copies out the chunks. Marker
 * offsets are turned into word indexes before the window starts, so all cutting is done in one
 * unit. The settings functions read the environment afresh and keep nothing between calls.
 */
#include "extract/chunker.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "extract/location_marker.h"
#include "extract/text_codec.h"

namespace vantorel::extract::chunker {

namespace {

// "+"? digits, fitting into 64 bits.
std::optional<uint64_t> parse_unsigned(const char* text) {
    // Null is accepted so that the result of env_text can be passed straight in when a variable is
    // unset.
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // Minus signs, spaces and a second plus are refused here, so "12 " or "++5" counts as no value
    // at all.
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for 64 bits is treated as absent, not clamped.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// A value that is not valid Unicode counts as absent.
const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return nullptr;
    return v;
}

// Gives 0 for anything that is not wholly a number in range, so a marker with a bad value still
// marks a place. Negative numbers pass.
int64_t parse_marker_number(std::string_view s) {
    int64_t v = 0;
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') {
        // from_chars takes no plus sign, so it is removed here; the digit test keeps "+-5" from
        // then being read as -5.
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
    }
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return v;
}

// Markers are collected in text order, so offsets never decrease; markers with no text between
// them share one offset.
struct Marker {
    size_t offset;  // byte offset in the clean text
    std::string location;
};

// Phase 1: the text without its markers, and where each marker stood.
std::string remove_markers(std::string_view text, std::vector<Marker>& markers) {
    std::string clean;
    clean.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        const size_t p = text.find(kMarkerPrefix, pos);
        if (p == std::string_view::npos) {
            clean.append(text.substr(pos));
            break;
        }
        clean.append(text.substr(pos, p - pos));
        const size_t body_start = p + kMarkerPrefix.size();
        const size_t s = text.find(kMarkerSuffix, body_start);
        if (s == std::string_view::npos) {
            // Without a closing suffix the prefix is ordinary text: it is kept, and the search
            // goes on right behind it.
            clean.append(kMarkerPrefix);
            pos = body_start;
            continue;
        }
        const std::string_view body = text.substr(body_start, s - body_start);
        const size_t colon = body.find(':');
        // A closed marker without a colon is still removed from the text but records no location.
        if (colon != std::string_view::npos) {
            Json loc = Json::object();
            loc["type"] = std::string(body.substr(0, colon));
            loc["value"] = parse_marker_number(body.substr(colon + 1));
            // The size of the clean text so far is where the next kept byte will land: "ab", a
            // marker, then "cd" gives offset 2.
            markers.push_back({clean.size(), dump_json(loc)});
        }
        pos = s + kMarkerSuffix.size();
    }
    return clean;
}

struct Word {
    size_t begin, end;  // byte range in the clean text
    uint8_t boundary;   // 0 none, 1 line, 2 paragraph: the break before this word
};

// Indexes the words in one pass. A word is stored when its first character is met, with the end of
// the text as its provisional end, which stays if no white space follows.
std::vector<Word> split_words(std::string_view clean) {
    std::vector<Word> words;
    size_t line_feeds = 0;
    bool in_word = false;
    for (size_t i = 0; i < clean.size();) {
        char32_t c;
        const auto b = static_cast<unsigned char>(clean[i]);
        size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else {
            n = decode_utf8_at(clean, i, c);
        }
        if (is_white_space(c)) {
            if (in_word) {
                words.back().end = i;
                in_word = false;
                // Reset before the count below, because the character that ends the word may
                // itself be a line feed.
                line_feeds = 0;
            }
            if (c == '\n') ++line_feeds;
        } else if (!in_word) {
            uint8_t boundary = 0;
            // A word starting with '#' after a single line feed counts as a paragraph start, like
            // a heading: "a\nb" gives 1, "a\n# b" and "a\n\nb" give 2. The first word always has
            // 0.
            if (!words.empty() && line_feeds > 0) boundary = (line_feeds >= 2 || c == '#') ? 2 : 1;
            words.push_back({i, clean.size(), boundary});
            in_word = true;
        }
        i += n;
    }
    return words;
}

}  // namespace

ChunkParams default_chunk_params() {
    ChunkParams p;
    if (auto w = parse_unsigned(env_text("VANTOREL_CHUNK_WORDS")); w && *w >= 8) {
        p.words = static_cast<size_t>(std::min<uint64_t>(*w, std::numeric_limits<size_t>::max()));
    }
    // A tenth of the window, at least 1: 200 words give 20 and 8 give 1. The default of 96 is
    // named because the division would give 9.
    p.overlap = p.words == 96 ? 10 : std::max<size_t>(p.words / 10, 1);
    if (auto o = parse_unsigned(env_text("VANTOREL_CHUNK_OVERLAP"))) {
        p.overlap = static_cast<size_t>(std::min<uint64_t>(*o, p.words));
    }
    // The window is at least 8 words here, so the upper bound is never below the lower one, which
    // clamp requires.
    p.overlap = std::clamp<size_t>(p.overlap, 1, p.words - 1);
    return p;
}

bool soft_chunks_enabled() {
    return std::getenv("VANTOREL_DISABLE_SOFT_CHUNKS") == nullptr;
}

std::vector<ChunkWithLocation> chunk(std::string_view text, size_t words, size_t overlap) {
    return chunk(text, words, overlap, soft_chunks_enabled());
}

std::vector<ChunkWithLocation> chunk(std::string_view text, size_t window, size_t overlap,
                                     bool soft_boundaries) {
    std::vector<ChunkWithLocation> out;
    std::vector<Marker> markers;
    const std::string clean = remove_markers(text, markers);
    const std::vector<Word> words = split_words(clean);
    const size_t W = words.size();
    // A zero window must stop here, as the loop below reads the word before the cut.
    if (W == 0 || window == 0) return out;

    // Word index of each marker: the number of words that began before it.
    std::vector<size_t> marker_index(markers.size());
    {
        // Both lists are in text order, so w only moves forward. A marker inside a word gets the
        // index of the word after it, and one behind the last word gets W.
        size_t w = 0;
        for (size_t k = 0; k < markers.size(); ++k) {
            while (w < W && words[w].begin < markers[k].offset) ++w;
            marker_index[k] = w;
        }
    }

    // A soft cut leaves at least three fifths of the window: for 96 words the earliest is 57 words
    // after the start.
    const size_t min_soft = std::max<size_t>(window * 3 / 5, 1);
    const size_t step = overlap < window ? window - overlap : 1;
    size_t start = 0;
    size_t previous_end = 0;  // end of the last emitted chunk
    size_t next_marker = 0;   // first marker with index > start is at or after this
    size_t located = 0;       // markers with index <= start: [0, located)
    while (start < W) {
        const size_t end = std::min(W, start + window);
        while (next_marker < markers.size() && marker_index[next_marker] <= start) ++next_marker;
        size_t cut = end;
        bool hard = true;
        // A marker strictly inside the window wins over any paragraph or line break. One exactly
        // at the window's end needs no special cut.
        if (next_marker < markers.size() && marker_index[next_marker] < end) {
            cut = marker_index[next_marker];
            hard = false;
        } else if (start + window < W && soft_boundaries) {
            size_t best_line = 0, best_para = 0;
            const size_t lo = start + min_soft;
            // Searches backwards from the window's end. The last paragraph break in range wins at
            // once, even over a later line break; the last line break is only the fallback.
            for (size_t m = end; m >= lo && m > start; --m) {
                // A cut that would leave fewer words than the overlap for the rest of the text is
                // passed over.
                if (m >= W || W - m < overlap) continue;
                if (words[m].boundary == 2) {
                    best_para = m;
                    break;
                }
                if (words[m].boundary == 1 && best_line == 0) best_line = m;
            }
            const size_t soft = best_para ? best_para : best_line;
            if (soft) {
                cut = soft;
                hard = false;
            }
        }

        // A window whose words all lie in the chunk before it adds nothing: after a hard cut
        // the overlap can reach the end of the text, or a marker that stood right at the
        // previous cut. Such a window is skipped rather than stored twice.
        if (out.empty() || cut > previous_end) {
            while (located < markers.size() && marker_index[located] <= start) ++located;
            ChunkWithLocation c;
            // Words are at least one byte apart in the clean text, so this span is never shorter
            // than the joined text.
            c.text.reserve(words[cut - 1].end - words[start].begin);
            for (size_t w = start; w < cut; ++w) {
                if (w > start) c.text.push_back(' ');
                c.text.append(clean, words[w].begin, words[w].end - words[w].begin);
            }
            // When several markers stand before the same word, the last one gives the location.
            if (located > 0) c.source_location = markers[located - 1].location;
            out.push_back(std::move(c));
            previous_end = cut;
        }

        if (!hard) {
            // After a marker or soft cut the next chunk starts at the cut itself, with no shared
            // words.
            start = cut;
        } else {
            start += step;
            // With 180 unbroken words, a window of 96 and an overlap of 10, windows start at 0 and
            // 86; the next would start at 172, and its 8 words are already in the second chunk.
            if (start < W && W - start < overlap) break;
        }
    }
    return out;
}

}  // namespace vantorel::extract::chunker
