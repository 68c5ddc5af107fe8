// The full-precision Qwen2 checkpoints of the model hub: config.json read into the decoder's
// sizes, and the weights read from the checkpoint's safetensors files (one file or the shards
// of an index) under their published names, checked through the decoder's tensor table. The
// weights stay views of the mapped files in their stored element type (BF16 for the published
// files, widened exactly as each product reads it). Pure functions; any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "llm/quantized_qwen2_patched.h"
#include "llm/qwen2_config.h"
#include "ml/compute_device.h"
#include "ml/tensor/safetensors.h"

namespace vantorel::llm {

struct Qwen2CheckpointConfig {
    Qwen2Config sizes;
    bool tie_word_embeddings = false;  // the output matrix is the embedding table
};

// Reads the published configuration: hidden_size, intermediate_size, num_attention_heads,
// num_hidden_layers and vocab_size are required; num_key_value_heads (default: the query
// heads), rms_norm_eps (1e-6), rope_theta (10000), max_position_embeddings (32768) and
// tie_word_embeddings (false) may be absent. Sliding-window attention and activations other
// than SiLU are refused. Errors start with "config.json: ".
Result<Qwen2CheckpointConfig> qwen2_config_from_json(std::string_view text);

// The published name of a tensor-table entry: "model.embed_tokens.weight",
// "model.layers.3.self_attn.q_proj.bias", "model.norm.weight", "lm_head.weight", ...
std::string qwen2_safetensors_name(const Qwen2TensorEntry& entry);

// The decoder from the checkpoint's weight files (each tensor in exactly one of them). With
// tied embeddings lm_head.weight is not read; otherwise it is required. Runs on the CPU only.
Result<ModelWeights> qwen2_from_safetensors(
    const Qwen2CheckpointConfig& config,
    std::vector<std::shared_ptr<const ml::SafetensorsFile>> files,
    ml::ComputeDevice device = ml::ComputeDevice::Cpu);

// The same from the files' paths, mapped here.
Result<ModelWeights> qwen2_from_safetensors_files(
    const Qwen2CheckpointConfig& config, const std::vector<std::filesystem::path>& paths,
    ml::ComputeDevice device = ml::ComputeDevice::Cpu);

}  // namespace vantorel::llm
