/*
 * Builds a model cache on disk from generated tensors and small fixtures, and obtains the database
 * key of a data folder. The cache functions share one path: a repository object lays out its
 * folders, then each file's bytes are hashed, stored under that hash and linked by name into the
 * snapshot. The text model gets small generated weights, the image-text model gets full-size zeros
 * that are hashed without being read back, and the chat model is copied from fixtures into two
 * repositories. Failures are recorded as test failures in the running test.
 */
#include "start_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "llm/model_registry.h"
#include "ml/clip_embedder.h"
#include "ml/clip_model.h"
#include "ml/embedder.h"
#include "ml/sha256.h"
#include "ml/tensor/model_file_writer.h"
#include "security/encryption_key.h"
#include "security/key_file_store.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

namespace fs = std::filesystem;

namespace {

// A repository in the model cache under `models` the way the hub client leaves a finished
// download: refs/<revision> names a commit, blobs/<sha-256> hold the bytes, and
// snapshots/<commit>/<file> are relative links into blobs.
class CachedRepo {
  public:
    CachedRepo(const fs::path& models, std::string_view repo_id, const std::string& revision) {
        std::string folder = "models--" + std::string(repo_id);
        // Searching again from the start is fine because the inserted "--" holds no slash, so each
        // pass removes one: "a/b" becomes "models--a--b".
        for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/'))
            folder.replace(at, 1, "--");
        dir_ = models / folder;
        write_file(dir_ / "refs" / revision, commit_);
        fs::create_directories(dir_ / "snapshots" / commit_);
        fs::create_directories(dir_ / "blobs");
    }

    void add(const std::string& name, const std::string& bytes) {
        // Fixture bytes are passed straight in from a file read, so one that reads as empty fails
        // here under its name. A failed ASSERT returns from this method only; the caller carries
        // on.
        ASSERT_FALSE(bytes.empty()) << name;
        auto sha = ml::Sha256::create();
        ASSERT_TRUE(sha.ok()) << sha.error().message();
        sha->update(bytes);
        const std::string blob = sha->hex_digest();
        write_file(dir_ / "blobs" / blob, bytes);
        link(name, blob);
    }

    // A weights file of all-zero F32 tensors at full size, written sparse (no disk used).
    void add_zero_weights(const std::string& name,
                          const std::vector<std::pair<std::string, ml::Shape>>& tensors) {
        // The blob's final name is its hash, which is not known yet, so the file is written under
        // a temporary name and renamed once the digest is complete.
        const fs::path partial = dir_ / "blobs" / "weights.incomplete";
        const auto header = write_zero_f32_safetensors(partial, tensors);
        ASSERT_TRUE(header.has_value()) << partial;
        auto sha = ml::Sha256::create();
        ASSERT_TRUE(sha.ok()) << sha.error().message();
        sha->update(*header);
        const std::string zeros(1 << 20, '\0');
        // Everything after the header is zero bytes, so the digest is computed from a 1 MiB buffer
        // of zeros instead of reading the file. A tail of 2.5 MiB takes three updates: 1, 1 and
        // 0.5 MiB.
        for (uint64_t left = fs::file_size(partial) - header->size(); left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, zeros.size());
            sha->update(std::string_view(zeros).substr(0, n));
            left -= n;
        }
        const std::string blob = sha->hex_digest();
        fs::rename(partial, dir_ / "blobs" / blob);
        link(name, blob);
    }

  private:
    void link(const std::string& name, const std::string& blob) {
        // The target is resolved from the link's own directory, snapshots/<commit>, so two steps
        // up reach the repository folder. A name can be added once per repository: creating a link
        // that already exists throws.
        fs::create_symlink(fs::path("../../blobs") / blob, dir_ / "snapshots" / commit_ / name);
    }

    fs::path dir_;
    const std::string commit_ = "0123456789abcdef0123456789abcdef01234567";
};

}  // namespace

void cache_text_embedder(const fs::path& models) {
    const int64_t h = static_cast<int64_t>(ml::kDefaultEmbedderDimension), inter = 32;
    const int64_t vocab = 37, positions = 128;
    // Captured by reference and carried from one tensor to the next, so the weights depend on the
    // order of the calls below. Constant fills advance it too.
    uint32_t state = 0x2545f491u;
    auto tensor = [&](const std::string& name, std::vector<int64_t> shape, float fill) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        std::string bytes(static_cast<size_t>(n) * sizeof(float), '\0');
        for (int64_t i = 0; i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            // NaN as the fill asks for pseudo-random values. The top 24 bits of the state, divided
            // by 2^24, give [0, 1), which is shifted and scaled to [-0.05, 0.05): 12582912 gives
            // 0.75, then 0.25, then 0.025.
            const float v = std::isnan(fill)
                                ? (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.1f
                                : fill;
            std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof(float));
        }
        return SafetensorsTensor{name, "F32", std::move(shape), std::move(bytes)};
    };
    const float random = std::nanf("");
    std::vector<SafetensorsTensor> t;
    t.push_back(tensor("embeddings.word_embeddings.weight", {vocab, h}, random));
    t.push_back(tensor("embeddings.position_embeddings.weight", {positions, h}, random));
    t.push_back(tensor("embeddings.token_type_embeddings.weight", {2, h}, random));
    // Weight one and bias zero make the normalization's learned scale and shift neutral.
    auto norm = [&](const std::string& base) {
        t.push_back(tensor(base + ".weight", {h}, 1.0f));
        t.push_back(tensor(base + ".bias", {h}, 0.0f));
    };
    norm("embeddings.LayerNorm");
    const std::string layer = "encoder.layer.0.";
    for (const char* part : {"query", "key", "value"}) {
        t.push_back(tensor(layer + "attention.self." + part + ".weight", {h, h}, random));
        t.push_back(tensor(layer + "attention.self." + part + ".bias", {h}, random));
    }
    t.push_back(tensor(layer + "attention.output.dense.weight", {h, h}, random));
    t.push_back(tensor(layer + "attention.output.dense.bias", {h}, random));
    norm(layer + "attention.output.LayerNorm");
    // Shapes are output width first, so this layer widens h to inter and the next dense pair
    // brings it back.
    t.push_back(tensor(layer + "intermediate.dense.weight", {inter, h}, random));
    t.push_back(tensor(layer + "intermediate.dense.bias", {inter}, random));
    t.push_back(tensor(layer + "output.dense.weight", {h, inter}, random));
    t.push_back(tensor(layer + "output.dense.bias", {h}, random));
    norm(layer + "output.LayerNorm");

    // The sizes must agree with the tensors above: four come from the same constants, while the
    // single layer and the two token types are repeated by hand.
    const Json config = {{"architectures", {"BertModel"}},
                         {"model_type", "bert"},
                         {"vocab_size", vocab},
                         {"hidden_size", h},
                         {"num_hidden_layers", 1},
                         {"num_attention_heads", 6},
                         {"intermediate_size", inter},
                         {"hidden_act", "gelu"},
                         {"max_position_embeddings", positions},
                         {"type_vocab_size", 2},
                         {"layer_norm_eps", 1e-12},
                         {"pad_token_id", 0}};
    CachedRepo repo(models, ml::kDefaultEmbedderRepo, "main");
    repo.add("config.json", config.dump());
    repo.add("tokenizer.json",
             read_file(fs::path(VANTOREL_SOURCE_DIR) / "tests/ml/data/tiny-bert/tokenizer.json"));
    repo.add("model.safetensors", safetensors_bytes(t));
}

void cache_image_text_embedder(const fs::path& models) {
    CachedRepo repo(models, ml::kClipRepo, std::string(ml::kClipRevision));
    // The tensor names and shapes come from the model code's own table, so the file follows that
    // configuration without a list kept here.
    repo.add_zero_weights(std::string(ml::kClipWeightsFile),
                          ml::clip_tensor_table(ml::ClipConfig::vit_b_32()));
    repo.add("tokenizer.json",
             read_file(fs::path(VANTOREL_SOURCE_DIR) / "tests/ml/data/tiny-clip/tokenizer.json"));
}

void cache_chat_model(const fs::path& models) {
    const llm::LlmModelSpec* row = llm::find_llm_model("qwen2.5-3b-q4");
    ASSERT_NE(row, nullptr);
    // Both optional fields are dereferenced below, so a row lacking either stops here.
    ASSERT_TRUE(row->gguf_filename && row->tokenizer_repo);
    const fs::path fixture = fs::path(VANTOREL_SOURCE_DIR) / "tests/llm/data/tiny-qwen2-long";
    CachedRepo weights(models, row->repo, "main");
    // Stored under the file name the registry row gives, not the fixture's own.
    weights.add(*row->gguf_filename, read_file(fixture / "model-q4_k_m.gguf"));
    CachedRepo tokenizer(models, *row->tokenizer_repo, "main");
    tokenizer.add("tokenizer.json", read_file(fixture / "tokenizer.json"));
}

DatabaseKey folder_key(const fs::path& app_dir) {
    KeyFileStore file(app_dir / kKeyFileName);
    auto key =
        get_or_create_encryption_key(KeySources{nullptr, &file, app_dir / kDatabaseFileName});
    // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
    // test is marked failed and still receives a placeholder key.
    EXPECT_TRUE(key.ok()) << key.error().message();
    return key.ok() ? *key : DatabaseKey(DatabaseKey::Bytes{});
}

}  // namespace vantorel::testing
