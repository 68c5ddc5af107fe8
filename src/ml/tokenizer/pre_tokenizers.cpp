/*
 * Cuts text into the pieces a model reads, and builds the cutters from JSON. parse_pre_tokenizer
 * picks a class by its type and checks the settings, so pre_tokenize never touches JSON. Each
 * class edits a PreTokenizedString through split or normalize, which pass over pieces that already
 * hold tokens, so text claimed earlier is not cut again. Sequence runs several cutters over the
 * same object, and each one sees the pieces the previous one left.
 */
#include "ml/tokenizer/pre_tokenizers.h"

#include <vector>

#include "core/utf8.h"
#include "ml/tokenizer/byte_level.h"
#include "ml/tokenizer/config_fields.h"

namespace vantorel::ml {

bool is_bert_punctuation(char32_t c) {
    if (c < 0x80) {
        // The four ranges leave out the digits (48-57) and the letters (65-90 and 97-122). Symbols
        // such as '$' (36) and '+' (43) count here although Unicode does not class them as
        // punctuation.
        return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
               (c >= 123 && c <= 126);
    }
    return text::is_punctuation(c);
}

namespace {

using Ptr = std::unique_ptr<const PreTokenizer>;
using Pieces = Result<std::vector<Split>>;

template <typename T, typename... Args>
Ptr make(Args&&... args) {
    return Ptr(std::make_unique<T>(std::forward<Args>(args)...));
}

Status split_all(PreTokenizedString& s, const Pattern& p, SplitBehavior b) {
    return s.split([&](size_t, NormalizedString n) -> Pieces { return as_splits(n.split(p, b)); });
}

class BertPreTokenizer final : public PreTokenizer {
  public:
    Status pre_tokenize(PreTokenizedString& s) const override {
        // White space is cut away first, then each punctuation mark becomes its own piece: "Hi,
        // you" turns into "Hi," and "you", then into "Hi", "," and "you".
        VANTOREL_TRY(split_all(s, Pattern::chars(text::is_whitespace), SplitBehavior::Removed));
        return split_all(s, Pattern::chars(is_bert_punctuation), SplitBehavior::Isolated);
    }
};

class RegexSplit final : public PreTokenizer {
  public:
    RegexSplit(OnigRegex re, SplitBehavior b, bool invert)
        : regex_(std::make_unique<OnigRegex>(std::move(re))), behavior_(b), invert_(invert) {}
    Status pre_tokenize(PreTokenizedString& s) const override {
        Pattern p = Pattern::re(*regex_);
        // The Pattern is built anew for each call, so invert must be set on it each time. Without
        // this, the Whitespace type would remove the words and keep the gaps.
        p.invert = invert_;
        return split_all(s, p, behavior_);
    }

  private:
    std::unique_ptr<OnigRegex> regex_;
    SplitBehavior behavior_;
    bool invert_;
};

class PatternSplit final : public PreTokenizer {
  public:
    PatternSplit(Pattern p, SplitBehavior b) : pattern_(std::move(p)), behavior_(b) {}
    Status pre_tokenize(PreTokenizedString& s) const override {
        return split_all(s, pattern_, behavior_);
    }

  private:
    Pattern pattern_;
    SplitBehavior behavior_;
};

class Metaspace final : public PreTokenizer {
  public:
    Metaspace(std::string replacement, PrependScheme scheme, bool split)
        : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
    Status pre_tokenize(PreTokenizedString& s) const override {
        const std::string rep = replacement_;
        return s.split([&](size_t, NormalizedString n) -> Pieces {
            // Spaces become the marker before the start is tested, so text that began with a space
            // already starts with the marker and does not get a second one.
            n.replace(Pattern::text(" "), rep);
            const bool starts = n.get().compare(0, rep.size(), rep) == 0;
            // Always marks each piece that does not start with the marker. First does so just for
            // the piece at the beginning of the original input, so text after an added token goes
            // without it.
            if (!starts && (scheme_ == PrependScheme::Always ||
                            (scheme_ == PrependScheme::First && n.original_begin() == 0))) {
                n.prepend(rep);
            }
            if (!split_) return as_splits({std::move(n)});
            // Each marker stays in front of the word after it. With "_" as replacement and Always,
            // "Hello world" becomes "_Hello_world", then "_Hello" and "_world".
            return as_splits(n.split(Pattern::text(rep), SplitBehavior::MergedWithNext));
        });
    }

  private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

class ByteLevel final : public PreTokenizer {
  public:
    ByteLevel(bool add_prefix_space, std::unique_ptr<OnigRegex> re)
        : add_prefix_space_(add_prefix_space), regex_(std::move(re)) {}
    Status pre_tokenize(PreTokenizedString& s) const override {
        VANTOREL_TRY(s.split([&](size_t, NormalizedString n) -> Pieces {
            // This test runs on each piece without tokens, not once for the input, so a piece that
            // follows an added token also gets a space.
            if (add_prefix_space_ && n.get().compare(0, 1, " ") != 0) n.prepend(" ");
            if (!regex_) return as_splits({std::move(n)});
            return as_splits(n.split(Pattern::re(*regex_), SplitBehavior::Isolated));
        }));
        // The byte mapping comes after the cut because the regex has to see the text itself. It
        // also runs when there is no regex.
        s.normalize([](NormalizedString& n) {
            const std::string& str = n.get();
            std::vector<CharChange> dest;
            dest.reserve(str.size());
            for (size_t i = 0; i < str.size();) {
                const size_t len = decode_utf8(str, i).len;
                // Each byte becomes one character. The first byte of a source character is marked
                // 0 and the others 1, so "é" (bytes C3 A9) gives two entries marked 0 and 1 that
                // belong to one source character.
                for (size_t k = 0; k < len; ++k) {
                    dest.push_back({byte_level::byte_to_char(static_cast<uint8_t>(str[i + k])),
                                    k > 0 ? 1 : 0});
                }
                i += len;
            }
            n.transform(dest, 0);
        });
        return {};
    }

  private:
    bool add_prefix_space_;
    std::unique_ptr<OnigRegex> regex_;  // null when "use_regex" is false
};

class Sequence final : public PreTokenizer {
  public:
    explicit Sequence(std::vector<Ptr> parts) : parts_(std::move(parts)) {}
    Status pre_tokenize(PreTokenizedString& s) const override {
        // Parts run in list order, and the first failure ends the run before the later parts are
        // applied.
        for (const auto& p : parts_) VANTOREL_TRY(p->pre_tokenize(s));
        return {};
    }

  private:
    std::vector<Ptr> parts_;
};

// An empty name takes the caller's default, while an unknown name is an error, so a misspelt
// behavior cannot quietly change the cuts. Case must match exactly.
Result<SplitBehavior> parse_behavior(const Json& j, std::string_view what, SplitBehavior fallback) {
    VANTOREL_ASSIGN_OR_RETURN(std::string b, config::get_string(j, "behavior", "", what));
    if (b.empty()) return fallback;
    if (b == "Removed") return SplitBehavior::Removed;
    if (b == "Isolated") return SplitBehavior::Isolated;
    if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (b == "Contiguous") return SplitBehavior::Contiguous;
    return make_error("{}: unsupported split behavior \"{}\"", what, b);
}

}  // namespace

Result<PrependScheme> parse_prepend_scheme(const Json& j, std::string_view what) {
    VANTOREL_ASSIGN_OR_RETURN(std::string scheme,
                              config::get_string(j, "prepend_scheme", "", what));
    // A given prepend_scheme wins, and the older flag is then not read. With neither key, the flag
    // defaults to true and gives Always.
    if (scheme.empty()) {
        // Older files say "add_prefix_space" instead.
        VANTOREL_ASSIGN_OR_RETURN(bool add, config::get_bool(j, "add_prefix_space", true, what));
        return add ? PrependScheme::Always : PrependScheme::Never;
    }
    if (scheme == "always") return PrependScheme::Always;
    if (scheme == "first") return PrependScheme::First;
    if (scheme == "never") return PrependScheme::Never;
    return make_error("{}: unsupported prepend_scheme \"{}\"", what, scheme);
}

Result<std::unique_ptr<const PreTokenizer>> parse_pre_tokenizer(const Json& j) {
    constexpr std::string_view what = "pre_tokenizer";
    VANTOREL_ASSIGN_OR_RETURN(std::string type, config::type_of(j, what));
    if (type == "BertPreTokenizer") return make<BertPreTokenizer>();
    if (type == "Whitespace") {
        // The regex describes what to keep, so invert is true and Removed drops the gaps between
        // matches. "Hi there!!" gives "Hi", "there" and "!!".
        VANTOREL_ASSIGN_OR_RETURN(OnigRegex re, OnigRegex::compile(R"(\w+|[^\w\s]+)"));
        return make<RegexSplit>(std::move(re), SplitBehavior::Removed, true);
    }
    if (type == "WhitespaceSplit") {
        return make<PatternSplit>(Pattern::chars(text::is_whitespace), SplitBehavior::Removed);
    }
    if (type == "Metaspace") {
        VANTOREL_ASSIGN_OR_RETURN(std::string rep,
                                  config::get_string(j, "replacement", "\xE2\x96\x81", what));
        // This counts characters, not bytes: the default is one character of three bytes. An empty
        // replacement is refused too; Metaspace would find it at the start of any text and mark
        // nothing.
        if (char_count(rep) != 1) {
            return make_error("Metaspace: \"replacement\" must be one character");
        }
        VANTOREL_ASSIGN_OR_RETURN(PrependScheme scheme, parse_prepend_scheme(j, "Metaspace"));
        VANTOREL_ASSIGN_OR_RETURN(bool split, config::get_bool(j, "split", true, what));
        return make<Metaspace>(std::move(rep), scheme, split);
    }
    if (type == "ByteLevel") {
        VANTOREL_ASSIGN_OR_RETURN(bool prefix, config::get_bool(j, "add_prefix_space", true, what));
        VANTOREL_ASSIGN_OR_RETURN(bool use_regex, config::get_bool(j, "use_regex", true, what));
        std::unique_ptr<OnigRegex> re;
        if (use_regex) {
            VANTOREL_ASSIGN_OR_RETURN(OnigRegex r, OnigRegex::compile(byte_level::kSplitPattern));
            re = std::make_unique<OnigRegex>(std::move(r));
        }
        return make<ByteLevel>(prefix, std::move(re));
    }
    if (type == "Split") {
        VANTOREL_ASSIGN_OR_RETURN(
            SplitBehavior b, parse_behavior(j, "Split pre_tokenizer", SplitBehavior::Isolated));
        VANTOREL_ASSIGN_OR_RETURN(bool invert, config::get_bool(j, "invert", false, what));
        VANTOREL_ASSIGN_OR_RETURN(const Json* p,
                                  config::require(j, "pattern", "Split pre_tokenizer"));
        // A pattern object that holds both keys uses "Regex".
        if (p->is_object() && p->contains("Regex") && (*p)["Regex"].is_string()) {
            VANTOREL_ASSIGN_OR_RETURN(OnigRegex re,
                                      OnigRegex::compile((*p)["Regex"].get<std::string>()));
            return make<RegexSplit>(std::move(re), b, invert);
        }
        if (p->is_object() && p->contains("String") && (*p)["String"].is_string()) {
            Pattern pat = Pattern::text((*p)["String"].get<std::string>());
            pat.invert = invert;
            return make<PatternSplit>(std::move(pat), b);
        }
        return make_error("Split pre_tokenizer: \"pattern\" must hold a \"String\" or a \"Regex\"");
    }
    if (type == "Digits") {
        VANTOREL_ASSIGN_OR_RETURN(bool each, config::get_bool(j, "individual_digits", false, what));
        // For "a123", Isolated gives "a", "1", "2" and "3", while Contiguous keeps the run and
        // gives "a" and "123".
        return make<PatternSplit>(Pattern::chars(text::is_numeric),
                                  each ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
    }
    if (type == "Punctuation") {
        VANTOREL_ASSIGN_OR_RETURN(SplitBehavior b, parse_behavior(j, "Punctuation pre_tokenizer",
                                                                  SplitBehavior::Isolated));
        return make<PatternSplit>(Pattern::chars(is_bert_punctuation), b);
    }
    if (type == "Sequence") {
        VANTOREL_ASSIGN_OR_RETURN(const Json* list, config::require(j, "pretokenizers", what));
        if (!list->is_array()) {
            return make_error("pre_tokenizer Sequence: \"pretokenizers\" must be a list");
        }
        std::vector<Ptr> parts;
        // Items go through this same function, so sequences can nest, and one bad item fails the
        // whole sequence. An empty list is accepted and leaves the text uncut.
        for (const Json& item : *list) {
            VANTOREL_ASSIGN_OR_RETURN(Ptr p, parse_pre_tokenizer(item));
            parts.push_back(std::move(p));
        }
        return make<Sequence>(std::move(parts));
    }
    return config::unsupported(what, type);
}

}  // namespace vantorel::ml
