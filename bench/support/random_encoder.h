// Encoders with random weights for benchmarks (speed does not depend on the values): a
// safetensors image under the BERT tensor names for any configuration, and the MiniLM shape
// (384 hidden, 12 heads, 1536 intermediate). Free functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ml/text_encoder.h"

namespace vantorel::ml {

// The MiniLM shape with `layers` layers (12: MiniLM-L12, 6: MiniLM-L6) and a vocabulary of
// 1,000 tokens.
EncoderConfig minilm_config(int64_t layers);

// A safetensors image with uniform random weights in [-0.05, 0.05] (a fixed seed) under the
// BERT names, at the root.
std::shared_ptr<std::string> random_encoder_weights(const EncoderConfig& c);

}  // namespace vantorel::ml
