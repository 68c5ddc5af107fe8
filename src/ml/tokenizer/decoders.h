// The decoders of a tokenizer.json file ("decoder"): they turn token texts back into text
// (byte-level bytes, word-piece joins, the SentencePiece word marker, BPE end-of-word
// suffixes, byte tokens, fusing, stripping, replacing and sequences). Immutable after
// parsing; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vantorel::ml {

class Decoder {
  public:
    virtual ~Decoder() = default;
    // Rewrites the token texts; the caller joins what is returned.
    virtual std::vector<std::string> decode_chain(std::vector<std::string> tokens) const = 0;
};

Result<std::unique_ptr<const Decoder>> parse_decoder(const Json& j);

}  // namespace vantorel::ml
