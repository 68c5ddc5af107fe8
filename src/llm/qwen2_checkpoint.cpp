/*
 * Turns config.json into decoder sizes, then resolves each tensor the decoder asks for to one of
 * the open weight files. The configuration comes first, because its sizes and its tying flag steer
 * the weight loading. The loader indexes all tensor names by file, wraps that index in a source
 * made of a naming function, a lookup and an owner, and hands it to ModelWeights::from_tensors.
 * Failures travel back as Result errors, and the first one ends the load.
 */
#include "llm/qwen2_checkpoint.h"

#include <fmt/format.h>

#include <map>

#include "core/json.h"
#include "ml/tensor/weight_check.h"

namespace vantorel::llm {

namespace {

// An integer field: `fallback` when absent (none: required), an error when of another type.
Result<int64_t> int_field(const Json& j, const char* key, std::optional<int64_t> fallback) {
    // An explicit null counts as absent, so it takes the fallback or, for a required key, gives
    // the missing-key error.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        if (fallback) return *fallback;
        return make_error("config.json: missing \"{}\"", key);
    }
    // Floats are refused even when whole, so 4096.0 fails where 4096 passes. The unsigned test
    // comes before the conversion because a value above INT64_MAX would otherwise come out as a
    // wrong signed number.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
        return make_error("config.json: \"{}\" must be an integer, got {}", key, dump_json(*it));
    return it->get<int64_t>();
}

Result<double> number_field(const Json& j, const char* key, double fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    // Integers pass too: a rope_theta written as 1000000 reads as 1000000.0.
    if (!it->is_number())
        return make_error("config.json: \"{}\" must be a number, got {}", key, dump_json(*it));
    return it->get<double>();
}

Result<bool> bool_field(const Json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_boolean())
        return make_error("config.json: \"{}\" must be true or false, got {}", key, dump_json(*it));
    return it->get<bool>();
}

// Names inside a block are only the part after the layer prefix, which qwen2_safetensors_name puts
// in front. The empty string is reached only by a value outside the enum.
const char* weight_name(Qwen2Weight w) {
    switch (w) {
        case Qwen2Weight::TokenEmbedding:
            return "model.embed_tokens.weight";
        case Qwen2Weight::OutputNorm:
            return "model.norm.weight";
        case Qwen2Weight::Output:
            return "lm_head.weight";
        case Qwen2Weight::AttnQ:
            return "self_attn.q_proj.weight";
        case Qwen2Weight::AttnK:
            return "self_attn.k_proj.weight";
        case Qwen2Weight::AttnV:
            return "self_attn.v_proj.weight";
        case Qwen2Weight::AttnQBias:
            return "self_attn.q_proj.bias";
        case Qwen2Weight::AttnKBias:
            return "self_attn.k_proj.bias";
        case Qwen2Weight::AttnVBias:
            return "self_attn.v_proj.bias";
        case Qwen2Weight::AttnOutput:
            return "self_attn.o_proj.weight";
        case Qwen2Weight::FfnGate:
            return "mlp.gate_proj.weight";
        case Qwen2Weight::FfnDown:
            return "mlp.down_proj.weight";
        case Qwen2Weight::FfnUp:
            return "mlp.up_proj.weight";
        case Qwen2Weight::AttnNorm:
            return "input_layernorm.weight";
        // Named for its place after attention, this is the norm that GGUF files call ffn_norm.
        case Qwen2Weight::FfnNorm:
            return "post_attention_layernorm.weight";
    }
    return "";
}

}  // namespace

Result<Qwen2CheckpointConfig> qwen2_config_from_json(std::string_view text) {
    VANTOREL_ASSIGN_OR_RETURN(Json j, parse_json(text, "config.json"));
    if (!j.is_object()) return make_error("config.json: not a JSON object");
    Qwen2CheckpointConfig c;
    Qwen2Config& s = c.sizes;
    VANTOREL_ASSIGN_OR_RETURN(s.hidden, int_field(j, "hidden_size", std::nullopt));
    VANTOREL_ASSIGN_OR_RETURN(s.ffn, int_field(j, "intermediate_size", std::nullopt));
    VANTOREL_ASSIGN_OR_RETURN(s.heads, int_field(j, "num_attention_heads", std::nullopt));
    VANTOREL_ASSIGN_OR_RETURN(s.blocks, int_field(j, "num_hidden_layers", std::nullopt));
    VANTOREL_ASSIGN_OR_RETURN(s.vocab, int_field(j, "vocab_size", std::nullopt));
    // Has to follow num_attention_heads, whose value is the fallback: 16 query heads and no key
    // here give 16 key/value heads.
    VANTOREL_ASSIGN_OR_RETURN(s.kv_heads, int_field(j, "num_key_value_heads", s.heads));
    VANTOREL_ASSIGN_OR_RETURN(s.context_length,
                              int_field(j, "max_position_embeddings", int64_t{32768}));
    VANTOREL_ASSIGN_OR_RETURN(s.rms_eps, number_field(j, "rms_norm_eps", 1e-6));
    VANTOREL_ASSIGN_OR_RETURN(double theta, number_field(j, "rope_theta", 10000.0));
    s.rope_base = static_cast<float>(theta);
    VANTOREL_ASSIGN_OR_RETURN(c.tie_word_embeddings, bool_field(j, "tie_word_embeddings", false));
    VANTOREL_ASSIGN_OR_RETURN(bool sliding, bool_field(j, "use_sliding_window", false));
    if (sliding)
        return make_error(
            "config.json: sliding-window attention (\"use_sliding_window\": true) is not "
            "supported");
    if (auto act = j.find("hidden_act"); act != j.end() && !act->is_null()) {
        if (!act->is_string() || act->get<std::string>() != "silu")
            return make_error("config.json: activation {} is not supported (only \"silu\")",
                              dump_json(*act));
    }
    // The negated comparison refuses a NaN as well, which a test for <= 0 would let through.
    if (!(s.rms_eps > 0) || !(theta > 0))
        return make_error("config.json: rms_norm_eps and rope_theta must be positive");
    auto sizes_ok = check_qwen2_config(s);
    if (!sizes_ok.ok()) return std::move(sizes_ok).error().context("config.json");
    return c;
}

std::string qwen2_safetensors_name(const Qwen2TensorEntry& entry) {
    if (entry.block < 0) return weight_name(entry.weight);
    return fmt::format("model.layers.{}.{}", entry.block, weight_name(entry.weight));
}

Result<ModelWeights> qwen2_from_safetensors(
    const Qwen2CheckpointConfig& config,
    std::vector<std::shared_ptr<const ml::SafetensorsFile>> files, ml::ComputeDevice device) {
    if (device != ml::ComputeDevice::Cpu)
        return make_error("the Qwen2 model runs on the CPU, not on {}", ml::device_name(device));
    // Which file holds each tensor; a name in two files is a damaged checkpoint.
    std::map<std::string, size_t> where;
    // Every name counts, even one the decoder does not read, so any duplicate fails the load.
    // emplace leaves the first entry in place and reports false. The loop must finish before files
    // is moved from below, and it expects no null pointers.
    for (size_t i = 0; i < files.size(); ++i)
        for (const std::string& name : files[i]->names())
            if (!where.emplace(name, i).second)
                return make_error("tensor {} is stored in two weight files", name);
    // Sharing the vector through source.owner lets the mapped files live on while tensors still
    // view them. The move keeps the order, so the indexes in where still fit.
    auto owner = std::make_shared<const std::vector<std::shared_ptr<const ml::SafetensorsFile>>>(
        std::move(files));
    const bool tied = config.tie_word_embeddings;
    ModelWeights::TensorSource source;
    source.name = qwen2_safetensors_name;
    // Captures locals by reference, so it may be called only while this function runs. It has
    // three answers: a tensor, an empty optional for an absent one, or an error.
    source.find = [&](const std::string& name) -> Result<std::optional<ml::Tensor>> {
        const bool output = name == weight_name(Qwen2Weight::Output);
        if (output && tied) return std::optional<ml::Tensor>();
        auto it = where.find(name);
        // The tensor table marks the output matrix optional, so an empty answer here would look
        // the same as the tied case; the error keeps the two apart. Other absent names are left
        // for the caller to judge.
        if (it == where.end()) {
            // An untied checkpoint must have its own output matrix.
            if (output) return ml::missing_tensor(name);
            return std::optional<ml::Tensor>();
        }
        VANTOREL_ASSIGN_OR_RETURN(ml::Tensor t, (*owner)[it->second]->get(name));
        return std::optional<ml::Tensor>(std::move(t));
    };
    source.owner = owner;
    return ModelWeights::from_tensors(config.sizes, source);
}

Result<ModelWeights> qwen2_from_safetensors_files(const Qwen2CheckpointConfig& config,
                                                  const std::vector<std::filesystem::path>& paths,
                                                  ml::ComputeDevice device) {
    std::vector<std::shared_ptr<const ml::SafetensorsFile>> files;
    // Files open in path order and the first failure returns, releasing those already opened. The
    // device is not tested until all are open.
    for (const std::filesystem::path& p : paths) {
        VANTOREL_ASSIGN_OR_RETURN(ml::SafetensorsFile f, ml::SafetensorsFile::open(p));
        files.push_back(std::make_shared<const ml::SafetensorsFile>(std::move(f)));
    }
    return qwen2_from_safetensors(config, std::move(files), device);
}

}  // namespace vantorel::llm
