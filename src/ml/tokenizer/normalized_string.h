// A piece of input text under normalisation: the current (normalised) UTF-8 bytes and, for
// each byte, the byte range of the input text it came from, so that every token can report
// where it sits in the text the caller gave. Plain value type; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/tokenizer/onig_regex.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

using ByteRange = std::pair<size_t, size_t>;

// One character of a rewrite and how it relates to the characters it replaces:
// 0 replaces one character, +1 is inserted (it shares the previous character's origin),
// -N replaces one character and removes the N that follow it.
struct CharChange {
    char32_t c;
    int change;
};

// What a split keeps of the delimiters it found.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// What splits and replacements look for: single characters by a predicate, a literal
// string, or a regular expression; `invert` swaps what counts as the match.
struct Pattern {
    std::function<bool(char32_t)> predicate;
    std::string literal;
    const OnigRegex* regex = nullptr;
    bool invert = false;

    static Pattern chars(std::function<bool(char32_t)> p) {
        return Pattern{std::move(p), {}, nullptr};
    }
    static Pattern text(std::string s) { return Pattern{nullptr, std::move(s), nullptr}; }
    static Pattern re(const OnigRegex& r) { return Pattern{nullptr, {}, &r}; }

    // Ranges covering all of `s` in order, each flagged as match or not.
    std::vector<std::pair<ByteRange, bool>> find_matches(std::string_view s) const;
};

class NormalizedString {
  public:
    NormalizedString() = default;
    // The text itself, starting at byte `origin` of the caller's input.
    explicit NormalizedString(std::string_view text, size_t origin = 0);

    const std::string& get() const { return normalized_; }
    bool empty() const { return normalized_.empty(); }
    // Where this piece starts in the caller's input.
    size_t original_begin() const { return original_begin_; }
    // The input range that the normalised bytes [start, end) came from.
    ByteRange original_range(size_t start, size_t end) const;

    // Replaces the normalised bytes [start, end) by `dest`; `initial_removed` characters at
    // the start of the range are dropped without a replacement.
    void transform_range(size_t start, size_t end, const std::vector<CharChange>& dest,
                         size_t initial_removed);
    void transform(const std::vector<CharChange>& dest, size_t initial_removed) {
        transform_range(0, normalized_.size(), dest, initial_removed);
    }

    void normalize_unicode(text::NormalForm form);
    void lowercase();
    void filter(const std::function<bool(char32_t)>& keep);
    void prepend(std::string_view s);
    void replace(const Pattern& pattern, std::string_view content);
    void strip(bool left, bool right);

    NormalizedString slice(size_t start, size_t end) const;
    std::vector<NormalizedString> split(const Pattern& pattern, SplitBehavior behavior) const;

  private:
    std::string normalized_;
    std::vector<ByteRange> alignments_;  // one per byte of normalized_, input offsets
    size_t original_begin_ = 0;
    size_t original_end_ = 0;
};

}  // namespace vantorel::ml
