// The full-precision Qwen2 checkpoint: the bfloat16 twin of the tiny model against its NumPy
// reference (weights kept as bfloat16 views), untied output matrices, and the refusals of
// config.json.
#include <gtest/gtest.h>

#include <cmath>

#include "core/file_io.h"
#include "core/json.h"
#include "llm/qwen2_checkpoint.h"
#include "ml/tensor/fixture_arrays.h"
#include "ml/tensor/model_file_writer.h"
#include "support/temp_dir.h"

namespace vantorel::llm {
namespace {

const std::string kQwen2CheckpointData = VANTOREL_TEST_DATA_DIR;
const std::string kQwen2CheckpointTwin = kQwen2CheckpointData + "/tiny-qwen2-bf16";

// Parses the twin's config.json, after replacing one field if edit_key is given, so a test states
// only what differs. The edited JSON is turned back into text and goes through the same parser as
// a real file.
Qwen2CheckpointConfig twin_config(const std::string& edit_key = "", Json value = nullptr) {
    auto text = read_file_bounded(kQwen2CheckpointTwin + "/config.json", 1 << 20);
    EXPECT_TRUE(text.ok());
    auto j = parse_json(*text);
    EXPECT_TRUE(j.ok());
    if (!edit_key.empty()) (*j)[edit_key] = value;
    auto c = qwen2_config_from_json(dump_json(*j));
    EXPECT_TRUE(c.ok()) << c.error().message();
    // A failed parse is already recorded above; the default config returned in that case avoids
    // reading a value that is not there.
    return c.value_or(Qwen2CheckpointConfig{});
}

// Feeds the ids in slices of at most 128, starting at position 0, so each call begins a new
// sequence whatever the model has cached. The buffer is overwritten by each slice and ends with
// the logits of the last id.
std::vector<float> last_logits(ModelWeights& m, const std::vector<uint32_t>& ids) {
    std::vector<float> logits(static_cast<size_t>(m.config().vocab));
    for (size_t at = 0; at < ids.size(); at += 128) {
        const size_t len = std::min<size_t>(128, ids.size() - at);
        auto r = m.forward_into(std::span<const uint32_t>(ids).subspan(at, len),
                                static_cast<int64_t>(at), logits);
        EXPECT_TRUE(r.ok()) << r.error().message();
    }
    return logits;
}

TEST(Qwen2Checkpoint, Bf16TwinMatchesItsReference) {
    testing::FixtureArrays ref(kQwen2CheckpointData + "/qwen2_bf16_reference.bin");
    auto m =
        qwen2_from_safetensors_files(twin_config(), {kQwen2CheckpointTwin + "/model.safetensors"});
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->config().rope_base, 1e6f);
    EXPECT_EQ(m->config().context_length, 512);
    // The weights are the file's bfloat16 values, not widened copies.
    EXPECT_EQ(m->layers()[0].query.dtype(), ml::DType::BF16);
    // A matrix from another layer and another part of the block, so that the check does not rest
    // on the attention weights alone.
    EXPECT_EQ(m->layers()[1].mlp.down.dtype(), ml::DType::BF16);

    const auto& p = ref.get("prompt_ids").i32;
    const std::vector<uint32_t> prompt(p.begin(), p.end());
    const std::vector<float> got = last_logits(*m, prompt);
    const auto& want = ref.f32("prompt_logits");
    const float each = ref.f32("tolerance")[0];
    // Asserted first because the loop indexes want by the length of got.
    ASSERT_EQ(got.size(), want.size());
    double err = 0, norm = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], each) << "logit " << i;
        // Errors and reference values are squared and summed in double, so that adding many small
        // squares loses little precision.
        err += (got[i] - want[i]) * double(got[i] - want[i]);
        norm += double(want[i]) * want[i];
    }
    EXPECT_LT(std::sqrt(err / norm), ref.f32("tolerance")[1]);

    // Untied: lm_head.weight is required, and read when present (here a copy of the table).
    auto untied = twin_config("tie_word_embeddings", false);
    // Only the config changes here: the weight file still has no lm_head.weight, so the load must
    // fail and not fall back to the embedding table.
    auto missing =
        qwen2_from_safetensors_files(untied, {kQwen2CheckpointTwin + "/model.safetensors"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "tensor lm_head.weight is missing");
    auto file = ml::SafetensorsFile::open(kQwen2CheckpointTwin + "/model.safetensors");
    ASSERT_TRUE(file.ok());
    // Rebuilds the checkpoint tensor by tensor with names, types, shapes and bytes kept, so the
    // added head is the only difference from the twin.
    std::vector<testing::SafetensorsTensor> tensors;
    for (const std::string& name : file->names()) {
        auto t = file->get(name);
        ASSERT_TRUE(t.ok());
        const std::string bytes(static_cast<const char*>(t->raw()), t->nbytes());
        tensors.push_back({name, file->find(name)->dtype_name, t->shape(), bytes});
        // The head gets the table's own bytes under the new name, so the untied model must compute
        // exactly what the tied one does.
        if (name == "model.embed_tokens.weight")
            tensors.push_back({"lm_head.weight", "BF16", t->shape(), bytes});
    }
    testing::TempDir dir;
    testing::write_file(dir / "untied.safetensors", testing::safetensors_bytes(tensors));
    auto with_head = qwen2_from_safetensors_files(untied, {dir / "untied.safetensors"});
    ASSERT_TRUE(with_head.ok()) << with_head.error().message();
    // Exact equality is right here: the weights are the same values, and last_logits starts again
    // at position 0.
    EXPECT_EQ(last_logits(*with_head, prompt), got);

    // A tensor in two weight files is a damaged checkpoint.
    auto twice = qwen2_from_safetensors_files(
        twin_config(), {kQwen2CheckpointTwin + "/model.safetensors", dir / "untied.safetensors"});
    // The rebuilt file holds every tensor of the original, so giving both files stores each of
    // those twice.
    ASSERT_FALSE(twice.ok());
    // Only part of the message is matched, because which of the repeated tensors is reported first
    // is not fixed by this test.
    EXPECT_EQ(twice.error().message().find("is stored in two weight files") != std::string::npos,
              true)
        << twice.error().message();
}

TEST(Qwen2Checkpoint, ConfigRefusals) {
    // The object is left open on purpose: each case appends its fields and the loop adds the
    // closing brace. The fields given here are enough for a config to be accepted, as the first
    // case shows.
    const std::string base =
        R"({"hidden_size": 256, "intermediate_size": 512, "num_attention_heads": 4,
            "num_hidden_layers": 2, "vocab_size": 285)";
    struct Case {
        std::string extra;  // appended fields
        std::string error;  // empty: accepted
    };
    // In the accepted second case the window size is present but its switch is false, so it must
    // be ignored. The refused cases each add one bad field, so the error can only come from that
    // field.
    const Case cases[] = {
        {"", ""},
        {R"(, "use_sliding_window": false, "sliding_window": 4096, "hidden_act": "silu")", ""},
        {R"(, "use_sliding_window": true)",
         "config.json: sliding-window attention (\"use_sliding_window\": true) is not supported"},
        {R"(, "hidden_act": "gelu")",
         "config.json: activation \"gelu\" is not supported (only \"silu\")"},
        {R"(, "num_key_value_heads": 3)",
         "config.json: 4 query heads are not a multiple of the 3 key/value heads"},
        {R"(, "rope_theta": "big")", "config.json: \"rope_theta\" must be a number, got \"big\""},
        {R"(, "tie_word_embeddings": 1)",
         "config.json: \"tie_word_embeddings\" must be true or false, got 1"},
        {R"(, "max_position_embeddings": -1)",
         "config.json: the model's context length of -1 is outside 1 to 262144"},
    };
    for (const Case& c : cases) {
        auto r = qwen2_config_from_json(base + c.extra + "}");
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.extra << ": " << r.error().message();
            // The cases accepted here set none of the fields checked below, so these are the
            // parser's defaults: 4 key/value heads for the 4 query heads, and an untied output.
            EXPECT_EQ(r->sizes.kv_heads, 4);  // defaults to the query heads
            EXPECT_EQ(r->sizes.context_length, 32768);
            EXPECT_EQ(r->sizes.rope_base, 10000.0f);
            EXPECT_FALSE(r->tie_word_embeddings);
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.extra;
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Several required fields are absent here; the message names only the first one found missing,
    // so this also pins the order of the checks.
    auto missing = qwen2_config_from_json(R"({"hidden_size": 256})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "config.json: missing \"intermediate_size\"");
}

}  // namespace
}  // namespace vantorel::llm
