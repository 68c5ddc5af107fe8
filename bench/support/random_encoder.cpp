/*
 * Builds safetensors data with random values, either as one string in memory or block by block
 * into a file. Both ways share safetensors_header(), which turns a list of names and shapes into
 * the JSON header and the size of the data. Both also start the same generator from the same seed,
 * so equal shapes give equal bytes.
 */
#include "random_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantorel::ml {

// Fields not set here keep the defaults of EncoderConfig. The hidden size must divide evenly among
// the heads: 384 / 12 = 32 values each.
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

// Gives 5 embedding tensors and 16 per layer, so 12 layers make 197. The order of the list is the
// order of the data in the file.
TensorShapes encoder_tensor_shapes(const EncoderConfig& c, const std::string& prefix) {
    TensorShapes shapes = {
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
        // Weights are stored as outputs x inputs, so this one and output.dense.weight have
        // mirrored shapes.
        shapes.push_back({p + "intermediate.dense.weight", {c.intermediate_size, c.hidden_size}});
        shapes.push_back({p + "intermediate.dense.bias", {c.intermediate_size}});
        shapes.push_back({p + "output.dense.weight", {c.hidden_size, c.intermediate_size}});
        shapes.push_back({p + "output.dense.bias", {c.hidden_size}});
        shapes.push_back({p + "output.LayerNorm.weight", {c.hidden_size}});
        shapes.push_back({p + "output.LayerNorm.bias", {c.hidden_size}});
    }
    for (auto& [name, shape] : shapes) name = prefix + name;
    return shapes;
}

namespace {

// The padded header text of F32 tensors laid out one after another; `data_bytes` receives
// the length of the data section.
std::string safetensors_header(const TensorShapes& shapes, uint64_t& data_bytes) {
    Json header = Json::object();
    uint64_t offset = 0;
    for (const auto& [name, shape] : shapes) {
        // Four bytes a value: a first tensor of 1000 x 384 takes 1,536,000 bytes at offsets 0 to
        // 1,536,000, and the next begins where it ends.
        const uint64_t bytes = static_cast<uint64_t>(shape_numel(shape).value()) * 4;
        header[name] = {
            {"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    // Padded with spaces, which JSON ignores, to a multiple of 8, so that the data after the
    // 8-byte length and the text starts on such a multiple too: 1,003 characters become 1,008.
    // Offsets count from the start of the data, so padding does not shift them.
    std::string text = header.dump();
    while (text.size() % 8) text += ' ';
    data_bytes = offset;
    return text;
}

}  // namespace

std::shared_ptr<std::string> random_encoder_weights(const EncoderConfig& c) {
    uint64_t offset = 0;
    const std::string text = safetensors_header(encoder_tensor_shapes(c), offset);
    auto file = std::make_shared<std::string>(8 + text.size() + offset, '\0');
    const uint64_t n = text.size();
    // The length goes out in the machine's byte order; the format wants little-endian.
    std::memcpy(file->data(), &n, 8);
    std::memcpy(file->data() + 8, text.data(), text.size());
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    auto* values = reinterpret_cast<float*>(file->data() + 8 + text.size());
    for (uint64_t i = 0; i < offset / 4; ++i) values[i] = d(rng);
    return file;
}

Result<uint64_t> write_random_safetensors(const std::filesystem::path& path,
                                          const TensorShapes& shapes) {
    uint64_t data_bytes = 0;
    const std::string text = safetensors_header(shapes, data_bytes);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return make_error("cannot write {}", path.string());
    const uint64_t n = text.size();
    bool ok = std::fwrite(&n, 8, 1, out) == 1 && std::fwrite(text.data(), 1, n, out) == n;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    // About a million floats, 4 MiB, is all the tensor data held at once.
    std::vector<float> block(1 << 20);
    for (uint64_t left = data_bytes / 4; ok && left > 0;) {
        // The last block may be short: 2,500,000 values go out as 1,048,576 twice and then
        // 402,848.
        const size_t count = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        for (size_t i = 0; i < count; ++i) block[i] = d(rng);
        ok = std::fwrite(block.data(), 4, count, out) == count;
        left -= count;
    }
    // fclose comes first in the expression so that the file is closed even after a failed write;
    // it also flushes, so a full disk may show only here.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) return make_error("cannot write {}", path.string());
    return data_bytes;
}

}  // namespace vantorel::ml
