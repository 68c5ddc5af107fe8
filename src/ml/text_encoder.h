// The BERT and XLM-RoBERTa transformer encoders on the tensor layer: configuration from a
// model's "config.json", weights from its safetensors file under the published tensor names
// ("embeddings.word_embeddings.weight", "encoder.layer.N.attention.self.query.weight", ...,
// at the root or under a prefix such as "bert." or "roberta."), and the forward pass from
// token ids to the last hidden states. Every weight is checked for presence, shape and dtype
// at load, so a file that does not match its configuration fails with the tensor's name.
//
// A loaded encoder is immutable; forward() may run on several threads at once. A pass keeps
// its activations in per-thread scratch buffers reused from layer to layer; with at least as
// many sequences as compute threads, each thread runs whole sequences through all layers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ml/tensor/blas.h"
#include "ml/tensor/ops.h"
#include "ml/tensor/safetensors.h"
#include "ml/tensor/tensor.h"

namespace vantorel::ml {

enum class EncoderFamily { Bert, XlmRoberta };

struct EncoderConfig {
    EncoderFamily family = EncoderFamily::Bert;
    std::string model_type;  // "bert", "xlm-roberta", ...
    int64_t vocab_size = 0;
    int64_t hidden_size = 0;
    int64_t num_layers = 0;
    int64_t num_heads = 0;
    int64_t intermediate_size = 0;
    int64_t max_position_embeddings = 512;
    int64_t type_vocab_size = 2;
    float layer_norm_eps = 1e-12f;
    Unary activation = Unary::GeluErf;
    int64_t pad_token_id = 0;  // XLM-RoBERTa positions count from pad_token_id + 1
    int64_t num_labels = 0;    // from "id2label" or "num_labels"; 0 when absent
};

// Reads the configuration of the given family; missing or mistyped required fields, an
// unknown "hidden_act" or an unsupported "position_embedding_type" are errors.
Result<EncoderConfig> parse_encoder_config(const Json& config, EncoderFamily family);

// The most tokens one sequence may hold: the rows of the position table, less those that
// XLM-RoBERTa's numbering skips (its positions start at pad_token_id + 1); at least 1.
size_t sequence_token_limit(const EncoderConfig& config);

class TextEncoder {
  public:
    // Builds the encoder from the tensors named under `prefix` ("" for the root).
    static Result<TextEncoder> load(const EncoderConfig& config, const SafetensorsFile& weights,
                                    const std::string& prefix);

    // Token ids, token-type ids and attention mask are `batch` rows of `length` values
    // (row-major). Returns the last hidden states [batch, length, hidden].
    Result<Tensor> forward(std::span<const uint32_t> ids, std::span<const uint32_t> type_ids,
                           std::span<const uint32_t> mask, int64_t batch, int64_t length) const;

    const EncoderConfig& config() const { return config_; }

  private:
    // Products' weights are packed once for sgemm; biases and norms stay F32 tensors.
    struct Layer {
        PackedMatrix qkv_w;  // query, key and value stacked: [3H, H]
        Tensor qkv_b;        // [3H]
        PackedMatrix out_w;
        Tensor out_b, ln1_w, ln1_b;
        PackedMatrix inter_w, ffn_w;
        Tensor inter_b, ffn_b, ln2_w, ln2_b;
    };
    // Every layer over `seqs` sequences of `length` tokens whose hidden states are the rows
    // of x (seqs · length rows of hidden_size values), in place.
    void run_layers(float* x, int64_t seqs, int64_t length, const float* key_mask) const;
    // The row-local rest of a layer after attention, on rows [first, first + count): output
    // projection, residual and norm into x, then the feed-forward block, residual and norm.
    void finish_rows(const Layer& layer, float* x, const float* ctx, int64_t first,
                     int64_t count) const;

    EncoderConfig config_;
    Tensor word_, position_, token_type_, emb_ln_w_, emb_ln_b_;
    std::vector<Layer> layers_;
};

// Reads a named weight of exactly `shape` as F32 (F16 and BF16 are widened); errors name
// the tensor. Shared by the model heads built on the encoder.
Result<Tensor> load_weight(const SafetensorsFile& weights, const std::string& name,
                           const Shape& shape);

}  // namespace vantorel::ml
