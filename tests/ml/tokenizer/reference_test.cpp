// Every fixture tokeniser against the ids, tokens, type ids, offsets, masks and decoded text
// that an independent implementation computed for it (tools/fixtures/tokenizer).
#include <gtest/gtest.h>

#include <map>

#include "core/file_io.h"
#include "core/json.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::ml {
namespace {

const std::string kReferenceData = VANTOREL_TEST_DATA_DIR;

Json load_expected() {
    auto text = read_file_bounded(kReferenceData + "/expected.json", 16 << 20);
    EXPECT_TRUE(text.ok());
    auto j = parse_json(text.value_or(""), "expected.json");
    EXPECT_TRUE(j.ok());
    return j.value_or(Json::array());
}

TEST(TokenizerReference, MatchesIndependentImplementation) {
    const Json expected = load_expected();
    ASSERT_GT(expected.size(), 0u);
    std::map<std::string, Tokenizer> loaded;
    for (const Json& c : expected) {
        const std::string name = c["fixture"].get<std::string>();
        const std::string text = c["text"].get<std::string>();
        SCOPED_TRACE(name + ": " + text);
        if (!loaded.contains(name)) {
            auto t = Tokenizer::from_file(kReferenceData + "/" + name + ".json");
            ASSERT_TRUE(t.ok()) << t.error().message();
            loaded.emplace(name, std::move(t).value());
        }
        const Tokenizer& tok = loaded.at(name);
        const bool special = c["add_special_tokens"].get<bool>();
        std::vector<EncodeInput> batch{{text, {}}};
        if (!c["pair"].is_null()) batch[0].second = c["pair"].get<std::string>();
        auto encoded = tok.encode_batch(batch, special);
        ASSERT_TRUE(encoded.ok()) << encoded.error().message();
        const Encoding& e = encoded.value()[0];
        EXPECT_EQ(e.ids, c["ids"].get<std::vector<uint32_t>>());
        EXPECT_EQ(e.tokens, c["tokens"].get<std::vector<std::string>>());
        EXPECT_EQ(e.type_ids, c["type_ids"].get<std::vector<uint32_t>>());
        EXPECT_EQ(e.attention_mask, c["attention_mask"].get<std::vector<uint32_t>>());
        std::vector<std::pair<size_t, size_t>> offsets;
        for (const Json& o : c["offsets"])
            offsets.emplace_back(o[0].get<size_t>(), o[1].get<size_t>());
        EXPECT_EQ(e.offsets, offsets);
        EXPECT_EQ(tok.decode(e.ids, false), c["decoded"].get<std::string>());
        EXPECT_EQ(tok.decode(e.ids, true), c["decoded_skip_special"].get<std::string>());
    }
}

}  // namespace
}  // namespace vantorel::ml
