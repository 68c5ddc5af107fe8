// Encoders with random weights for benchmarks (speed does not depend on the values): a
// safetensors image under the BERT tensor names for any configuration, in memory or streamed
// to a file (for shapes too large to hold twice), and the MiniLM shape (384 hidden, 12 heads,
// 1536 intermediate). Free functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ml/text_encoder.h"

namespace vantorel::ml {

// The MiniLM shape with `layers` layers (12: MiniLM-L12, 6: MiniLM-L6) and a vocabulary of
// 1,000 tokens.
EncoderConfig minilm_config(int64_t layers);

// A safetensors image with uniform random weights in [-0.05, 0.05] (a fixed seed) under the
// BERT names, at the root.
std::shared_ptr<std::string> random_encoder_weights(const EncoderConfig& c);

using TensorShapes = std::vector<std::pair<std::string, Shape>>;
// The encoder's tensors under the BERT names, each name preceded by `prefix`.
TensorShapes encoder_tensor_shapes(const EncoderConfig& c, const std::string& prefix = "");
// Writes a safetensors file of F32 tensors in these shapes, uniform random in [-0.05, 0.05]
// (a fixed seed), a few megabytes at a time. Returns the bytes of tensor data written.
Result<uint64_t> write_random_safetensors(const std::filesystem::path& path,
                                          const TensorShapes& shapes);

}  // namespace vantorel::ml
