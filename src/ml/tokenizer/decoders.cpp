/*
 * Turns the "decoder" object of a tokenizer config into an object that rewrites a list of token
 * texts. parse_decoder picks the class by the "type" field, reads its options and passes them to
 * the constructor; a Sequence parses its parts by recursion. At run time decode_chain takes the
 * list by value, edits it and hands it on. Some decoders work token by token and keep the list's
 * length, while others join tokens, so the order of parts in a sequence changes the result.
 */
#include "ml/tokenizer/decoders.h"

#include "core/utf8.h"
#include "ml/tokenizer/byte_level.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/normalized_string.h"
#include "ml/tokenizer/pre_tokenizers.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

namespace {

using Ptr = std::unique_ptr<const Decoder>;

template <typename T, typename... Args>
Ptr make(Args&&... args) {
    return Ptr(std::make_unique<T>(std::forward<Args>(args)...));
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. An empty `from` would match at every position and the loop would never end, hence the
// early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// Joins the bytes of all tokens before decoding them, because one multi-byte character may be
// spread over several tokens. The result is always a single string.
class ByteLevelDecoder final : public Decoder {
  public:
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        std::string bytes;
        for (const std::string& t : tokens) {
            if (auto b = byte_level::to_bytes(t)) {
                bytes += *b;
            } else {
                // A token with a character outside the alphabet is kept whole as plain text.
                bytes += t;
            }
        }
        return {utf8_lossy(bytes)};
    }
};

// Rebuilds words from pieces: with prefix "##", the tokens "play", "##ing", "now" become "play",
// "ing", " now". The first token gets no space and keeps its prefix if it has one.
class WordPieceDecoder final : public Decoder {
  public:
    WordPieceDecoder(std::string prefix, bool cleanup)
        : prefix_(std::move(prefix)), cleanup_(cleanup) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string& t = tokens[i];
            if (i != 0) {
                // An empty prefix would compare equal to every token, and then no space would be
                // added anywhere; the check sends that case to the space branch.
                if (!prefix_.empty() && t.compare(0, prefix_.size(), prefix_) == 0) {
                    t.erase(0, prefix_.size());
                } else {
                    t = " " + t;
                }
            }
            // Cleanup must follow the step above, since its patterns look for the space just
            // added: the token "." became " ." and now turns back into ".". It works inside one
            // token at a time, and the pairs run in table order on the result of the earlier ones.
            if (cleanup_) {
                static constexpr std::pair<std::string_view, std::string_view> kCleanup[] = {
                    {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
                    {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
                    {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
                for (auto [from, to] : kCleanup) replace_all(t, from, to);
            }
        }
        return tokens;
    }

  private:
    std::string prefix_;
    bool cleanup_;
};

// Turns each replacement character into a space. With drop_first_ set, the first token loses its
// replacement characters instead, so the text doesn't start with a space that was added when
// encoding.
class MetaspaceDecoder final : public Decoder {
  public:
    MetaspaceDecoder(char32_t replacement, bool drop_first)
        : replacement_(replacement), drop_first_(drop_first) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string out;
            for (char32_t c : code_points(tokens[i])) {
                if (c == replacement_) {
                    if (!(i == 0 && drop_first_)) out.push_back(' ');
                } else {
                    append_utf8(out, c);
                }
            }
            tokens[i] = std::move(out);
        }
        return tokens;
    }

  private:
    char32_t replacement_;
    bool drop_first_;
};

// The suffix marks the end of a word, so it becomes a space, except in the last token, where it is
// removed. With "</w>", the tokens "lo", "w</w>", "er</w>" become "lo", "w ", "er".
class BpeDecoder final : public Decoder {
  public:
    explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
        }
        return tokens;
    }

  private:
    std::string suffix_;
};

// Collects neighbouring tokens of the form <0xNN> and turns each run into text as a whole, since a
// single byte may be only part of a character. The tokens "<0xC3>", "<0xA9>" give one "é"; other
// tokens pass through unchanged.
class ByteFallbackDecoder final : public Decoder {
  public:
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        std::vector<std::string> out;
        std::string pending;
        size_t pending_count = 0;
        // Ends the current run. Valid UTF-8 becomes one token; otherwise the whole run is given up
        // and each of its bytes yields one U+FFFD, even if part of it was valid.
        auto flush = [&] {
            if (pending_count == 0) return;
            if (is_valid_utf8(pending)) {
                out.push_back(pending);
            } else {
                for (size_t k = 0; k < pending_count; ++k) out.emplace_back("\xEF\xBF\xBD");
            }
            pending.clear();
            pending_count = 0;
        };
        for (std::string& t : tokens) {
            // -1 means "not a byte token"; 0 can't serve for that because <0x00> is a real byte.
            int byte = -1;
            // Checking both digits first keeps std::stoi from throwing or accepting a sign or a
            // space. The cast is needed because std::isxdigit is undefined for negative char
            // values.
            if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' &&
                std::isxdigit(static_cast<unsigned char>(t[3])) &&
                std::isxdigit(static_cast<unsigned char>(t[4]))) {
                byte = std::stoi(t.substr(3, 2), nullptr, 16);
            }
            if (byte >= 0) {
                pending.push_back(static_cast<char>(byte));
                ++pending_count;
            } else {
                // The run must be written out before this token to keep the order of the text.
                flush();
                out.push_back(std::move(t));
            }
        }
        // A run that reaches the end of the list has no following token to end it.
        flush();
        return out;
    }
};

class FuseDecoder final : public Decoder {
  public:
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        std::string all;
        for (const std::string& t : tokens) all += t;
        return {all};
    }
};

// Removes at most start_ copies of content_ from the front of each token and at most stop_ from
// its end. With a space and 1 for both, "  a " becomes " a".
class StripDecoder final : public Decoder {
  public:
    StripDecoder(char32_t content, size_t start, size_t stop)
        : content_(content), start_(start), stop_(stop) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (std::string& t : tokens) {
            const std::vector<char32_t> cps = code_points(t);
            size_t b = 0;
            while (b < start_ && b < cps.size() && cps[b] == content_) ++b;
            size_t e = cps.size();
            // The test e > b stops the trailing scan at the leading one, so a token made up only
            // of content_ ends empty and the range never turns negative.
            for (size_t k = 0; k < stop_ && e > b && cps[e - 1] == content_; ++k) --e;
            std::string out;
            for (size_t i = b; i < e; ++i) append_utf8(out, cps[i]);
            t = std::move(out);
        }
        return tokens;
    }

  private:
    char32_t content_;
    size_t start_, stop_;
};

// Replaces each match of a regex or a literal with content_. A null regex_ selects the literal; an
// empty literal matches nothing and leaves tokens as they are.
class ReplaceDecoder final : public Decoder {
  public:
    ReplaceDecoder(std::unique_ptr<OnigRegex> re, std::string literal, std::string content)
        : regex_(std::move(re)), literal_(std::move(literal)), content_(std::move(content)) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        const Pattern p = regex_ ? Pattern::re(*regex_) : Pattern::text(literal_);
        for (std::string& t : tokens) {
            std::string out;
            // The unmatched ranges come back along with the matches, so copying them rebuilds the
            // rest of the token.
            for (const auto& [range, is_match] : p.find_matches(t)) {
                if (is_match) {
                    out += content_;
                } else {
                    out.append(t, range.first, range.second - range.first);
                }
            }
            t = std::move(out);
        }
        return tokens;
    }

  private:
    std::unique_ptr<OnigRegex> regex_;
    std::string literal_;
    std::string content_;
};

// Feeds the output of each part to the next. Parts that treat the first or last token differently
// see the list as earlier parts left it: after a Fuse there is just one token, so a Strip trims
// only the ends of the whole text.
class SequenceDecoder final : public Decoder {
  public:
    explicit SequenceDecoder(std::vector<Ptr> parts) : parts_(std::move(parts)) {}
    std::vector<std::string> decode_chain(std::vector<std::string> tokens) const override {
        for (const auto& p : parts_) tokens = p->decode_chain(std::move(tokens));
        return tokens;
    }

  private:
    std::vector<Ptr> parts_;
};

// The check counts characters, not bytes, so a three-byte character passes while an empty string
// fails.
Result<char32_t> single_char(const Json& j, std::string_view key, std::string fallback,
                             std::string_view what) {
    VANTOREL_ASSIGN_OR_RETURN(std::string s, config::get_string(j, key, std::move(fallback), what));
    if (char_count(s) != 1) return make_error("{}: \"{}\" must be one character", what, key);
    return decode_utf8(s, 0).cp;
}

}  // namespace

Result<std::unique_ptr<const Decoder>> parse_decoder(const Json& j) {
    constexpr std::string_view what = "decoder";
    VANTOREL_ASSIGN_OR_RETURN(std::string type, config::type_of(j, what));
    if (type == "ByteLevel") return make<ByteLevelDecoder>();
    if (type == "WordPiece") {
        VANTOREL_ASSIGN_OR_RETURN(std::string prefix, config::get_string(j, "prefix", "##", what));
        VANTOREL_ASSIGN_OR_RETURN(bool cleanup, config::get_bool(j, "cleanup", true, what));
        return make<WordPieceDecoder>(std::move(prefix), cleanup);
    }
    if (type == "Metaspace") {
        VANTOREL_ASSIGN_OR_RETURN(
            char32_t rep, single_char(j, "replacement", "\xE2\x96\x81", "Metaspace decoder"));
        VANTOREL_ASSIGN_OR_RETURN(PrependScheme scheme,
                                  parse_prepend_scheme(j, "Metaspace decoder"));
        // Any scheme other than Never may have put a marker before the text, so the first token's
        // markers are dropped.
        return make<MetaspaceDecoder>(rep, scheme != PrependScheme::Never);
    }
    if (type == "BPEDecoder") {
        VANTOREL_ASSIGN_OR_RETURN(std::string suffix,
                                  config::get_string(j, "suffix", "</w>", what));
        return make<BpeDecoder>(std::move(suffix));
    }
    if (type == "ByteFallback") return make<ByteFallbackDecoder>();
    if (type == "Fuse") return make<FuseDecoder>();
    if (type == "Strip") {
        VANTOREL_ASSIGN_OR_RETURN(char32_t content,
                                  single_char(j, "content", " ", "Strip decoder"));
        VANTOREL_ASSIGN_OR_RETURN(uint64_t start, config::get_uint(j, "start", 0, what));
        VANTOREL_ASSIGN_OR_RETURN(uint64_t stop, config::get_uint(j, "stop", 0, what));
        return make<StripDecoder>(content, start, stop);
    }
    if (type == "Replace") {
        VANTOREL_ASSIGN_OR_RETURN(const Json* p, config::require(j, "pattern", "Replace decoder"));
        VANTOREL_ASSIGN_OR_RETURN(std::string content, config::get_string(j, "content", "", what));
        // contains must come first, because operator[] on a const object requires the key to
        // exist. When both keys hold strings, "String" wins over "Regex".
        if (p->is_object() && p->contains("String") && (*p)["String"].is_string()) {
            return make<ReplaceDecoder>(nullptr, (*p)["String"].get<std::string>(),
                                        std::move(content));
        }
        if (p->is_object() && p->contains("Regex") && (*p)["Regex"].is_string()) {
            VANTOREL_ASSIGN_OR_RETURN(OnigRegex re,
                                      OnigRegex::compile((*p)["Regex"].get<std::string>()));
            return make<ReplaceDecoder>(std::make_unique<OnigRegex>(std::move(re)), "",
                                        std::move(content));
        }
        return make_error("Replace decoder: \"pattern\" must hold a \"String\" or a \"Regex\"");
    }
    if (type == "Sequence") {
        VANTOREL_ASSIGN_OR_RETURN(const Json* list, config::require(j, "decoders", what));
        if (!list->is_array()) return make_error("decoder Sequence: \"decoders\" must be a list");
        std::vector<Ptr> parts;
        for (const Json& item : *list) {
            // An error in any nested part ends the parsing of the whole sequence.
            VANTOREL_ASSIGN_OR_RETURN(Ptr p, parse_decoder(item));
            parts.push_back(std::move(p));
        }
        return make<SequenceDecoder>(std::move(parts));
    }
    return config::unsupported(what, type);
}

}  // namespace vantorel::ml
