// The pre-tokenisers of a tokenizer.json file ("pre_tokenizer"): they cut the normalised
// text into the pieces a model reads (white space, punctuation, digits, regex splits, the
// SentencePiece word marker, the byte-level alphabet) and sequences of these. Immutable
// after parsing; safe from any thread.
#pragma once

#include <memory>

#include "core/json.h"
#include "core/result.h"
#include "ml/tokenizer/pre_tokenized_string.h"

namespace vantorel::ml {

class PreTokenizer {
  public:
    virtual ~PreTokenizer() = default;
    virtual Status pre_tokenize(PreTokenizedString& s) const = 0;
};

Result<std::unique_ptr<const PreTokenizer>> parse_pre_tokenizer(const Json& j);

// Shared with the Metaspace decoder: how the word marker is put before the first word.
enum class PrependScheme { Always, First, Never };
Result<PrependScheme> parse_prepend_scheme(const Json& j, std::string_view what);

// True for ASCII punctuation and symbols and for Unicode punctuation.
bool is_bert_punctuation(char32_t c);

}  // namespace vantorel::ml
