/*
 * Builds a tokenizer from a JSON document and turns text into ids and back. Encoding finds added
 * tokens and normalises, cuts the text, runs the model on pieces without tokens, then truncates,
 * adds special tokens, joins and pads. The encode calls share encode_one for a single text and
 * post_process for the steps after it. Decoding looks ids up and hands the token texts to the
 * decoder. Only the model is required in the document.
 */
#include "ml/tokenizer/tokenizer.h"

#include "core/file_io.h"
#include "core/utf8.h"
#include "ml/tokenizer/added_vocabulary.h"
#include "ml/tokenizer/config_fields.h"
#include "ml/tokenizer/decoders.h"
#include "ml/tokenizer/normalizers.h"
#include "ml/tokenizer/post_processors.h"
#include "ml/tokenizer/pre_tokenizers.h"
#include "ml/tokenizer/tokenizer_model.h"
#include "ml/tokenizer/unicode_text.h"

namespace vantorel::ml {

namespace {

// An explicit null counts as a missing key, so either one leaves a stage out or keeps a default.
bool present(const Json& j, std::string_view key) {
    auto it = j.find(std::string(key));
    return it != j.end() && !it->is_null();
}

Result<Direction> parse_direction(const Json& j, std::string_view what) {
    VANTOREL_ASSIGN_OR_RETURN(std::string d, config::get_string(j, "direction", "Right", what));
    if (d == "Right") return Direction::Right;
    if (d == "Left") return Direction::Left;
    return make_error("{}: unsupported direction \"{}\"", what, d);
}

Result<TruncationParams> parse_truncation(const Json& j) {
    constexpr std::string_view what = "truncation";
    if (!j.is_object()) return make_error("\"truncation\" must be an object");
    TruncationParams p;
    VANTOREL_ASSIGN_OR_RETURN(p.max_length, config::get_uint(j, "max_length", 512, what));
    VANTOREL_ASSIGN_OR_RETURN(p.stride, config::get_uint(j, "stride", 0, what));
    VANTOREL_ASSIGN_OR_RETURN(p.direction, parse_direction(j, what));
    VANTOREL_ASSIGN_OR_RETURN(std::string s,
                              config::get_string(j, "strategy", "LongestFirst", what));
    using S = TruncationParams::Strategy;
    if (s == "LongestFirst") {
        p.strategy = S::LongestFirst;
    } else if (s == "OnlyFirst") {
        p.strategy = S::OnlyFirst;
    } else if (s == "OnlySecond") {
        p.strategy = S::OnlySecond;
    } else {
        return make_error("truncation: unsupported strategy \"{}\"", s);
    }
    return p;
}

Result<PaddingParams> parse_padding(const Json& j) {
    constexpr std::string_view what = "padding";
    if (!j.is_object()) return make_error("\"padding\" must be an object");
    PaddingParams p;
    if (present(j, "strategy")) {
        const Json& s = j["strategy"];
        // An object such as {"Fixed": 128} sets fixed_length. The string "BatchLongest" leaves it
        // unset, as a missing strategy does. A negative or fractional Fixed fails the unsigned
        // test and ends in the error.
        if (s.is_object() && s.contains("Fixed") && s["Fixed"].is_number_unsigned()) {
            p.fixed_length = s["Fixed"].get<size_t>();
        } else if (!(s.is_string() && s.get<std::string>() == "BatchLongest")) {
            return make_error("padding: unsupported strategy {}", dump_json(s));
        }
    }
    VANTOREL_ASSIGN_OR_RETURN(p.direction, parse_direction(j, what));
    VANTOREL_ASSIGN_OR_RETURN(p.multiple_of, config::get_uint(j, "pad_to_multiple_of", 0, what));
    VANTOREL_ASSIGN_OR_RETURN(uint64_t id, config::get_uint(j, "pad_id", 0, what));
    VANTOREL_ASSIGN_OR_RETURN(uint64_t type, config::get_uint(j, "pad_type_id", 0, what));
    p.pad_id = static_cast<uint32_t>(id);
    p.pad_type_id = static_cast<uint32_t>(type);
    VANTOREL_ASSIGN_OR_RETURN(p.pad_token, config::get_string(j, "pad_token", "[PAD]", what));
    return p;
}

}  // namespace

// These are defined where the stage headers are included, because unique_ptr needs a complete type
// to destroy what it holds.
Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
    Result<Json> document = [&]() -> Result<Json> {
        // The file's bytes are dropped once parsed, before the tables are built.
        auto bytes = read_file_bounded(path, kMaxFileBytes, FinalLink::Follow);
        if (!bytes.ok()) return std::move(bytes).error().context("reading " + path.string());
        return parse_json(bytes.value(), "tokenizer.json");
    }();
    if (!document.ok()) return std::move(document).error().context(path.string());
    auto t = from_document(std::move(document).value());
    if (!t.ok()) return std::move(t).error().context(path.string());
    return t;
}

Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
    VANTOREL_ASSIGN_OR_RETURN(Json j, parse_json(json_text, "tokenizer.json"));
    return from_document(std::move(j));
}

// Takes the document by value so that it can free the model's part while it builds. The order
// matters: AddedVocabulary::parse is given the normalizer, and set_truncation asks the
// post-processor for its token count. Any failing section ends the build.
Result<Tokenizer> Tokenizer::from_document(Json j) {
    if (!j.is_object()) return make_error("tokenizer.json is not a JSON object");
    Tokenizer t;
    if (present(j, "normalizer")) {
        VANTOREL_ASSIGN_OR_RETURN(t.normalizer_, parse_normalizer(j["normalizer"]));
    }
    if (present(j, "pre_tokenizer")) {
        VANTOREL_ASSIGN_OR_RETURN(t.pre_tokenizer_, parse_pre_tokenizer(j["pre_tokenizer"]));
    }
    if (!present(j, "model")) return make_error("tokenizer.json has no \"model\"");
    VANTOREL_ASSIGN_OR_RETURN(t.model_, parse_model(j["model"]));
    j["model"] = nullptr;  // the vocabulary's tree is most of the document
    if (present(j, "post_processor")) {
        VANTOREL_ASSIGN_OR_RETURN(t.post_processor_, parse_post_processor(j["post_processor"]));
    }
    if (present(j, "decoder")) {
        VANTOREL_ASSIGN_OR_RETURN(t.decoder_, parse_decoder(j["decoder"]));
    }
    const Json none;
    VANTOREL_ASSIGN_OR_RETURN(
        AddedVocabulary added,
        AddedVocabulary::parse(present(j, "added_tokens") ? j["added_tokens"] : none,
                               t.normalizer_.get()));
    t.added_ = std::make_unique<const AddedVocabulary>(std::move(added));
    // Special tokens are remembered by text, not by id, so decode also skips a model token that
    // has the same text.
    for (const Json& a : present(j, "added_tokens") ? j["added_tokens"] : none) {
        if (a.value("special", false)) t.special_contents_.insert(a.value("content", ""));
    }
    if (present(j, "truncation")) {
        VANTOREL_ASSIGN_OR_RETURN(TruncationParams p, parse_truncation(j["truncation"]));
        // Going through the setter makes a max_length too short for the special tokens fail at
        // load.
        VANTOREL_TRY(t.set_truncation(p));
    }
    if (present(j, "padding")) {
        VANTOREL_ASSIGN_OR_RETURN(t.padding_, parse_padding(j["padding"]));
    }
    return t;
}

Status Tokenizer::set_truncation(std::optional<TruncationParams> params) {
    if (params) {
        // Uses the count for a single text. If 2 tokens are added, a max_length of 1 is refused,
        // while 2 is accepted and leaves no room for text. Nothing is stored before this check, so
        // a refusal keeps the previous setting. Passing nullopt turns truncation off.
        const size_t added = post_processor_ ? post_processor_->added_tokens(false) : 0;
        if (params->max_length < added) {
            return make_error("truncation length {} is shorter than the {} special tokens",
                              params->max_length, added);
        }
    }
    truncation_ = std::move(params);
    return {};
}

Result<Encoding> Tokenizer::encode_one(std::string_view text, uint32_t type_id,
                                       const SpecialTokenScope& special) const {
    if (!is_valid_utf8(text)) return make_error("input text is not valid UTF-8");
    // Text that matches an added token comes back as a piece with its tokens set, so neither the
    // cutter nor the model reads it again.
    PreTokenizedString pre = added_->extract_and_normalize(
        text, normalizer_.get(), special.only_at ? &*special.only_at : nullptr);
    if (pre_tokenizer_) VANTOREL_TRY(pre_tokenizer_->pre_tokenize(pre));
    Encoding e;
    for (Split& s : pre.splits()) {
        if (!s.tokens) {
            VANTOREL_ASSIGN_OR_RETURN(std::vector<Token> toks,
                                      model_->tokenize(s.normalized.get()));
            s.tokens = std::move(toks);
        }
        for (Token& tok : *s.tokens) {
            // Token offsets count bytes inside the normalised piece. original_range maps them back
            // to the caller's text, so a normaliser may change lengths and the reported offsets
            // still fit the input.
            const ByteRange off =
                s.normalized.original_range(tok.offsets.first, tok.offsets.second);
            e.push(tok.id, std::move(tok.value), off, type_id, false);
        }
    }
    return e;
}

Result<Encoding> Tokenizer::post_process(Encoding first, std::optional<Encoding> second,
                                         bool add_special_tokens) const {
    if (truncation_) {
        // Truncation runs before the special tokens exist, so their number is passed along to keep
        // room for them. With max_length 8 and 2 special tokens, 6 places remain for text. Without
        // add_special_tokens the number is 0 and text may fill all 8.
        const size_t added = add_special_tokens && post_processor_
                                 ? post_processor_->added_tokens(second.has_value())
                                 : 0;
        VANTOREL_TRY(truncate_encodings(first, second ? &*second : nullptr, added, *truncation_));
    }
    std::vector<Encoding> parts;
    // The first text must go in before the second, because the parts are joined in list order.
    // process may rewrite the list, so later code must not assume how many parts it holds.
    parts.push_back(std::move(first));
    if (second) parts.push_back(std::move(*second));
    if (post_processor_) post_processor_->process(parts, add_special_tokens);
    Encoding out;
    for (const Encoding& p : parts) out.append(p);
    // Fixed-length padding comes last so that special tokens count towards the length. Without a
    // fixed length the target depends on the other texts, so encode_batch pads and a single encode
    // stays unpadded.
    if (padding_ && padding_->fixed_length) pad_encoding(out, *padding_->fixed_length, *padding_);
    return out;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    VANTOREL_ASSIGN_OR_RETURN(Encoding e, encode_one(text, 0));
    return post_process(std::move(e), std::nullopt, add_special_tokens);
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens,
                                   const SpecialTokenScope& special) const {
    VANTOREL_ASSIGN_OR_RETURN(Encoding e, encode_one(text, 0, special));
    return post_process(std::move(e), std::nullopt, add_special_tokens);
}

Result<Encoding> Tokenizer::encode_pair(std::string_view text, std::string_view pair,
                                        bool add_special_tokens) const {
    VANTOREL_ASSIGN_OR_RETURN(Encoding a, encode_one(text, 0));
    // The second text starts with type id 1 and the first with 0; the post-processor may set
    // others. An empty second text still makes a pair, since the optional holds a value.
    VANTOREL_ASSIGN_OR_RETURN(Encoding b, encode_one(pair, 1));
    return post_process(std::move(a), std::move(b), add_special_tokens);
}

Result<std::vector<Encoding>> Tokenizer::encode_batch(std::span<const EncodeInput> inputs,
                                                      bool add_special_tokens) const {
    std::vector<Encoding> out;
    out.reserve(inputs.size());
    for (const EncodeInput& in : inputs) {
        auto e = in.second ? encode_pair(in.first, *in.second, add_special_tokens)
                           : encode(in.first, add_special_tokens);
        // One failing input fails the whole batch, and the encodings already made are dropped.
        if (!e.ok()) return std::move(e).error();
        out.push_back(std::move(e).value());
    }
    // This waits for the loop to end because the longest length is known only once each input is
    // encoded.
    if (padding_) pad_batch(out, *padding_);
    return out;
}

std::string Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (uint32_t id : ids) {
        std::optional<std::string> t;
        // Added tokens are asked first, so their text wins where the model has the same id. An id
        // that neither knows is left out without an error.
        if (const AddedToken* a = added_->find(id)) {
            t = a->content;
        } else if (auto m = model_->id_to_token(id)) {
            t = std::string(*m);
        }
        if (!t) continue;
        if (skip_special_tokens && special_contents_.contains(*t)) continue;
        tokens.push_back(std::move(*t));
    }
    std::string out;
    // Without a decoder, single spaces join the tokens: "Hello" and "world" give "Hello world". A
    // decoder's pieces are joined with nothing between them, so any spaces must come from the
    // decoder itself.
    if (!decoder_) {
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0) out.push_back(' ');
            out += tokens[i];
        }
        return out;
    }
    for (const std::string& piece : decoder_->decode_chain(std::move(tokens))) out += piece;
    return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    // The added vocabulary takes precedence here as it does in decode and id_to_token, which keeps
    // the lookups consistent.
    if (auto id = added_->token_to_id(token)) return id;
    return model_->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
    if (const AddedToken* a = added_->find(id)) return a->content;
    if (auto t = model_->id_to_token(id)) return std::string(*t);
    return std::nullopt;
}

size_t Tokenizer::vocab_size(bool with_added_tokens) const {
    size_t n = model_->vocab_size();
    if (!with_added_tokens) return n;
    for (const AddedToken& a : added_->tokens()) {
        // An added token whose id the model already has is not counted twice. With 100 model
        // entries and 3 added tokens, 2 of them known to the model, the result is 101.
        if (!model_->id_to_token(a.id)) ++n;
    }
    return n;
}

}  // namespace vantorel::ml
