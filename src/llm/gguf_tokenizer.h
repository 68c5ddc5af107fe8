// The tokeniser a GGUF model file carries in its metadata (tokenizer.ggml.*), for model
// files that come without a tokenizer.json: the byte-level BPE of the "gpt2" kind with the
// "qwen2" pre-tokeniser, its control tokens as special added tokens and its user-defined
// tokens as plain added ones. Pure function; any thread.
#pragma once

#include "core/result.h"
#include "ml/tensor/gguf.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::llm {

// The tokeniser of the file's metadata; another kind (or pre-tokeniser) is an error naming it.
Result<ml::Tokenizer> tokenizer_from_gguf(const ml::GgufFile& file);

}  // namespace vantorel::llm
