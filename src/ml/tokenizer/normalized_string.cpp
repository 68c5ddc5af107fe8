/*
 * Edits UTF-8 text while remembering which bytes of the original input each part came from.
 * alignments_ holds one original byte range for every byte of normalized_, and each edit must
 * change both together. The normalizing methods describe their edit as a list of CharChange
 * entries, from which new text and alignments are built. Splitting then cuts the text by a Pattern
 * into slices that still carry positions in the original input.
 */
#include "ml/tokenizer/normalized_string.h"

#include <algorithm>

#include "core/text_case.h"
#include "core/utf8.h"

namespace vantorel::ml {

// Returns matches and the stretches between them in text order, so that together they cover the
// input: "a b" with the literal " " gives (0,1) unmatched, (1,2) matched, (2,3) unmatched. A
// predicate takes precedence over a regex, and a regex over a literal.
std::vector<std::pair<ByteRange, bool>> Pattern::find_matches(std::string_view s) const {
    std::vector<std::pair<ByteRange, bool>> out;
    // Empty input still gives one range, so callers get one piece back; it is unmatched even when
    // invert is set.
    if (s.empty()) {
        out.push_back({{0, 0}, false});
        return out;
    }
    auto add_match = [&](size_t& prev, size_t b, size_t e) {
        if (prev < b) out.push_back({{prev, b}, false});
        out.push_back({{b, e}, true});
        prev = e;
    };
    size_t prev = 0;
    if (predicate) {
        for (size_t i = 0; i < s.size();) {
            auto d = decode_utf8(s, i);
            if (predicate(d.cp)) add_match(prev, i, i + d.len);
            i += d.len;
        }
    } else if (regex != nullptr) {
        for (auto [b, e] : regex->find_all(s)) add_match(prev, b, e);
    } else if (!literal.empty()) {
        for (size_t at = s.find(literal); at != std::string_view::npos;
             at = s.find(literal, at + literal.size())) {
            add_match(prev, at, at + literal.size());
        }
    }
    if (prev < s.size()) out.push_back({{prev, s.size()}, false});
    if (invert) {
        for (auto& m : out) m.second = !m.second;
    }
    return out;
}

// Every byte of a character gets the range of the whole character: a two-byte character at origin
// 10 stores {10, 12} twice. `origin` shifts the positions when the text starts inside a larger
// input.
NormalizedString::NormalizedString(std::string_view text, size_t origin)
    : normalized_(text), original_begin_(origin), original_end_(origin + text.size()) {
    alignments_.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto d = decode_utf8(text, i);
        for (size_t k = 0; k < d.len; ++k) alignments_.push_back({origin + i, origin + i + d.len});
        i += d.len;
    }
}

// Spans from the origin of the first byte to that of the last, `end` being exclusive. An empty or
// overlong request gives an empty range at the origin of `start`, or at the end of the original
// when `start` is past the last byte.
ByteRange NormalizedString::original_range(size_t start, size_t end) const {
    if (start >= end || end > alignments_.size()) {
        const size_t at = start < alignments_.size() ? alignments_[start].first : original_end_;
        return {at, at};
    }
    return {alignments_[start].first, alignments_[end - 1].second};
}

// Replaces the bytes [start, end) by the characters of `dest`. A change of 0 uses up one old
// character, -k uses up one and drops k more after it, and a positive change uses up none.
// initial_removed counts old characters dropped before the first output. For "axb" without the x,
// `dest` is {a, -1}, {b, 0}: a takes the origin at offset 0, the offset moves on by 2, and b takes
// the origin at offset 2.
void NormalizedString::transform_range(size_t start, size_t end,
                                       const std::vector<CharChange>& dest,
                                       size_t initial_removed) {
    // The characters being replaced, so that byte sizes can be followed along the way.
    std::vector<size_t> replaced_sizes;
    for (size_t i = start; i < end;) {
        auto d = decode_utf8(normalized_, i);
        replaced_sizes.push_back(d.len);
        i += d.len;
    }
    size_t next_replaced = 0;
    // Indexes the old text and alignments, which stay untouched until the loop is done.
    size_t offset = start;
    for (; next_replaced < initial_removed && next_replaced < replaced_sizes.size();
         ++next_replaced) {
        offset += replaced_sizes[next_replaced];
    }
    std::string out;
    std::vector<ByteRange> aligns;
    out.reserve(end - start);
    aligns.reserve(end - start);
    for (const CharChange& ch : dest) {
        ByteRange align;
        if (ch.change > 0) {
            // An inserted character shares the origin of the one before it.
            align = offset >= 1 && offset - 1 < alignments_.size()
                        ? alignments_[offset - 1]
                        : ByteRange{original_begin_, original_begin_};
        } else {
            // The origin is read before the offset moves on, so the character gets the range of
            // the one it replaces, not of those dropped after it.
            align = offset < alignments_.size() ? alignments_[offset]
                                                : ByteRange{original_end_, original_end_};
            if (next_replaced < replaced_sizes.size()) offset += replaced_sizes[next_replaced++];
            for (int k = 0; k < -ch.change && next_replaced < replaced_sizes.size(); ++k) {
                offset += replaced_sizes[next_replaced++];
            }
        }
        const size_t before = out.size();
        append_utf8(out, ch.c);
        // One entry per output byte, however many bytes the character takes in UTF-8.
        aligns.insert(aligns.end(), out.size() - before, align);
    }
    // Both replacements cover the same byte range, which keeps the text and its alignments equally
    // long.
    normalized_.replace(start, end - start, out);
    alignments_.erase(alignments_.begin() + static_cast<std::ptrdiff_t>(start),
                      alignments_.begin() + static_cast<std::ptrdiff_t>(end));
    alignments_.insert(alignments_.begin() + static_cast<std::ptrdiff_t>(start), aligns.begin(),
                       aligns.end());
}

void NormalizedString::normalize_unicode(text::NormalForm form) {
    bool ascii = true;
    for (char c : normalized_) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // ASCII text is the same in every Unicode normal form, so the work can be skipped.
    if (ascii) return;
    const std::vector<char32_t> cps = code_points(normalized_);
    std::vector<CharChange> dest;
    dest.reserve(cps.size());
    // A run of n characters that becomes m: the first min(n, m) replace one to one, extra
    // output characters count as inserted, and a shorter output folds the surplus into its
    // first character.
    text::normalize_runs(form, cps, [&](size_t b, size_t e, const std::u32string& run) {
        const size_t n = e - b;
        const size_t m = run.size();
        for (size_t k = 0; k < m; ++k) {
            int change = 0;
            if (k >= n) change = 1;
            // Composing "e" and a combining accent into "é" has n = 2 and m = 1, so the change is
            // -1. The reverse has n = 1 and m = 2: the accent counts as inserted and shares the
            // range of the "e".
            if (m < n && k == 0) change = -static_cast<int>(n - m);
            dest.push_back({run[k], change});
        }
        // A run that vanishes is counted as n more characters dropped after the previous output,
        // so that later characters still meet their own origins.
        if (m == 0 && !dest.empty() && dest.back().change <= 0) {
            dest.back().change -= static_cast<int>(n);
        }
    });
    transform(dest, 0);
}

void NormalizedString::lowercase() {
    std::vector<CharChange> dest;
    dest.reserve(normalized_.size());
    for (size_t i = 0; i < normalized_.size();) {
        auto d = decode_utf8(normalized_, i);
        const std::u32string low = lower_mapping(d.cp);
        // When one character lowers to several, the first replaces it and the rest count as
        // inserted, so all share its origin.
        for (size_t k = 0; k < low.size(); ++k) dest.push_back({low[k], k > 0 ? 1 : 0});
        i += d.len;
    }
    transform(dest, 0);
}

// Walks backwards because a kept character must carry the number of dropped ones that follow it.
// Dropping x from "xaxb" gives {b, 0}, then {a, -1}; the 1 left over at the end is the leading x
// and is passed as the initial removal.
void NormalizedString::filter(const std::function<bool(char32_t)>& keep) {
    const std::vector<char32_t> cps = code_points(normalized_);
    std::vector<CharChange> rev;
    int removed = 0;
    for (size_t i = cps.size(); i-- > 0;) {
        if (keep(cps[i])) {
            rev.push_back({cps[i], -removed});
            removed = 0;
        } else {
            ++removed;
        }
    }
    std::reverse(rev.begin(), rev.end());
    transform(rev, static_cast<size_t>(removed));
}

void NormalizedString::prepend(std::string_view s) {
    if (normalized_.empty()) return;
    auto first = decode_utf8(normalized_, 0);
    std::vector<CharChange> dest;
    size_t i = 0;
    // The first new character takes the place of the old first one, which is then put back as
    // inserted. Both thus share its origin: prepending "_" to "Hi" maps "_" and "H" to (0, 1).
    // Inserting at offset 0 instead would give an empty range, as nothing comes before it.
    for (char32_t c : code_points(s)) dest.push_back({c, i++ == 0 ? 0 : 1});
    dest.push_back({first.cp, 1});
    transform_range(0, first.len, dest, 0);
}

void NormalizedString::replace(const Pattern& pattern, std::string_view content) {
    const std::vector<char32_t> new_chars = code_points(content);
    // The matches were found in the text before any replacement, so later ranges must move by the
    // bytes gained or lost so far. Replacing the spaces of "a b c" with a three-byte character
    // shifts the second match from 3 to 5.
    std::ptrdiff_t shift = 0;
    for (const auto& [range, is_match] : pattern.find_matches(normalized_)) {
        if (!is_match) continue;
        const size_t b = static_cast<size_t>(static_cast<std::ptrdiff_t>(range.first) + shift);
        const size_t e = static_cast<size_t>(static_cast<std::ptrdiff_t>(range.second) + shift);
        const size_t removed = char_count(std::string_view(normalized_).substr(b, e - b));
        std::vector<CharChange> dest;
        for (char32_t c : new_chars) dest.push_back({c, 1});
        // All matched characters are removed up front and the new ones count as inserted, so each
        // takes the origin of the last matched character: "xyz" put in for "ab" at 0 points to (1,
        // 2).
        transform_range(b, e, dest, removed);
        shift += static_cast<std::ptrdiff_t>(content.size()) -
                 static_cast<std::ptrdiff_t>(range.second - range.first);
    }
}

void NormalizedString::strip(bool left, bool right) {
    const std::vector<char32_t> cps = code_points(normalized_);
    size_t lead = 0;
    size_t trail = 0;
    if (left) {
        while (lead < cps.size() && text::is_whitespace(cps[lead])) ++lead;
    }
    if (right) {
        // Stopping at `lead` keeps characters from being counted twice when the text is all
        // whitespace.
        while (trail < cps.size() - lead && text::is_whitespace(cps[cps.size() - 1 - trail])) {
            ++trail;
        }
    }
    if (lead == 0 && trail == 0) return;
    std::vector<CharChange> dest;
    for (size_t i = lead; i + trail < cps.size(); ++i) {
        const bool last = i + trail + 1 == cps.size();
        // The last kept character accounts for the trailing whitespace, while the leading part
        // goes in as the initial removal: " a  " gives {a, -2} with lead 1.
        dest.push_back({cps[i], last ? -static_cast<int>(trail) : 0});
    }
    transform(dest, lead);
}

// Takes byte positions in the normalized text. The alignments are copied as they are, so a slice
// still reports positions in the original input.
NormalizedString NormalizedString::slice(size_t start, size_t end) const {
    NormalizedString out;
    out.normalized_ = normalized_.substr(start, end - start);
    out.alignments_.assign(alignments_.begin() + static_cast<std::ptrdiff_t>(start),
                           alignments_.begin() + static_cast<std::ptrdiff_t>(end));
    const ByteRange r = original_range(start, end);
    out.original_begin_ = r.first;
    out.original_end_ = r.second;
    return out;
}

// Cuts the text at the matches; `behavior` decides where they go. For "a--b" and the literal "-",
// Isolated gives a, -, -, b; Removed gives a, b; Contiguous gives a, --, b; MergedWithPrevious
// gives a-, -, b; and MergedWithNext gives a, -, -b.
std::vector<NormalizedString> NormalizedString::split(const Pattern& pattern,
                                                      SplitBehavior behavior) const {
    auto matches = pattern.find_matches(normalized_);
    std::vector<std::pair<ByteRange, bool>> splits;  // (range, remove)
    bool previous_match = false;
    switch (behavior) {
        case SplitBehavior::Isolated:
            for (auto& m : matches) splits.push_back({m.first, false});
            break;
        case SplitBehavior::Removed:
            // The match flag serves directly as the remove flag.
            splits = matches;
            break;
        case SplitBehavior::Contiguous:
            for (auto& [r, is_match] : matches) {
                // previous_match starts as false, so without the empty test a leading unmatched
                // range would try to extend a piece that doesn't exist.
                if (is_match == previous_match && !splits.empty()) {
                    splits.back().first.second = r.second;
                } else {
                    splits.push_back({r, false});
                }
                previous_match = is_match;
            }
            break;
        case SplitBehavior::MergedWithPrevious:
            for (auto& [r, is_match] : matches) {
                // Only the first of several adjacent matches joins the piece before it; the others
                // stand alone.
                if (is_match && !previous_match && !splits.empty()) {
                    splits.back().first.second = r.second;
                } else {
                    splits.push_back({r, false});
                }
                previous_match = is_match;
            }
            break;
        case SplitBehavior::MergedWithNext:
            // Going backwards, the following piece is already in `splits`, so a match extends its
            // start. The list is reversed afterwards to restore text order.
            for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
                if (it->second && !previous_match && !splits.empty()) {
                    splits.back().first.first = it->first.first;
                } else {
                    splits.push_back({it->first, false});
                }
                previous_match = it->second;
            }
            std::reverse(splits.begin(), splits.end());
            break;
    }
    std::vector<NormalizedString> out;
    out.reserve(splits.size());
    for (auto& [r, remove] : splits) {
        if (!remove) out.push_back(slice(r.first, r.second));
    }
    return out;
}

}  // namespace vantorel::ml
