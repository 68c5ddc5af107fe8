#include "ml/tokenizer/vocab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::ml {
namespace {

TEST(Vocab, FindsEveryTextAndTheTextOfEveryIdInLargeVocabularies) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 40'000; ++i) tokens.push_back("t" + std::to_string(i * 7919 % 100'003));
    std::string text = "{";
    for (size_t i = 0; i < tokens.size(); ++i) {
        text += (i ? ",\"" : "\"") + tokens[i] + "\":" + std::to_string(i);
    }
    auto object = parse_json(text + "}");
    ASSERT_TRUE(object.ok());
    auto listed = Vocab::from_list(tokens, "test");
    auto keyed = Vocab::from_object(*object, "test");
    ASSERT_TRUE(listed.ok() && keyed.ok());
    for (const Vocab* v : {&*listed, &*keyed}) {
        EXPECT_EQ(v->size(), tokens.size());
        for (size_t i = 0; i < tokens.size(); ++i) {
            ASSERT_EQ(v->find(tokens[i]), static_cast<uint32_t>(i)) << tokens[i];
            ASSERT_EQ(v->token(static_cast<uint32_t>(i)), tokens[i]);
        }
        EXPECT_FALSE(v->find("t100004"));
        EXPECT_FALSE(v->find(""));
        EXPECT_FALSE(v->token(static_cast<uint32_t>(tokens.size())));
    }
}

TEST(Vocab, SharedIdsAndRepeatedTexts) {
    // Two texts for one id: both find it, the later is its text; ids may leave gaps.
    auto keyed = Vocab::from_object(Json{{"a", 0u}, {"b", 5u}, {"c", 5u}}, "test");
    ASSERT_TRUE(keyed.ok());
    EXPECT_EQ(keyed->find("b"), 5u);
    EXPECT_EQ(keyed->find("c"), 5u);
    EXPECT_EQ(keyed->token(5), "c");
    EXPECT_FALSE(keyed->token(3));
    EXPECT_EQ(keyed->size(), 3u);
    // One text at two ids: it finds the later id, and each id still gives the text.
    auto listed = Vocab::from_list({"x", "y", "x"}, "test");
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->find("x"), 2u);
    EXPECT_EQ(listed->token(0), "x");
    EXPECT_EQ(listed->token(2), "x");
    EXPECT_EQ(listed->size(), 2u);
    auto empty = Vocab::from_list({}, "test");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->find("x"));
}

}  // namespace
}  // namespace vantorel::ml
