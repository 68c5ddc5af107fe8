// The model of a tokenizer.json file ("model"): WordPiece, BPE or Unigram, turning one
// pre-tokenised piece into tokens. Models are immutable after loading; `tokenize` may run on
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ml/tokenizer/pre_tokenized_string.h"
#include "ml/tokenizer/vocab.h"

namespace vantorel::ml {

class TokenizerModel {
  public:
    virtual ~TokenizerModel() = default;
    virtual Result<std::vector<Token>> tokenize(std::string_view piece) const = 0;
    virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
    virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
    virtual size_t vocab_size() const = 0;
};

// A model whose ids are those of one Vocab.
class VocabModel : public TokenizerModel {
  public:
    std::optional<uint32_t> token_to_id(std::string_view t) const override {
        return vocab_.find(t);
    }
    std::optional<std::string_view> id_to_token(uint32_t id) const override {
        return vocab_.token(id);
    }
    size_t vocab_size() const override { return vocab_.size(); }

  protected:
    Vocab vocab_;
};

Result<std::unique_ptr<const TokenizerModel>> parse_model(const Json& j);

}  // namespace vantorel::ml
