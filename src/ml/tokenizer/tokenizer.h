// A tokeniser loaded from a tokenizer.json file: added tokens, normaliser, pre-tokeniser,
// model, post-processor and decoder, with the file's truncation and padding. Encoding and
// decoding are const and may run on several threads at once; set_truncation/set_padding
// must not race with them (set them up before sharing the tokeniser).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ml/tokenizer/encoding.h"

namespace vantorel::ml {

class AddedVocabulary;
class Normalizer;
class PreTokenizer;
class TokenizerModel;
class PostProcessor;
class Decoder;

// One text to encode, or a pair (for example a query and a passage).
struct EncodeInput {
    std::string first;
    std::optional<std::string> second;
};

// Where encoding finds the special added tokens of a text: anywhere (the default), or only at
// the byte ranges where a caller wrote them (sorted, not overlapping, each holding one special
// token's text), so that the same characters inside quoted text stay plain text. An empty
// list: nowhere.
struct SpecialTokenScope {
    std::optional<std::vector<std::pair<size_t, size_t>>> only_at;  // none: anywhere

    static SpecialTokenScope anywhere() { return {}; }
    static SpecialTokenScope nowhere() { return {std::vector<std::pair<size_t, size_t>>{}}; }
    static SpecialTokenScope at(std::vector<std::pair<size_t, size_t>> ranges) {
        return {std::move(ranges)};
    }
};

class Tokenizer {
  public:
    // The largest tokenizer.json read (real files are a few to some tens of megabytes).
    static constexpr uint64_t kMaxFileBytes = 256ull << 20;

    static Result<Tokenizer> from_file(const std::filesystem::path& path);
    static Result<Tokenizer> from_json(std::string_view json_text);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Offsets in the result are byte ranges of `text` (of `pair` for its tokens). Invalid
    // UTF-8 input is an error.
    Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
    Result<Encoding> encode(std::string_view text, bool add_special_tokens,
                            const SpecialTokenScope& special) const;
    Result<Encoding> encode_pair(std::string_view text, std::string_view pair,
                                 bool add_special_tokens) const;
    // Encodes each input, then pads the batch by the padding rule (when one is set).
    Result<std::vector<Encoding>> encode_batch(std::span<const EncodeInput> inputs,
                                               bool add_special_tokens) const;

    // Unknown ids are skipped; special added tokens too when `skip_special_tokens`.
    std::string decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

    std::optional<uint32_t> token_to_id(std::string_view token) const;
    std::optional<std::string> id_to_token(uint32_t id) const;
    size_t vocab_size(bool with_added_tokens) const;

    // Fails when the length leaves no room for the special tokens of a single text.
    Status set_truncation(std::optional<TruncationParams> params);
    const std::optional<TruncationParams>& truncation() const { return truncation_; }
    void set_padding(std::optional<PaddingParams> params) { padding_ = std::move(params); }
    const std::optional<PaddingParams>& padding() const { return padding_; }

  private:
    Tokenizer();
    // From the parsed document; the model's part is released once its tables are built.
    static Result<Tokenizer> from_document(Json document);
    Result<Encoding> encode_one(std::string_view text, uint32_t type_id,
                                const SpecialTokenScope& special = {}) const;
    Result<Encoding> post_process(Encoding first, std::optional<Encoding> second,
                                  bool add_special_tokens) const;

    std::unique_ptr<const Normalizer> normalizer_;
    std::unique_ptr<const PreTokenizer> pre_tokenizer_;
    std::unique_ptr<const TokenizerModel> model_;
    std::unique_ptr<const PostProcessor> post_processor_;
    std::unique_ptr<const Decoder> decoder_;
    std::unique_ptr<const AddedVocabulary> added_;
    std::unordered_set<std::string> special_contents_;
    std::optional<TruncationParams> truncation_;
    std::optional<PaddingParams> padding_;
};

}  // namespace vantorel::ml
