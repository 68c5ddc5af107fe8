// Where encoding finds special added tokens: anywhere by default, nowhere, or only at byte
// ranges the caller names; plain added tokens are found everywhere in each case.
#include <gtest/gtest.h>

#include "core/file_io.h"
#include "ml/tokenizer/tokenizer.h"

namespace vantorel::ml {
namespace {

// The Qwen2 fixture with one more, non-special added token.
Tokenizer special_scope_fixture() {
    auto text = read_file_bounded(std::string(VANTOREL_TEST_DATA_DIR) + "/qwen2_bpe.json", 1 << 20);
    EXPECT_TRUE(text.ok());
    auto j = parse_json(*text);
    EXPECT_TRUE(j.ok());
    (*j)["added_tokens"].push_back(
        {{"id", 285}, {"content", "<tool>"}, {"special", false}, {"normalized", false}});
    auto t = Tokenizer::from_json(dump_json(*j));
    EXPECT_TRUE(t.ok()) << t.error().message();
    return std::move(*t);
}

TEST(SpecialTokenScope, AnywhereNowhereOrAtRanges) {
    const Tokenizer t = special_scope_fixture();
    const uint32_t start = *t.token_to_id("<|im_start|>"), end = *t.token_to_id("<|im_end|>");
    const std::string text = "<|im_start|>a<|im_end|>b<tool>";  // markers at 0..12 and 13..23
    const auto ids = [&](const SpecialTokenScope& scope) {
        auto e = t.encode(text, true, scope);
        EXPECT_TRUE(e.ok());
        return e->ids;
    };
    const auto count = [](const std::vector<uint32_t>& v, uint32_t id) {
        return std::count(v.begin(), v.end(), id);
    };
    const auto anywhere = ids(SpecialTokenScope::anywhere());
    EXPECT_EQ(anywhere, t.encode(text, true)->ids);
    EXPECT_EQ(count(anywhere, start) + count(anywhere, end), 2);

    const auto nowhere = ids(SpecialTokenScope::nowhere());
    EXPECT_EQ(count(nowhere, start) + count(nowhere, end), 0);
    EXPECT_EQ(count(nowhere, 285), 1);  // plain added tokens still match
    EXPECT_EQ(t.decode(nowhere, false), text);

    // Only the first marker is named: the second stays text. A range that holds no special
    // token (here "a") is text too, and so is one that a match may not reach into.
    const auto first = ids(SpecialTokenScope::at({{0, 12}, {12, 13}}));
    EXPECT_EQ(count(first, start), 1);
    EXPECT_EQ(count(first, end), 0);
    EXPECT_EQ(first.front(), start);
    EXPECT_EQ(t.decode(first, false), text);
    const auto both = ids(SpecialTokenScope::at({{0, 12}, {13, 23}}));
    EXPECT_EQ(both, anywhere);
}

}  // namespace
}  // namespace vantorel::ml
