// Follow-up suggestions: the parser of the model's lines, the gates that answer [] before the
// cache, the one-entry cache with its lane, and errors that leave the cache alone.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chat/followups.h"
#include "chat_fixture.h"

namespace vantorel::chat {
namespace {

using testing::must;
using testing::ReplyKind;
using List = std::vector<std::string>;

// A line is usable from 6 up to 119 characters: "12345" is dropped and "123456" kept, 120 q's are
// dropped and 119 r's kept. In the first case the three questions fill the list, so nothing after
// them is taken.
TEST(ParseFollowups, TrimsBulletsAndNumbersAndKeepsThreeUsableLines) {
    struct Case {
        std::string output;
        List expect;
    };
    // A bullet is stripped where it opens the line. With two spaces before it, the spaces are
    // trimmed but the dash stays in the suggestion, as the second case fixes. Carriage returns and
    // enclosing quotes go as well.
    const std::vector<Case> cases = {
        {"1. What else is in the lease?\n2) Who signed it?\n- Where is the flat?\n**Summary**\n"
         "ok?\n10. When does it end?",
         {"What else is in the lease?", "Who signed it?", "Where is the flat?"}},
        {"  - Next question here?", {"- Next question here?"}},
        {"\u2022 Bulleted question?\r\n\"Quoted question?\"\r\n",
         {"Bulleted question?", "Quoted question?"}},
        {"ok?\n\n  \n" + std::string(120, 'q') + "\n" + std::string(119, 'r'),
         {std::string(119, 'r')}},
        {"12345\n123456", {"123456"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_followups(c.output), c.expect) << c.output;
}

struct Followups : testing::ChatFixture {
    // The scripted reply has two numbered lines, so a successful generation is recognised by a
    // list of two suggestions.
    Followups() {
        script->set_reply(ReplyKind::Followups, "1. Who signed the lease?\n2. When does it end?");
    }
    // Counts the follow-up prompts that reached the scripted model. The tests tell a cached answer
    // from a generated one by this number, since both return the same list.
    size_t generations() const { return script->prompts_of(ReplyKind::Followups).size(); }
};

// The cache holds a single question and answer pair. Storing q1/a2 pushes out q1/a1, so going back
// to the first pair costs a third generation.
TEST_F(Followups, TheSamePairIsAnsweredFromTheCacheAndANewPairReplacesIt) {
    const List expect = {"Who signed the lease?", "When does it end?"};
    EXPECT_EQ(must(suggest_followups(ctx, "q1", "a1")), expect);
    EXPECT_EQ(must(suggest_followups(ctx, "q1", "a1")), expect);
    EXPECT_EQ(generations(), 1u);
    EXPECT_NE(script->prompts_of(ReplyKind::Followups)[0].find("q1"), std::string::npos);
    // The reply is changed before the second pair is asked, so an old list coming back would show
    // that the cache had been matched on the question alone.
    script->set_reply(ReplyKind::Followups, "");
    EXPECT_EQ(must(suggest_followups(ctx, "q1", "a2")), List{});
    EXPECT_EQ(must(suggest_followups(ctx, "q1", "a2")), List{});  // an empty list is kept too
    EXPECT_EQ(generations(), 2u);
    // This pair had two suggestions at first. It is empty now because it was generated again from
    // the changed script, which proves that the old entry is gone.
    EXPECT_EQ(must(suggest_followups(ctx, "q1", "a1")), List{});
    EXPECT_EQ(generations(), 3u);
}

TEST_F(Followups, TwoRequestsAtOnceMakeOneGeneration) {
    script->hold(ReplyKind::Followups, 0);
    auto first = std::async(std::launch::async, [&] { return suggest_followups(ctx, "q", "a"); });
    // The second request may start only once the first is inside the model. Otherwise either of
    // them could be the one that generates, and the wait below would prove nothing.
    ASSERT_TRUE(script->wait_held());
    auto second = std::async(std::launch::async, [&] { return suggest_followups(ctx, "q", "a"); });
    // The second waits on the lane, not on the model.
    ASSERT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Once released, the first request stores its list and leaves the lane. The second then finds
    // the pair in the cache, which is why the count stays at one.
    script->release();
    EXPECT_EQ(must(first.get()), must(second.get()));
    EXPECT_EQ(generations(), 1u);
}

TEST_F(Followups, ClosedGatesAnswerEmptyWithoutTheModelOrTheCache) {
    // Fills the cache with the very pair the gates are tried on. An empty answer below therefore
    // shows that the gate is checked before the cache is read.
    EXPECT_FALSE(must(suggest_followups(ctx, "q", "a")).empty());
    struct Gate {
        const char* name;
        std::function<void()> close;
        std::function<void()> open;
    };
    // Each entry closes one gate and then restores the state, so that an empty answer can be put
    // down to that gate and not to one left closed earlier.
    const std::vector<Gate> gates = {
        {"gaming", [&] { ctx.mode.exchange(AppMode::Gaming); },
         [&] { ctx.mode.exchange(AppMode::Active); }},
        {"performance", [&] { ctx.mode.exchange(AppMode::Performance); },
         [&] { ctx.mode.exchange(AppMode::Active); }},
        {"rag off", [&] { must(db.set_setting("feature_rag_enabled", "false")); },
         [&] { must(db.delete_setting("feature_rag_enabled")); }},
        {"lite", [&] { must(db.set_setting("performance_profile", "lite")); },
         [&] { must(db.set_setting("performance_profile", "balanced")); }},
        {"indexing on 12,288 MB",
         [&] {
             *ram = 12288;
             ctx.activity.indexing_active->store(true);
         },
         [&] {
             *ram = 16384;
             ctx.activity.indexing_active->store(false);
         }},
    };
    for (const auto& g : gates) {
        g.close();
        EXPECT_EQ(must(suggest_followups(ctx, "q", "a")), List{}) << g.name;
        g.open();
    }
    // The one generation is the call that filled the cache. None of the five gated calls reached
    // the model.
    EXPECT_EQ(generations(), 1u);
    // Indexing on a larger machine does not close the gate.
    ctx.activity.indexing_active->store(true);
    // Memory is back at 16384 here, so indexing alone does not block, and the cached pair is
    // answered again.
    EXPECT_FALSE(must(suggest_followups(ctx, "q", "a")).empty());
}

TEST_F(Followups, AFailedGenerationCachesNothing) {
    script->fail_loads("no model");
    // The load error reaches the caller as it is, unlike a closed gate, which answers with an
    // empty list and no error.
    auto failed = suggest_followups(ctx, "q", "a");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "no model");
    script->fail_loads(std::nullopt);
    // Two suggestions for the same pair show that the failure was not stored as an empty list. The
    // count of one shows that the failed call never got as far as a prompt.
    EXPECT_EQ(must(suggest_followups(ctx, "q", "a")).size(), 2u);
    EXPECT_EQ(generations(), 1u);
    // An unreadable profile setting is the error.
    must(db.run("DROP TABLE settings"));
    // A new answer text makes this a pair the cache does not hold, so a stored list cannot stand
    // in for the error.
    EXPECT_FALSE(suggest_followups(ctx, "q", "other").ok());
}

}  // namespace
}  // namespace vantorel::chat
