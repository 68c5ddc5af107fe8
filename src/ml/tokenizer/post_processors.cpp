/*
 * Finishes tokenised text: it adds special tokens, sets type ids and corrects offsets.
 * parse_post_processor turns a JSON object into one of the processors and checks token lists and
 * templates up front, so that process can look things up without reporting errors. process
 * rewrites a vector of encodings, one per input sequence at the start, while added_tokens tells
 * how many special tokens a single text or a pair gains. The two must agree, so a change to a
 * layout has to be made in both. SequenceProcessor hands the same vector from one processor to the
 * next, so later ones see what earlier ones produced.
 */
#include "ml/tokenizer/post_processors.h"

#include <map>

#include "core/utf8.h"
#include "ml/tokenizer/byte_level.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

namespace {

using Ptr = std::unique_ptr<const PostProcessor>;

// Yields the base-class pointer, so that the branches of parse_post_processor share one return
// type.
template <typename T, typename... Args>
Ptr make(Args&&... args) {
    return Ptr(std::make_unique<T>(std::forward<Args>(args)...));
}

// One named special token, which may stand for several ids. The two lists run in parallel:
// tokens[i] is the text of ids[i], and the parsers below ensure equal lengths.
struct SpecialToken {
    std::vector<uint32_t> ids;
    std::vector<std::string> tokens;
};

// The offsets are {0, 0} because these tokens come from no part of the input. The loop runs over
// ids and indexes tokens with the same i, so it depends on the equal lengths.
Encoding special_encoding(const SpecialToken& t, uint32_t type_id) {
    Encoding e;
    for (size_t i = 0; i < t.ids.size(); ++i) e.push(t.ids[i], t.tokens[i], {0, 0}, type_id, true);
    return e;
}

// Replaces whatever type ids were there with one per token, so it must run after the last change
// to the number of tokens in e.
void set_type_ids(Encoding& e, uint32_t type_id) {
    e.type_ids.assign(e.size(), type_id);
}

// Moves offsets past leading and trailing spaces of byte-level tokens; a single leading
// space that the pre-tokeniser added before the first token stays when `prefix_space`.
void trim_byte_level_offsets(Encoding& e, bool prefix_space) {
    const char32_t space = byte_level::byte_to_char(' ');
    for (size_t i = 0; i < e.size(); ++i) {
        const std::vector<char32_t> cps = code_points(e.tokens[i]);
        // Accepts the character that stands for a space byte in byte-level tokens as well as
        // ordinary white space, since a token may hold either.
        auto is_space = [&](char32_t c) { return c == space || text::is_whitespace(c); };
        size_t lead = 0;
        while (lead < cps.size() && is_space(cps[lead])) ++lead;
        size_t trail = 0;
        while (trail < cps.size() && is_space(cps[cps.size() - 1 - trail])) ++trail;
        // Bound by reference, so the assignments below change the encoding itself.
        auto& [start, end] = e.offsets[i];
        if (lead > 0) {
            const bool first = i == 0 || start == 0;
            // An added space has no place in the input: "hello" tokenised as " hello" still covers
            // (0, 5), and moving the start to 1 would cut off the "h". With two leading spaces
            // nothing is kept back and (0, 5) becomes (2, 5).
            if (first && prefix_space && lead == 1) lead = 0;
            // Limited to end so that the range never turns inside out. A token of two spaces at
            // (3, 5) has lead 2 and trail 2: start becomes 5, then end is held at 5, leaving the
            // empty range (5, 5).
            start = std::min(start + lead, end);
        }
        // Offsets are unsigned, so end is compared with trail first; otherwise the subtraction
        // could wrap round to a huge value.
        if (trail > 0 && end >= trail) end = std::max(end - trail, start);
    }
}

// Changes offsets only. It adds no tokens, so the add-special flag makes no difference to it.
class ByteLevelProcessor final : public PostProcessor {
  public:
    ByteLevelProcessor(bool trim, bool prefix_space) : trim_(trim), prefix_space_(prefix_space) {}
    size_t added_tokens(bool) const override { return 0; }
    void process(std::vector<Encoding>& parts, bool) const override {
        if (!trim_) return;
        for (Encoding& e : parts) trim_byte_level_offsets(e, prefix_space_);
    }

  private:
    bool trim_, prefix_space_;
};

// [CLS] A [SEP] and [CLS] A [SEP] B [SEP] (BERT), or <s> A </s> and <s> A </s></s> B </s>.
class PairLayoutProcessor final : public PostProcessor {
  public:
    PairLayoutProcessor(SpecialToken cls, SpecialToken sep, bool roberta, bool trim,
                        bool prefix_space)
        : cls_(std::move(cls)),
          sep_(std::move(sep)),
          roberta_(roberta),
          trim_(trim),
          prefix_space_(prefix_space) {}
    // Follows the layouts above, with one id each for cls and sep: a single text gains 2, a BERT
    // pair 3, and a RoBERTa pair 4 because of the second separator between A and B.
    size_t added_tokens(bool pair) const override { return pair ? (roberta_ ? 4 : 3) : 2; }
    void process(std::vector<Encoding>& parts, bool add_special) const override {
        // Done before the early return, so offsets are trimmed even when no special tokens are
        // wanted, and before cls goes in front, while index 0 is still the first token of the
        // text. The BERT layout skips it whatever trim_ says.
        if (roberta_ && trim_) {
            for (Encoding& e : parts) trim_byte_level_offsets(e, prefix_space_);
        }
        // Leaving here also keeps the type ids the parts came with.
        if (!add_special) return;
        std::vector<Encoding> out;
        Encoding first = special_encoding(cls_, 0);
        // Needs at least one encoding in parts. The special tokens are merged into the encoding
        // they surround, so a pair still comes out as two encodings.
        Encoding a = parts[0];
        set_type_ids(a, 0);
        first.append(a);
        first.append(special_encoding(sep_, 0));
        out.push_back(std::move(first));
        if (parts.size() > 1) {
            // RoBERTa gives both texts type 0 and opens the second with a separator; BERT marks B
            // and its closing separator with 1.
            const uint32_t type = roberta_ ? 0 : 1;
            Encoding second = roberta_ ? special_encoding(sep_, type) : Encoding{};
            Encoding b = parts[1];
            set_type_ids(b, type);
            second.append(b);
            second.append(special_encoding(sep_, type));
            out.push_back(std::move(second));
        }
        parts = std::move(out);
    }

  private:
    SpecialToken cls_, sep_;
    bool roberta_, trim_, prefix_space_;
};

// One step of a template: either the place of an input sequence or a special token. `second`
// matters only for sequences and `token` only for special tokens.
struct Piece {
    bool is_sequence;
    bool second;        // sequence B
    std::string token;  // special token name
    uint32_t type_id;
};

// Lays out the encodings by a list of pieces. Each special piece names an entry in specials_,
// which parse_template has checked, so at() finds it.
class TemplateProcessor final : public PostProcessor {
  public:
    TemplateProcessor(std::vector<Piece> single, std::vector<Piece> pair,
                      std::map<std::string, SpecialToken> specials)
        : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {}
    size_t added_tokens(bool pair) const override {
        size_t n = 0;
        for (const Piece& p : pair ? pair_ : single_) {
            // Counts ids rather than pieces: a special token that stands for three ids adds 3.
            // Sequence pieces add nothing, so [CLS] A [SEP] with one id each gives 2.
            if (!p.is_sequence) n += specials_.at(p.token).ids.size();
        }
        return n;
    }
    void process(std::vector<Encoding>& parts, bool add_special) const override {
        std::vector<Encoding> out;
        // The number of encodings picks the template. Without add_special the template still
        // applies, setting the order and type ids of the sequences.
        for (const Piece& p : parts.size() > 1 ? pair_ : single_) {
            if (p.is_sequence) {
                const size_t i = p.second ? 1 : 0;
                // A single template may name sequence B, which does not exist for one text; that
                // piece is passed over.
                if (i >= parts.size()) continue;
                // Copied, not moved, because a template may use the same sequence more than once.
                Encoding e = parts[i];
                set_type_ids(e, p.type_id);
                out.push_back(std::move(e));
            } else if (add_special) {
                // Every piece becomes an encoding of its own, so [CLS] A [SEP] turns one part into
                // three. A processor that runs after this one in a sequence receives those three.
                out.push_back(special_encoding(specials_.at(p.token), p.type_id));
            }
        }
        parts = std::move(out);
    }

  private:
    std::vector<Piece> single_, pair_;
    std::map<std::string, SpecialToken> specials_;
};

// Runs its processors in list order on the same vector, and adds up their token counts.
class SequenceProcessor final : public PostProcessor {
  public:
    explicit SequenceProcessor(std::vector<Ptr> parts) : parts_(std::move(parts)) {}
    size_t added_tokens(bool pair) const override {
        size_t n = 0;
        for (const auto& p : parts_) n += p->added_tokens(pair);
        return n;
    }
    void process(std::vector<Encoding>& parts, bool add_special) const override {
        for (const auto& p : parts_) p->process(parts, add_special);
    }

  private:
    std::vector<Ptr> parts_;
};

// Reads a pair such as ["[SEP]", 102]. JSON has the token first while SpecialToken has ids first,
// hence the swapped order in the result. A negative id is rejected by the unsigned check.
Result<SpecialToken> parse_pair_token(const Json& j, std::string_view key, std::string_view what) {
    VANTOREL_ASSIGN_OR_RETURN(const Json* v, config::require(j, key, what));
    if (!v->is_array() || v->size() != 2 || !(*v)[0].is_string() || !(*v)[1].is_number_unsigned()) {
        return make_error("{}: \"{}\" must be [token, id]", what, key);
    }
    return SpecialToken{{(*v)[1].get<uint32_t>()}, {(*v)[0].get<std::string>()}};
}

// Turns a JSON template into pieces, keeping their order. `specials` must already be complete,
// because names are checked against it here.
Result<std::vector<Piece>> parse_template(const Json& list,
                                          const std::map<std::string, SpecialToken>& specials) {
    constexpr std::string_view what = "TemplateProcessing";
    if (!list.is_array()) return make_error("TemplateProcessing: a template must be a list");
    std::vector<Piece> out;
    for (const Json& item : list) {
        if (item.is_object() && item.contains("Sequence")) {
            const Json& s = item["Sequence"];
            auto id = config::get_string(s, "id", "A", what);
            if (!id.ok()) return std::move(id).error();
            // A missing "id" counts as "A"; names other than "A" and "B" are errors.
            const bool second = id.value() == "B";
            if (!second && id.value() != "A") {
                return make_error("TemplateProcessing: sequence {:?}", id.value());
            }
            VANTOREL_ASSIGN_OR_RETURN(uint64_t type, config::get_uint(s, "type_id", 0, what));
            out.push_back({true, second, "", static_cast<uint32_t>(type)});
        } else if (item.is_object() && item.contains("SpecialToken")) {
            const Json& s = item["SpecialToken"];
            VANTOREL_ASSIGN_OR_RETURN(std::string id, config::get_string(s, "id", "", what));
            // This check is what lets TemplateProcessor call at() without handling an unknown
            // name.
            if (!specials.contains(id)) {
                return make_error("TemplateProcessing: special token {:?} is not defined", id);
            }
            VANTOREL_ASSIGN_OR_RETURN(uint64_t type, config::get_uint(s, "type_id", 0, what));
            out.push_back({false, false, id, static_cast<uint32_t>(type)});
        } else {
            return make_error(
                "TemplateProcessing: a template piece is neither Sequence nor SpecialToken");
        }
    }
    return out;
}

}  // namespace

// Calls itself for the items of a "Sequence", and stops at the first error.
Result<std::unique_ptr<const PostProcessor>> parse_post_processor(const Json& j) {
    constexpr std::string_view what = "post_processor";
    VANTOREL_ASSIGN_OR_RETURN(std::string type, config::type_of(j, what));
    if (type == "ByteLevel") {
        VANTOREL_ASSIGN_OR_RETURN(bool trim, config::get_bool(j, "trim_offsets", true, what));
        VANTOREL_ASSIGN_OR_RETURN(bool prefix, config::get_bool(j, "add_prefix_space", true, what));
        return make<ByteLevelProcessor>(trim, prefix);
    }
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        // `type` is passed as the context, so an error names the layout that was being read.
        VANTOREL_ASSIGN_OR_RETURN(SpecialToken sep, parse_pair_token(j, "sep", type));
        VANTOREL_ASSIGN_OR_RETURN(SpecialToken cls, parse_pair_token(j, "cls", type));
        const bool roberta = type == "RobertaProcessing";
        VANTOREL_ASSIGN_OR_RETURN(bool trim, config::get_bool(j, "trim_offsets", true, what));
        VANTOREL_ASSIGN_OR_RETURN(bool prefix, config::get_bool(j, "add_prefix_space", true, what));
        return make<PairLayoutProcessor>(std::move(cls), std::move(sep), roberta, trim, prefix);
    }
    if (type == "TemplateProcessing") {
        std::map<std::string, SpecialToken> specials;
        // Optional: without it the map stays empty, and a template can then hold only sequence
        // pieces.
        if (j.contains("special_tokens")) {
            const Json& st = j["special_tokens"];
            if (!st.is_object())
                return make_error("TemplateProcessing: \"special_tokens\" must be an object");
            for (auto it = st.begin(); it != st.end(); ++it) {
                const Json& v = it.value();
                SpecialToken t;
                if (!v.is_object() || !v.contains("ids") || !v["ids"].is_array() ||
                    !v.contains("tokens") || !v["tokens"].is_array() ||
                    v["ids"].size() != v["tokens"].size()) {
                    return make_error(
                        "TemplateProcessing: special token {:?} needs ids and tokens of one length",
                        it.key());
                }
                for (const Json& id : v["ids"]) {
                    if (!id.is_number_unsigned())
                        return make_error("TemplateProcessing: bad id for {:?}", it.key());
                    t.ids.push_back(id.get<uint32_t>());
                }
                for (const Json& tok : v["tokens"]) {
                    if (!tok.is_string())
                        return make_error("TemplateProcessing: bad token for {:?}", it.key());
                    t.tokens.push_back(tok.get<std::string>());
                }
                // Stored under the object's key, which is the name that template pieces refer to.
                specials.emplace(it.key(), std::move(t));
            }
        }
        VANTOREL_ASSIGN_OR_RETURN(const Json* single, config::require(j, "single", what));
        VANTOREL_ASSIGN_OR_RETURN(std::vector<Piece> s, parse_template(*single, specials));
        std::vector<Piece> p;
        // Unlike "single", "pair" may be absent or null, which leaves its piece list empty.
        if (j.contains("pair") && !j["pair"].is_null()) {
            VANTOREL_ASSIGN_OR_RETURN(p, parse_template(j["pair"], specials));
        }
        return make<TemplateProcessor>(std::move(s), std::move(p), std::move(specials));
    }
    if (type == "Sequence") {
        VANTOREL_ASSIGN_OR_RETURN(const Json* list, config::require(j, "processors", what));
        if (!list->is_array())
            return make_error("post_processor Sequence: \"processors\" must be a list");
        std::vector<Ptr> parts;
        for (const Json& item : *list) {
            VANTOREL_ASSIGN_OR_RETURN(Ptr p, parse_post_processor(item));
            parts.push_back(std::move(p));
        }
        return make<SequenceProcessor>(std::move(parts));
    }
    return config::unsupported(what, type);
}

}  // namespace vantorel::ml
