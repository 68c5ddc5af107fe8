// The gathering of a question's context: when a weak first pass is retried with a
// hypothetical answer, which hits are kept, what fails the question, and the cancellation
// checks; and the hypothetical answer itself on the chat model.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/followups.h"
#include "chat/qa_context.h"
#include "chat_fixture.h"
#include "support/log_capture.h"

namespace vantorel::chat {
namespace {

using testing::must;

// Builds hits from pairs of file id and score, in the order given. The other fields keep their
// defaults, because the tests of gather_with tell hits apart by file alone.
std::vector<SearchResult> hits_of(std::vector<std::pair<int64_t, double>> list) {
    std::vector<SearchResult> out;
    for (auto [file, score] : list) {
        SearchResult r;
        r.file_id = file;
        r.score = score;
        out.push_back(r);
    }
    return out;
}

// Reduces hits to their file ids in order, so that one comparison checks both which hits were kept
// and how they are ranked.
std::vector<int64_t> files(const std::vector<SearchResult>& hits) {
    std::vector<int64_t> out;
    for (const auto& h : hits) out.push_back(h.file_id);
    return out;
}

// Runs gather_with on fake steps, so the choice to retry is tested without a search engine or a
// model. The limit is exclusive: a top score of 0.54 retries and 0.55 does not.
TEST(GatherWith, RetriesAWeakUnpinnedFirstPassAndKeepsOrReplacesItsHits) {
    using Hits = Result<std::vector<SearchResult>>;
    struct Case {
        const char* name;
        double probe;  // the first pass's top score; negative: no hit at all
        bool pinned;
        Result<std::string> hyde;
        Hits retry;
        // Whether the hypothetical answer should be requested at all. It is true even where that
        // request fails, since asking and succeeding are checked separately.
        bool asked;
        std::vector<int64_t> kept;
        std::optional<std::string> error;
    };
    // Files 5 and 6 come from the retry, 1 and 2 from the first pass. The ids that are kept
    // therefore name the pass they came from.
    const Hits retry_hits = hits_of({{5, 0.9}, {6, 0.8}});
    // The two failures are treated differently. A failed hypothetical answer falls back to the
    // first hits, while a failed second retrieval becomes the error of the whole question. A retry
    // that succeeds but finds nothing also leaves the first hits in place.
    const std::vector<Case> cases = {
        {"0.54 retries", 0.54, false, std::string("q | passage"), retry_hits, true, {5, 6}, {}},
        {"0.55 is confident", 0.55, false, std::string("q | p"), retry_hits, false, {1, 2}, {}},
        {"pinned never retries", 0.1, true, std::string("q | p"), retry_hits, false, {1, 2}, {}},
        {"an empty retry keeps the first hits",
         0.2,
         false,
         std::string("q | p"),
         Hits(std::vector<SearchResult>{}),
         true,
         {1, 2},
         {}},
        {"nothing found retries", -1, false, std::string("q | p"), retry_hits, true, {5, 6}, {}},
        {"a failed hypothetical answer keeps the first hits",
         0.2,
         false,
         Result<std::string>(Error("ai_disabled")),
         retry_hits,
         true,
         {1, 2},
         {}},
        {"a failed retry fails the question",
         0.2,
         false,
         std::string("q | p"),
         Hits(Error("database is locked")),
         true,
         {},
         std::string("database is locked")},
    };
    for (const auto& c : cases) {
        std::vector<std::optional<std::string>> passes;
        GatherSteps steps;
        // Stands in for both passes: without an expansion it is the first pass, with one it is the
        // retry. Recording the argument lets the test check the number of passes and the text of
        // the second.
        steps.retrieve = [&](const std::optional<std::string>& expansion) -> Hits {
            passes.push_back(expansion);
            // The second hit scores 0.01, below every probe in the table, so the top score is the
            // probe itself. A negative probe stands for a first pass with no hits.
            if (!expansion) return c.probe < 0 ? hits_of({}) : hits_of({{1, c.probe}, {2, 0.01}});
            return c.retry;
        };
        int asked = 0;
        steps.hypothetical_answer = [&] {
            ++asked;
            return c.hyde;
        };
        auto out = gather_with(steps, llm::LlmCancel(), "q expanded", c.pinned);
        if (c.error) {
            ASSERT_FALSE(out.ok()) << c.name;
            EXPECT_EQ(out.error().message(), *c.error) << c.name;
            // A failed question has no result to look into, so the remaining checks are skipped
            // for this case.
            continue;
        }
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
        EXPECT_EQ(out->hyde_asked, c.asked) << c.name;
        // The flag in the result is compared with the real number of calls, so it cannot claim a
        // request that was not made or hide a repeated one.
        EXPECT_EQ(asked, c.asked ? 1 : 0) << c.name;
        EXPECT_EQ(files(out->hits), c.kept) << c.name;
        EXPECT_EQ(out->search_text, "q expanded");
        // With no hits there is no top score, and the probe is reported as 0.0. That lies below
        // the limit, so an empty first pass is retried like a weak one.
        EXPECT_DOUBLE_EQ(out->probe, c.probe < 0 ? 0.0 : c.probe) << c.name;
        // The error of the hypothetical answer is reported beside the hits, so a caller can see
        // why no retry took place although the question succeeded.
        EXPECT_EQ(out->hyde_error.has_value(), !c.hyde.ok() && c.asked) << c.name;
        // A second retrieval needs a hypothetical answer that succeeded. With "ai_disabled" the
        // answer is asked for but fails, so there is one pass.
        const size_t expect_passes = c.asked && c.hyde.ok() ? 2 : 1;
        ASSERT_EQ(passes.size(), expect_passes) << c.name;
        if (expect_passes == 2) {
            // The retry gets the text of the hypothetical answer unchanged. Joining it to the
            // question is the work of expand_query_hyde, not of gather_with.
            EXPECT_EQ(passes[1], c.hyde.value()) << c.name;
        }
    }
}

// A score of 0.1 without pins would normally cause a retry, so the cancellation is the one thing
// that can stop it here.
TEST(GatherWith, ACancelAfterTheFirstPassSkipsTheRetry) {
    llm::LlmCancel cancel;
    GatherSteps steps;
    int passes = 0;
    steps.retrieve = [&](const std::optional<std::string>&) {
        ++passes;
        // Cancelling from inside the first pass fixes the moment exactly: the retrieval still
        // returns its hits, and the check that follows it must notice the flag.
        cancel.cancel();
        return Result<std::vector<SearchResult>>(hits_of({{1, 0.1}}));
    };
    steps.hypothetical_answer = [] { return Result<std::string>(std::string("never")); };
    // Cancellation is a successful result with a flag set, not an error, which is why must() can
    // unwrap it.
    auto out = must(gather_with(steps, cancel, "q", false));
    EXPECT_TRUE(out.cancelled);
    EXPECT_FALSE(out.hyde_asked);
    EXPECT_EQ(passes, 1);
}

struct Gathering : testing::ChatFixture {};

TEST_F(Gathering, LogsTheExpansionOnlyWhenTheSearchTextDiffers) {
    testing::LogCapture log;
    add("/docs/a.txt", {"quarterly numbers for the board"});
    // A blank hypothetical answer leaves the question as it is, so a retry brings in no words of
    // its own.
    script->set_reply(testing::ReplyKind::Hyde, "");
    auto plain = must(gather_context(ctx, llm::LlmCancel(), "xyzzy plugh", {}));
    EXPECT_EQ(plain.search_text, "xyzzy plugh");
    EXPECT_EQ(log.count("Q&A query expanded"), 0u);
    // A month with a year gains an added date form, so the search text differs from the question
    // and the line is logged. The earlier question had nothing to expand.
    auto dated = must(gather_context(ctx, llm::LlmCancel(), "board numbers march 2023", {}));
    EXPECT_NE(dated.search_text, "board numbers march 2023");
    // The count covers both calls, and the pattern stops after the arrow, so the test does not
    // depend on which terms are appended.
    EXPECT_EQ(log.count("Q&A query expanded: q\u00abboard numbers march 2023\u00bb \u2192 q\u00ab"),
              1u);
}

TEST_F(Gathering, TheHypotheticalAnswerJoinsTheQuestionOrIsTheQuestionWhenBlank) {
    // A reply of white space alone counts as blank. The question is then returned without the
    // separator, not as "question | ".
    script->set_reply(testing::ReplyKind::Hyde, "  \n ");
    EXPECT_EQ(must(expand_query_hyde(ctx, "where is the lease?", std::nullopt)),
              "where is the lease?");
    // The line breaks around the reply are trimmed before it is joined, while the characters
    // inside it are left alone.
    script->set_reply(testing::ReplyKind::Hyde, "\nLease contract \u2026 Mietvertrag\n");
    EXPECT_EQ(must(expand_query_hyde(ctx, "where is the lease?", std::nullopt)),
              "where is the lease? | Lease contract \u2026 Mietvertrag");
    auto prompts = script->prompts_of(testing::ReplyKind::Hyde);
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_NE(prompts[0].find("where is the lease?"), std::string::npos);
    script->fail_loads("model file missing");
    // The earlier calls have already loaded the model. It has to be dropped so that the next call
    // loads again and meets the scripted failure.
    ctx.chat_llm.unload();
    auto failed = expand_query_hyde(ctx, "q", std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "model file missing");
}

// The two files have vectors at right angles, so a search vector that matches one file has no
// similarity to the other. Which file comes first then tells which text was embedded for the
// search.
struct Retrieval : testing::ChatFixture {
    int64_t lease = 0;
    int64_t recipe = 0;

    // The question's own vector points at the lease; only "xyzzy | Boil the pasta" points at
    // the recipe.
    Retrieval() {
        lease = add("/docs/lease.txt", {"The lease of the flat was signed in May."});
        recipe = add("/docs/recipe.txt", {"Boil the pasta for nine minutes and add salt."});
        embed(lease, {0, 1, 0});
        embed(recipe, {0, 0, 1});
        // The fixed vectors belong to exact texts. A joined text with a stray space or line break
        // would not be the one registered for the recipe.
        embedder->answer("xyzzy", {0, 1, 0});
        embedder->answer("xyzzy | Boil the pasta", {0, 0, 1});
    }
};

TEST_F(Retrieval, TheRetrySearchesByTheQuestionJoinedToThePassage) {
    // The reply has spaces and a line break around it on purpose: it must be trimmed to give
    // "xyzzy | Boil the pasta", the text whose vector points at the recipe.
    script->set_reply(testing::ReplyKind::Hyde, "  Boil the pasta\n");
    auto out = must(gather_context(ctx, llm::LlmCancel(), "xyzzy", {}));
    ASSERT_TRUE(out.hyde_asked);
    EXPECT_FALSE(out.hyde_error);
    // Confirms that the retry came from a weak first pass, so that the recipe on top is the work
    // of the second search.
    EXPECT_LT(out.probe, kHydeProbe);
    ASSERT_FALSE(out.hits.empty());
    EXPECT_EQ(out.hits.front().file_id, recipe);
    // Without the passage the same question keeps the lease on top.
    script->set_reply(testing::ReplyKind::Hyde, "");
    auto plain = must(gather_context(ctx, llm::LlmCancel(), "xyzzy", {}));
    ASSERT_FALSE(plain.hits.empty());
    EXPECT_EQ(plain.hits.front().file_id, lease);
}

TEST_F(Retrieval, ASetScorerReordersTheHitsAndItsFailureIsTheRerankWorkers) {
    std::string asked;
    std::vector<std::string> passages;
    // The scorer gets the query and the passages and returns one number per passage. Both
    // arguments are copied out because they are views that may not outlive the call.
    ctx.rerank = [&](std::string_view query, std::span<const std::string> texts) {
        asked = std::string(query);
        passages.assign(texts.begin(), texts.end());
        std::vector<float> p;
        // The comparison becomes 1 for the passage with "pasta" and 0 for the other, which turns
        // round the order that the vectors alone would give.
        for (const std::string& t : texts) p.push_back(t.find("pasta") != std::string::npos);
        return std::optional<std::vector<float>>(std::move(p));
    };
    auto hits = must(qa_retrieve_context(ctx, std::nullopt, "xyzzy", "xyzzy", {}));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].file_id, recipe);
    EXPECT_EQ(hits[1].file_id, lease);
    EXPECT_EQ(asked, "xyzzy");
    ASSERT_EQ(passages.size(), 2u);
    // The passage is labelled with its file name before scoring. The lease stands first here, so
    // the scorer sees the hits in their order before reranking.
    EXPECT_EQ(passages[0], "[lease.txt] The lease of the flat was signed in May.");

    ctx.rerank = [](std::string_view,
                    std::span<const std::string>) -> std::optional<std::vector<float>> {
        // An exception from the scorer must not escape the retrieval. It comes back as an error
        // with the prefix "rerank join: " in front of its message.
        throw std::runtime_error("scorer crashed");
    };
    auto failed = qa_retrieve_context(ctx, std::nullopt, "xyzzy", "xyzzy", {});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "rerank join: scorer crashed");
}

}  // namespace
}  // namespace vantorel::chat
