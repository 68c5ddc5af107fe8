// The Unigram model: each piece is cut into the sequence of vocabulary entries with the
// highest total log-probability (Viterbi over all entries that start at each position);
// characters no entry covers become the unknown token (runs fused) or, with byte fallback,
// byte tokens. Immutable; safe from any thread.
#pragma once

#include <unordered_map>

#include "ml/tokenizer/tokenizer_model.h"

namespace vantorel::ml {

class UnigramModel final : public VocabModel {
  public:
    static Result<std::unique_ptr<const TokenizerModel>> parse(const Json& j);

    Result<std::vector<Token>> tokenize(std::string_view piece) const override;

  private:
    // A byte trie over the vocabulary: edges keyed by (node << 8 | byte).
    std::unordered_map<uint64_t, uint32_t> edges_;
    std::vector<int64_t> terminal_;  // per node: the entry ending here, or -1

    std::vector<double> scores_;
    std::optional<uint32_t> unk_id_;
    double min_score_ = 0;
    bool byte_fallback_ = false;
};

}  // namespace vantorel::ml
