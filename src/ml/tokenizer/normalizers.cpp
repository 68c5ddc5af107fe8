/*
 * Turns the JSON description of a normaliser into an object that rewrites a NormalizedString in
 * place. parse_normalizer reads "type", picks a class and passes it its checked options; a bad
 * option comes back as an error and no object is built. The simpler classes forward to one
 * NormalizedString operation, while BertNormalizer and Precompiled also build CharChange lists so
 * that every new character stays tied to the input it came from. Sequence chains normalisers, each
 * working on the text the one before it left, so their order in the file affects the result.
 */
#include "ml/tokenizer/normalizers.h"

#include <vector>

#include "core/utf8.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/precompiled_charsmap.h"

namespace vantorel::ml {

namespace {

using text::NormalForm;
using Ptr = std::unique_ptr<const Normalizer>;

// Returns the base-class pointer rather than unique_ptr<T>, so that each branch of
// parse_normalizer can return its own class as the same Result type.
template <typename T, typename... Args>
Ptr make(Args&&... args) {
    return Ptr(std::make_unique<T>(std::forward<Args>(args)...));
}

class UnicodeForm final : public Normalizer {
  public:
    explicit UnicodeForm(NormalForm f) : form_(f) {}
    void normalize(NormalizedString& s) const override { s.normalize_unicode(form_); }

  private:
    NormalForm form_;
};

class Lowercase final : public Normalizer {
  public:
    void normalize(NormalizedString& s) const override { s.lowercase(); }
};

// Drops only marks that stand as characters of their own. A precomposed U+00E9 is one letter and
// stays, so accents written that way need a decomposing step such as NFD earlier in the sequence.
class StripAccents final : public Normalizer {
  public:
    void normalize(NormalizedString& s) const override {
        s.filter([](char32_t c) { return !text::is_mark(c); });
    }
};

// Both ends of each range are included. Hiragana such as U+3042 lies below 0x3400 and gives false,
// so BertNormalizer puts no spaces around it.
bool is_chinese_char(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The four steps are optional but their order is fixed, and each reads the text as the previous
// one left it.
class BertNormalizer final : public Normalizer {
  public:
    BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
        : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}

    void normalize(NormalizedString& s) const override {
        if (clean_) {
            // Tab, line feed and carriage return count as white space, not control.
            s.filter([](char32_t c) {
                // The three exempt characters must survive this filter, because the next pass
                // turns them into spaces. Dropping them here would join the words on either side.
                const bool control = c != '\t' && c != '\n' && c != '\r' && text::is_other(c);
                return !(c == 0 || c == 0xFFFD || control);
            });
            // Built after the filter, since the list must hold one entry per character still in
            // the text. Each change is 0, so the character count stays the same and just the white
            // space differs.
            std::vector<CharChange> dest;
            for (char32_t c : code_points(s.get())) {
                const bool ws = c == '\t' || c == '\n' || c == '\r' || text::is_whitespace(c);
                dest.push_back({ws ? U' ' : c, 0});
            }
            s.transform(dest, 0);
        }
        if (chinese_) {
            std::vector<CharChange> dest;
            for (char32_t c : code_points(s.get())) {
                if (is_chinese_char(c)) {
                    // One character becomes three. The first space replaces the ideograph (0),
                    // then the ideograph and the second space are inserted (+1 each), so all three
                    // share its origin. For "a中b" the changes are 0, 0, 1, 1, 0: three
                    // replacements for three old characters.
                    dest.push_back({U' ', 0});
                    dest.push_back({c, 1});
                    dest.push_back({U' ', 1});
                } else {
                    dest.push_back({c, 0});
                }
            }
            s.transform(dest, 0);
        }
        if (strip_) {
            // Decomposition has to come first: U+00E9 becomes "e" plus U+0301, and the filter can
            // then remove the mark and leave "e".
            s.normalize_unicode(NormalForm::NFD);
            s.filter([](char32_t c) { return !text::is_mark(c); });
        }
        if (lower_) s.lowercase();
    }

  private:
    bool clean_, chinese_, strip_, lower_;
};

class Precompiled final : public Normalizer {
  public:
    explicit Precompiled(PrecompiledCharsmap map) : map_(std::move(map)) {}

    void normalize(NormalizedString& s) const override {
        // A reference into s, which the grapheme views below also point into. The text must
        // therefore stay unchanged until dest is complete, which is why transform is called once,
        // at the end.
        const std::string& in = s.get();
        std::vector<CharChange> dest;
        dest.reserve(in.size());
        bool modified = false;
        // A replacement of n characters by m: all replace one to one, the last m - n of a
        // longer replacement count as inserted, and a shorter one folds the removed
        // characters into its last character.
        auto replace = [&](std::string_view old_part, std::string_view new_part) {
            const auto old_count = static_cast<int>(char_count(old_part));
            const std::vector<char32_t> cps = code_points(new_part);
            // Counted in characters, not bytes. One character replaced by three gives diff 2 and
            // changes 0, 1, 1; three replaced by one give diff -2, so that one entry carries -2
            // and takes up all three.
            const int diff = static_cast<int>(cps.size()) - old_count;
            const size_t first = dest.size();
            for (char32_t c : cps) dest.push_back({c, 0});
            if (diff > 0) {
                for (size_t k = 0; k < static_cast<size_t>(diff) && dest.size() - k > first; ++k) {
                    dest[dest.size() - 1 - k].change = 1;
                }
            } else if (diff < 0 && !dest.empty()) {
                dest.back().change += diff;
            }
        };
        for (auto [b, e] : text::graphemes(in)) {
            const std::string_view g = std::string_view(in).substr(b, e - b);
            // A short cluster is looked up whole first, so "e" plus U+0301 (3 bytes) can match as
            // a unit. A cluster of 6 bytes or more, such as a flag made of two 4-byte characters,
            // goes straight to the lookup by character, as does a short one without a match.
            if (g.size() < 6) {
                if (auto norm = map_.transform(g)) {
                    modified = true;
                    replace(g, *norm);
                    continue;
                }
            }
            for (size_t i = 0; i < g.size();) {
                auto d = decode_utf8(g, i);
                const std::string_view part = g.substr(i, d.len);
                if (auto norm = map_.transform(part)) {
                    modified = true;
                    replace(part, *norm);
                } else {
                    // A character without a mapping still needs an entry, because dest describes
                    // the whole text and a gap would shift the origins of what follows.
                    dest.push_back({d.cp, 0});
                }
                i += d.len;
            }
        }
        // Without a match dest would merely repeat the text, so s is left as it is.
        if (modified) s.transform(dest, 0);
    }

  private:
    PrecompiledCharsmap map_;
};

// For a "Regex" the returned Pattern holds a raw pointer to the object in `regex_storage`, so the
// caller must keep that storage alive as long as the Pattern. For a "String" the storage is not
// touched. If both keys hold strings, "String" wins.
Result<Pattern> parse_pattern(const Json& j, std::string_view what,
                              std::unique_ptr<OnigRegex>& regex_storage) {
    VANTOREL_ASSIGN_OR_RETURN(const Json* p, config::require(j, "pattern", what));
    if (p->is_object() && p->contains("String") && (*p)["String"].is_string()) {
        return Pattern::text((*p)["String"].get<std::string>());
    }
    if (p->is_object() && p->contains("Regex") && (*p)["Regex"].is_string()) {
        VANTOREL_ASSIGN_OR_RETURN(OnigRegex re,
                                  OnigRegex::compile((*p)["Regex"].get<std::string>()));
        // Placed on the heap so that its address stays the same when the unique_ptr is moved into
        // Replace; a pointer to the local `re` would dangle on return.
        regex_storage = std::make_unique<OnigRegex>(std::move(re));
        return Pattern::re(*regex_storage);
    }
    return make_error("{}: \"pattern\" must hold a \"String\" or a \"Regex\"", what);
}

// Takes the expression and the pattern together, because the pattern may point at the expression.
// Moving the unique_ptr does not move the OnigRegex, so that pointer stays valid.
class Replace final : public Normalizer {
  public:
    Replace(std::unique_ptr<OnigRegex> re, Pattern p, std::string content)
        : regex_(std::move(re)), pattern_(std::move(p)), content_(std::move(content)) {}
    void normalize(NormalizedString& s) const override { s.replace(pattern_, content_); }

  private:
    std::unique_ptr<OnigRegex> regex_;  // owned here; pattern_ points at it
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
  public:
    explicit Prepend(std::string p) : prefix_(std::move(p)) {}
    void normalize(NormalizedString& s) const override { s.prepend(prefix_); }

  private:
    std::string prefix_;
};

class Strip final : public Normalizer {
  public:
    Strip(bool l, bool r) : left_(l), right_(r) {}
    void normalize(NormalizedString& s) const override { s.strip(left_, right_); }

  private:
    bool left_, right_;
};

// An empty list is accepted and leaves the text unchanged.
class Sequence final : public Normalizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<const Normalizer>> parts)
        : parts_(std::move(parts)) {}
    void normalize(NormalizedString& s) const override {
        for (const auto& p : parts_) p->normalize(s);
    }

  private:
    std::vector<std::unique_ptr<const Normalizer>> parts_;
};

}  // namespace

// Calls itself for the items of a "Sequence", so sequences can nest. Type names are compared
// exactly, including case.
Result<std::unique_ptr<const Normalizer>> parse_normalizer(const Json& j) {
    constexpr std::string_view what = "normalizer";
    VANTOREL_ASSIGN_OR_RETURN(std::string type, config::type_of(j, what));
    if (type == "NFC") return make<UnicodeForm>(NormalForm::NFC);
    if (type == "NFD") return make<UnicodeForm>(NormalForm::NFD);
    if (type == "NFKC") return make<UnicodeForm>(NormalForm::NFKC);
    if (type == "NFKD") return make<UnicodeForm>(NormalForm::NFKD);
    if (type == "Lowercase") return make<Lowercase>();
    if (type == "StripAccents") return make<StripAccents>();
    if (type == "BertNormalizer") {
        VANTOREL_ASSIGN_OR_RETURN(bool clean, config::get_bool(j, "clean_text", true, what));
        VANTOREL_ASSIGN_OR_RETURN(bool chinese,
                                  config::get_bool(j, "handle_chinese_chars", true, what));
        // Read before "strip_accents" because it supplies that option's default: with "lowercase"
        // false and no "strip_accents", both end up false.
        VANTOREL_ASSIGN_OR_RETURN(bool lower, config::get_bool(j, "lowercase", true, what));
        // An absent or null "strip_accents" follows "lowercase".
        VANTOREL_ASSIGN_OR_RETURN(bool strip, config::get_bool(j, "strip_accents", lower, what));
        // The constructor takes strip before lower, the reverse of the reading order above. All
        // four are bool, so the compiler would not notice a swap.
        return make<BertNormalizer>(clean, chinese, strip, lower);
    }
    if (type == "Precompiled") {
        VANTOREL_ASSIGN_OR_RETURN(std::string b64,
                                  config::get_string(j, "precompiled_charsmap", "", what));
        auto map = PrecompiledCharsmap::from_base64(b64);
        if (!map.ok()) return std::move(map).error().context("Precompiled normalizer");
        return make<Precompiled>(std::move(map).value());
    }
    if (type == "Replace") {
        // Stays null when the pattern is a literal string; Replace then owns no expression.
        std::unique_ptr<OnigRegex> storage;
        VANTOREL_ASSIGN_OR_RETURN(Pattern p, parse_pattern(j, "Replace normalizer", storage));
        VANTOREL_ASSIGN_OR_RETURN(std::string content,
                                  config::get_string(j, "content", "", "Replace normalizer"));
        return make<Replace>(std::move(storage), std::move(p), std::move(content));
    }
    if (type == "Prepend") {
        VANTOREL_ASSIGN_OR_RETURN(std::string p, config::get_string(j, "prepend", "", what));
        return make<Prepend>(std::move(p));
    }
    if (type == "Strip") {
        VANTOREL_ASSIGN_OR_RETURN(bool l, config::get_bool(j, "strip_left", true, what));
        VANTOREL_ASSIGN_OR_RETURN(bool r, config::get_bool(j, "strip_right", true, what));
        return make<Strip>(l, r);
    }
    if (type == "Sequence") {
        VANTOREL_ASSIGN_OR_RETURN(const Json* list, config::require(j, "normalizers", what));
        if (!list->is_array())
            return make_error("normalizer Sequence: \"normalizers\" must be a list");
        std::vector<Ptr> parts;
        for (const Json& item : *list) {
            // The first item that fails ends the parse with its error, and the parts built so far
            // are released with the vector.
            VANTOREL_ASSIGN_OR_RETURN(Ptr p, parse_normalizer(item));
            parts.push_back(std::move(p));
        }
        return make<Sequence>(std::move(parts));
    }
    return config::unsupported(what, type);
}

}  // namespace vantorel::ml
