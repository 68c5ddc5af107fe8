// Files the tokeniser must refuse with an error naming what is wrong, and inputs it must
// refuse to encode.
#include <gtest/gtest.h>

#include "core/file_io.h"
#include "core/json.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::ml {
namespace {

const std::string kData = VANTOREL_TEST_DATA_DIR;

Json fixture(const std::string& name) {
    auto text = read_file_bounded(kData + "/" + name + ".json", 16 << 20);
    EXPECT_TRUE(text.ok());
    return parse_json(text.value_or("{}")).value_or(Json::object());
}

TEST(TokenizerMalformed, RefusedWithClearError) {
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        const char* expected;  // a part of the error text
    };
    const Json bert = fixture("bert_wordpiece");
    const Json gpt2 = fixture("gpt2_bpe");
    const Json xlmr = fixture("xlmr_unigram");
    const std::vector<std::pair<const Json*, Case>> cases = {
        {&bert,
         {"unknown normalizer",
          [](Json& j) {
              j["normalizer"] = {{"type", "Cyrillic"}};
          },
          "unsupported normalizer type \"Cyrillic\""}},
        {&bert,
         {"unknown pre-tokeniser",
          [](Json& j) {
              j["pre_tokenizer"] = {{"type", "UnicodeScripts"}};
          },
          "unsupported pre_tokenizer type \"UnicodeScripts\""}},
        {&bert,
         {"unknown model", [](Json& j) { j["model"]["type"] = "WordLevel"; },
          "unsupported model type \"WordLevel\""}},
        {&bert,
         {"unknown post-processor",
          [](Json& j) {
              j["post_processor"] = {{"type", "Fancy"}};
          },
          "unsupported post_processor type \"Fancy\""}},
        {&bert,
         {"unknown decoder",
          [](Json& j) {
              j["decoder"] = {{"type", "CTC"}};
          },
          "unsupported decoder type \"CTC\""}},
        {&bert,
         {"nested unknown component",
          [](Json& j) {
              j["normalizer"] = {{"type", "Sequence"},
                                 {"normalizers", {{{"type", "NFC"}}, {{"type", "Nope"}}}}};
          },
          "unsupported normalizer type \"Nope\""}},
        {&bert, {"no model", [](Json& j) { j.erase("model"); }, "has no \"model\""}},
        {&bert,
         {"vocabulary id past the limit", [](Json& j) { j["model"]["vocab"]["huge"] = 3000000; },
          "exceeds the limit"}},
        {&bert,
         {"vocabulary id not a number", [](Json& j) { j["model"]["vocab"]["x"] = "7"; },
          "is not a non-negative integer"}},
        {&bert,
         {"unknown split behaviour",
          [](Json& j) {
              j["pre_tokenizer"] = {{"type", "Punctuation"}, {"behavior", "Sideways"}};
          },
          "unsupported split behavior \"Sideways\""}},
        {&bert,
         {"truncation shorter than the special tokens",
          [](Json& j) {
              j["truncation"] = {{"max_length", 1}};
          },
          "shorter than the 2 special tokens"}},
        {&bert,
         {"template naming an undefined token",
          [](Json& j) { j["post_processor"]["single"][0]["SpecialToken"]["id"] = "[BOS]"; },
          "\"[BOS]\" is not defined"}},
        {&gpt2,
         {"merge of an unknown token", [](Json& j) { j["model"]["merges"].push_back("zzz qqq"); },
          "names a token not in the vocabulary: \"zzz\""}},
        {&gpt2,
         {"merge result missing", [](Json& j) { j["model"]["merges"].push_back("a b"); },
          "makes \"ab\", which is not in the vocabulary"}},
        {&gpt2,
         {"merge not a pair", [](Json& j) { j["model"]["merges"].push_back("a b c"); },
          "is not two tokens"}},
        {&gpt2,
         {"dropout", [](Json& j) { j["model"]["dropout"] = 0.1; }, "dropout 0.1 is not supported"}},
        {&gpt2,
         {"bad regex",
          [](Json& j) {
              j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}};
          },
          "invalid regular expression"}},
        {&xlmr,
         {"truncated character map",
          [](Json& j) { j["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "AAAA/w=="; },
          "Precompiled normalizer: precompiled charsmap has an invalid trie size"}},
        {&xlmr,
         {"unk_id outside the vocabulary", [](Json& j) { j["model"]["unk_id"] = 5000; },
          "unk_id 5000 is outside the vocabulary"}},
        {&xlmr,
         {"Unigram entry without a score", [](Json& j) { j["model"]["vocab"][4] = {"x"}; },
          "entry 4 is not [piece, score]"}},
    };
    for (const auto& [base, c] : cases) {
        SCOPED_TRACE(c.what);
        Json j = *base;
        c.edit(j);
        auto t = Tokenizer::from_json(dump_json(j));
        ASSERT_FALSE(t.ok());
        EXPECT_NE(t.error().message().find(c.expected), std::string::npos) << t.error().message();
    }
}

TEST(TokenizerMalformed, BadFilesAndInputs) {
    auto not_json = Tokenizer::from_json("{\"model\": ");
    ASSERT_FALSE(not_json.ok());
    EXPECT_NE(not_json.error().message().find("tokenizer.json"), std::string::npos);
    EXPECT_FALSE(Tokenizer::from_json("[1, 2]").ok());
    auto missing = Tokenizer::from_file(kData + "/no_such_file.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("no_such_file.json"), std::string::npos);

    auto tok = Tokenizer::from_file(kData + "/gpt2_bpe.json");
    ASSERT_TRUE(tok.ok());
    auto bad = tok->encode("caf\xC3 x", true);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("UTF-8"), std::string::npos);
}

TEST(TokenizerSettings, BatchPaddingAndTruncationFromCode) {
    auto tok = Tokenizer::from_file(kData + "/xlmr_unigram.json");
    ASSERT_TRUE(tok.ok());
    PaddingParams pad;
    pad.pad_id = 1;
    pad.pad_token = "<pad>";
    tok->set_padding(pad);
    TruncationParams trunc;
    trunc.max_length = 6;
    ASSERT_TRUE(tok->set_truncation(trunc).ok());
    const std::vector<EncodeInput> batch = {{"hello", std::string("the world")},
                                            {"hello world the the the", std::string("hello")}};
    auto out = tok->encode_batch(batch, true);
    ASSERT_TRUE(out.ok());
    const Encoding& short_pair = out.value()[0];
    const Encoding& long_pair = out.value()[1];
    // The longer pair is cut to the limit (4 special tokens + 2 of text, the longer side first);
    // the shorter one is padded to its length on the right.
    EXPECT_EQ(long_pair.size(), 6u);
    EXPECT_EQ(long_pair.tokens, (std::vector<std::string>{"<s>", "\xE2\x96\x81hello", "</s>",
                                                          "</s>", "\xE2\x96\x81hello", "</s>"}));
    ASSERT_EQ(short_pair.size(), 6u);
    EXPECT_EQ(short_pair.tokens.back(), "</s>");
    trunc.max_length = 3;
    ASSERT_TRUE(tok->set_truncation(trunc).ok());
    auto too_short = tok->encode_pair("hello", "world", true);
    ASSERT_FALSE(too_short.ok());
    auto padded =
        tok->encode_batch(std::vector<EncodeInput>{{"hello", {}}, {"the hello", {}}}, true);
    ASSERT_TRUE(padded.ok());
    EXPECT_EQ(padded.value()[0].ids, (std::vector<uint32_t>{0, 15, 2}));
    EXPECT_EQ(padded.value()[0].attention_mask, (std::vector<uint32_t>{1, 1, 1}));
    ASSERT_TRUE(tok->set_truncation(std::nullopt).ok());
    auto unpadded =
        tok->encode_batch(std::vector<EncodeInput>{{"hello", {}}, {"the hello", {}}}, true);
    ASSERT_TRUE(unpadded.ok());
    EXPECT_EQ(unpadded.value()[0].ids, (std::vector<uint32_t>{0, 15, 2, 1}));
    EXPECT_EQ(unpadded.value()[0].attention_mask, (std::vector<uint32_t>{1, 1, 1, 0}));
}

}  // namespace
}  // namespace vantorel::ml
