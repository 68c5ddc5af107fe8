// The WordPiece model: greedy longest-match-first over the vocabulary, with continuation
// pieces marked by a prefix ("##") and whole words that cannot be covered read as the
// unknown token. Immutable; safe from any thread.
#pragma once

#include "ml/tokenizer/tokenizer_model.h"

namespace vantorel::ml {

class WordPieceModel final : public VocabModel {
  public:
    static Result<std::unique_ptr<const TokenizerModel>> parse(const Json& j);

    Result<std::vector<Token>> tokenize(std::string_view piece) const override;

  private:
    Result<std::vector<Token>> unknown(std::string_view piece) const;

    std::string unk_token_;
    std::string prefix_;
    size_t max_chars_ = 100;
};

}  // namespace vantorel::ml
