#include "random_encoder.h"

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantorel::ml {

EncoderConfig minilm_config(int64_t layers) {
    EncoderConfig c;
    c.vocab_size = 1000;
    c.hidden_size = 384;
    c.num_layers = layers;
    c.num_heads = 12;
    c.intermediate_size = 1536;
    c.max_position_embeddings = 512;
    return c;
}

std::shared_ptr<std::string> random_encoder_weights(const EncoderConfig& c) {
    std::vector<std::pair<std::string, Shape>> shapes = {
        {"embeddings.word_embeddings.weight", {c.vocab_size, c.hidden_size}},
        {"embeddings.position_embeddings.weight", {c.max_position_embeddings, c.hidden_size}},
        {"embeddings.token_type_embeddings.weight", {c.type_vocab_size, c.hidden_size}},
        {"embeddings.LayerNorm.weight", {c.hidden_size}},
        {"embeddings.LayerNorm.bias", {c.hidden_size}}};
    for (int64_t l = 0; l < c.num_layers; ++l) {
        const std::string p = "encoder.layer." + std::to_string(l) + ".";
        for (const char* n : {"query", "key", "value"}) {
            shapes.push_back(
                {p + "attention.self." + n + ".weight", {c.hidden_size, c.hidden_size}});
            shapes.push_back({p + "attention.self." + n + ".bias", {c.hidden_size}});
        }
        shapes.push_back({p + "attention.output.dense.weight", {c.hidden_size, c.hidden_size}});
        shapes.push_back({p + "attention.output.dense.bias", {c.hidden_size}});
        shapes.push_back({p + "attention.output.LayerNorm.weight", {c.hidden_size}});
        shapes.push_back({p + "attention.output.LayerNorm.bias", {c.hidden_size}});
        shapes.push_back({p + "intermediate.dense.weight", {c.intermediate_size, c.hidden_size}});
        shapes.push_back({p + "intermediate.dense.bias", {c.intermediate_size}});
        shapes.push_back({p + "output.dense.weight", {c.hidden_size, c.intermediate_size}});
        shapes.push_back({p + "output.dense.bias", {c.hidden_size}});
        shapes.push_back({p + "output.LayerNorm.weight", {c.hidden_size}});
        shapes.push_back({p + "output.LayerNorm.bias", {c.hidden_size}});
    }
    Json header = Json::object();
    uint64_t offset = 0;
    for (const auto& [name, shape] : shapes) {
        const uint64_t bytes = static_cast<uint64_t>(shape_numel(shape).value()) * 4;
        header[name] = {
            {"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    std::string text = header.dump();
    while (text.size() % 8) text += ' ';
    auto file = std::make_shared<std::string>(8 + text.size() + offset, '\0');
    const uint64_t n = text.size();
    std::memcpy(file->data(), &n, 8);
    std::memcpy(file->data() + 8, text.data(), text.size());
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    auto* values = reinterpret_cast<float*>(file->data() + 8 + text.size());
    for (uint64_t i = 0; i < offset / 4; ++i) values[i] = d(rng);
    return file;
}

}  // namespace vantorel::ml
