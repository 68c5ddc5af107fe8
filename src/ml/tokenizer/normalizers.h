// The normalisers of a tokenizer.json file ("normalizer"): Unicode forms, case, accents,
// the BERT clean-up, the SentencePiece character map, replacements, prefixes, stripping and
// sequences of these. Built once from the file; immutable and safe from any thread.
#pragma once

#include <memory>

#include "core/json.h"
#include "core/result.h"
#include "ml/tokenizer/normalized_string.h"

namespace vantorel::ml {

class Normalizer {
  public:
    virtual ~Normalizer() = default;
    virtual void normalize(NormalizedString& s) const = 0;
};

// Builds the normaliser a "normalizer" object describes; an unknown "type" is an error that
// names it.
Result<std::unique_ptr<const Normalizer>> parse_normalizer(const Json& j);

}  // namespace vantorel::ml
