// The chat template against renderings of the fixture's ChatML template by Jinja2 (written by
// tools/fixtures/make_qwen2_fixtures.py), and the encoding of its prompts: the template's
// markers become control tokens, special-token texts inside messages stay text.
#include <gtest/gtest.h>

#include "core/file_io.h"
#include "core/json.h"
#include "llm/gguf_tokenizer.h"
#include "llm/templates.h"
#include "ml/tensor/model_file_writer.h"

namespace vantorel::llm {
namespace {

// Each test sets two routes to the same result against each other: built prompts against stored
// renderings, encoded ids against a plain encoding, and a tokenizer made from GGUF metadata
// against one read from tokenizer.json. One tokenizer, loaded on first use, is shared by the
// helpers and is the reference for the id checks. The last test builds small GGUF files in memory
// and compares the full text of each refusal.
const std::string kData = VANTOREL_TEST_DATA_DIR;

// The function-local static loads the file once, on the first call. EXPECT stands here because the
// ASSERT macros return without a value and so only fit void functions.
const ml::Tokenizer& tokenizer() {
    static const ml::Tokenizer t = [] {
        auto r = ml::Tokenizer::from_file(kData + "/tiny-qwen2/tokenizer.json");
        EXPECT_TRUE(r.ok()) << r.error().message();
        return std::move(*r);
    }();
    return t;
}

// Any name other than "system" and "assistant" becomes User, so an unexpected role in the fixture
// is not reported here.
Role role_of(const std::string& name) {
    if (name == "system") return Role::System;
    if (name == "assistant") return Role::Assistant;
    return Role::User;
}

// Encodes the prompt as one string, which gives the tokenizer no way to tell the template's own
// markers from the same text quoted in a message. encode_chat is measured against this.
std::vector<uint32_t> plain_ids(const std::string& text) {
    auto e = tokenizer().encode(text, true);
    EXPECT_TRUE(e.ok());
    return e->ids;
}

TEST(ChatTemplate, EqualsTheTemplatesRenderings) {
    auto text = read_file_bounded(kData + "/chat_template_renderings.json", 1 << 20);
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto cases = parse_json(*text);
    ASSERT_TRUE(cases.ok());
    // The floor keeps an empty or cut-down fixture from passing with hardly anything compared.
    ASSERT_GE(cases->size(), 8u);
    for (const Json& c : *cases) {
        const std::string name = c["name"];
        std::vector<ChatMessage> messages;
        for (const Json& m : c["messages"]) messages.push_back({role_of(m["role"]), m["content"]});
        const ChatPrompt p = ChatFormat::build_chat(messages);
        EXPECT_EQ(p.text, c["prompt"].get<std::string>()) << name;
        // Two markers per message and the assistant's opening; each spells its token.
        ASSERT_EQ(p.markers.size(), 2 * messages.size() + 1) << name;
        // A marker is a half-open pair of offsets into p.text: "<|im_start|>" has 12 characters,
        // so at the start of the prompt its pair is 0 and 12.
        for (auto [begin, end] : p.markers) {
            const std::string marker = p.text.substr(begin, end - begin);
            EXPECT_TRUE(marker == "<|im_start|>" || marker == "<|im_end|>")
                << name << ": " << marker;
        }

        auto ids = encode_chat(tokenizer(), p);
        ASSERT_TRUE(ids.ok()) << name;
        // The case is picked by its name in the fixture. Under another name it would go to the
        // equality check and fail there, since its ids differ from the plain encoding.
        const bool quoted = name == "quoted markers";
        if (!quoted) {
            // Without quoted markers the ids are those of the plain text.
            EXPECT_EQ(*ids, plain_ids(p.text)) << name;
        } else {
            // The message's "<|im_end|>" and "<|im_start|>" are text: the only control tokens
            // are the template's five, and the quoted ones spell out as ordinary tokens.
            const uint32_t start = *tokenizer().token_to_id("<|im_start|>");
            const uint32_t end = *tokenizer().token_to_id("<|im_end|>");
            std::vector<uint32_t> control;
            for (uint32_t id : *ids)
                if (id == start || id == end) control.push_back(id);
            // Two messages give 2 * 2 + 1 = 5 markers. A quoted marker encoded as a control token
            // would add a sixth entry or more to the list.
            EXPECT_EQ(control, (std::vector<uint32_t>{start, end, start, end, start})) << name;
            // With false the control tokens are spelled out too, so the ids must give back the
            // whole prompt, markers included.
            EXPECT_EQ(tokenizer().decode(*ids, false), p.text);
            EXPECT_NE(*ids, plain_ids(p.text));
        }
    }
}

TEST(ChatTemplate, MetadataTokenizerMatchesTheTokenizerJson) {
    auto file = ml::GgufFile::open(kData + "/tiny-qwen2/model-q4_k_m.gguf");
    ASSERT_TRUE(file.ok()) << file.error().message();
    auto from_gguf = tokenizer_from_gguf(*file);
    ASSERT_TRUE(from_gguf.ok()) << from_gguf.error().message();
    // The texts cover runs of spaces, mixed line breaks, several scripts, an emoji with a
    // skin-tone modifier, digits, marker texts and the empty string.
    const char* texts[] = {
        "hello world",
        "Hello World, it's 12 o'clock!",
        "  leading spaces\n\ntwo breaks\r\n",
        "你好 мир 👋🏽 café",
        "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n",
        "a<|endoftext|>b",
        "tabs\tand 123456 digits",
        "",
    };
    for (const char* text : texts) {
        auto want = tokenizer().encode(text, true);
        auto got = from_gguf->encode(text, true);
        ASSERT_TRUE(want.ok() && got.ok()) << text;
        EXPECT_EQ(got->ids, want->ids) << text;
        EXPECT_EQ(from_gguf->decode(got->ids, true), tokenizer().decode(want->ids, true)) << text;
    }
    for (const char* special : {"<|im_end|>", "<|endoftext|>", "<|im_start|>"})
        EXPECT_EQ(from_gguf->token_to_id(special), tokenizer().token_to_id(special)) << special;
}

TEST(ChatTemplate, MetadataTokenizerOfAnotherKindIsRefused) {
    struct Case {
        const char* model;  // nullptr: no tokenizer.ggml.model
        const char* pre;    // nullptr: no tokenizer.ggml.pre
        std::string error;
    };
    // Each case has one wrong field and a valid other one, so the message shows which field caused
    // the refusal.
    const Case cases[] = {
        {nullptr, "qwen2", "the model file has no tokenizer (tokenizer.ggml.model is missing)"},
        {"llama", "qwen2",
         "the model file's tokenizer is of kind \"llama\"; only the byte-level BPE kind "
         "\"gpt2\" is read"},
        {"gpt2", "llama-bpe",
         "the model file's tokenizer has the pre-tokenizer \"llama-bpe\"; only \"qwen2\" is "
         "read"},
        {"gpt2", nullptr,
         "the model file's tokenizer has the pre-tokenizer \"(none)\"; only \"qwen2\" is read"},
    };
    for (const Case& c : cases) {
        testing::GgufBuilder b;
        // A null leaves the key out of the file altogether, which is a different input from an
        // empty string.
        if (c.model) b.kv_string("tokenizer.ggml.model", c.model);
        if (c.pre) b.kv_string("tokenizer.ggml.pre", c.pre);
        b.kv_string_array("tokenizer.ggml.tokens", {"a", "b"});
        b.kv_string_array("tokenizer.ggml.merges", {"a b"});
        // The span passed to parse points into this string. The shared pointer goes along with it,
        // and the local copy keeps the bytes alive for as long as the file is used.
        auto bytes = std::make_shared<std::string>(b.build());
        auto file = ml::GgufFile::parse(
            bytes, {reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, "t.gguf");
        ASSERT_TRUE(file.ok()) << file.error().message();
        auto t = tokenizer_from_gguf(*file);
        ASSERT_FALSE(t.ok()) << c.error;
        EXPECT_EQ(t.error().message(), c.error);
    }
}

}  // namespace
}  // namespace vantorel::llm
