// The one-shot question over the real engine and the reply engine: its gates, its events in
// order, cancellation from inside and from a newer question, the answer's length choice, the
// earlier turns and the citations; and one run on the tiny GGUF model, whose context no
// question prompt fits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_turn.h"
#include "chat_fixture.h"
#include "core/utf8.h"

namespace vantorel::chat {
namespace {

using testing::must;
using testing::ReplyKind;

// Runs whole questions against two indexed files, a scripted model and a recording event sink. A
// question reports in two ways: a refused call returns an error status, while everything after
// that point arrives as events under the question's id. The tests therefore check the status and
// the events separately.
struct QaQuery : testing::ChatFixture {
    int64_t lease = 0;
    int64_t other = 0;

    QaQuery() {
        lease =
            add("/docs/lease.txt", {"The lease of the flat was signed in May by both tenants."});
        other = add("/docs/recipe.txt", {"Boil the pasta for nine minutes and add salt."});
        script->set_reply(ReplyKind::Question, "Both tenants signed in May.");
        // A blank hypothetical answer leaves the question as the search text, so a retry cannot
        // bring in a file by words the test did not write.
        script->set_reply(ReplyKind::Hyde, "");
    }

    // Without arguments for them, the question has no pins and no earlier turns. The status is
    // handed back, not unwrapped, because some tests expect it to fail.
    Status ask(const std::string& id, const std::string& question, std::vector<int64_t> pinned = {},
               std::vector<ChatTurn> history = {}) {
        return qa_query(ctx, id, question, history, pinned);
    }

    // Picks out the events of one question in the order they were emitted. The sink is shared, and
    // two questions running at once mix their events in it. The result is a copy, taken at the
    // moment of the call.
    std::vector<RecordingEventSink::Event> of(const std::string& qa_id) const {
        std::vector<RecordingEventSink::Event> out;
        for (const auto& e : events->events())
            if (e.payload.value("qa_id", "") == qa_id) out.push_back(e);
        return out;
    }

    // The key lists are compared whole, so a payload field that is added, renamed or lost fails
    // the test.
    static std::vector<std::string> keys(const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    }

    bool wait_for_event(const std::string& name, const std::string& qa_id) {
        // Polls 2,000 times at 5 ms, about ten seconds in all, and then returns false, so a
        // missing event becomes a failed assertion and not a test that hangs.
        for (int i = 0; i < 2000; ++i) {
            for (const auto& e : of(qa_id))
                if (e.name == name) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(QaQuery, AnAnswerStreamsCitationsTokensAndCompletes) {
    must(ask("q1", "when was the lease signed"));
    auto seen = of("q1");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().name, "qa-citations");
    EXPECT_EQ(keys(seen.front().payload), (std::vector<std::string>{"citations", "qa_id"}));
    EXPECT_EQ(seen.back().name, "qa-complete");
    EXPECT_EQ(keys(seen.back().payload), (std::vector<std::string>{"answer", "qa_id"}));
    EXPECT_EQ(seen.back().payload["answer"], "Both tenants signed in May.");
    std::string joined;
    // Walks the events between the first and the last, which have to be tokens without exception.
    // Adding to i avoids taking one from an unsigned size.
    for (size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].name, "qa-token");
        EXPECT_EQ(keys(seen[i].payload), (std::vector<std::string>{"qa_id", "token"}));
        joined += seen[i].payload["token"].get<std::string>();
    }
    // The tokens joined must equal the answer in the final event, so a client that draws the
    // stream ends up with the same text as one that waits for the end.
    EXPECT_EQ(joined, "Both tenants signed in May.");
    const Json& first = seen.front().payload["citations"][0];
    EXPECT_EQ(keys(first),
              (std::vector<std::string>{"chunk_index", "file_id", "file_path", "filename", "n",
                                        "score", "snippet", "source_location"}));
    EXPECT_EQ(first["file_id"], lease);
}

TEST_F(QaQuery, NothingFoundSendsOnlyTheEmptyText) {
    must(ask("q1", "zeppelin xylophone"));
    // The same words are asked with two pinned ids that match no file, because the empty message
    // depends on whether the question was limited to pinned files.
    must(ask("q2", "zeppelin xylophone", {90, 91}));
    auto one = of("q1");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "qa-empty");
    EXPECT_EQ(keys(one[0].payload), (std::vector<std::string>{"message", "qa_id"}));
    EXPECT_EQ(one[0].payload["message"],
              "I couldn't find relevant info in your files. Try different keywords.");
    auto two = of("q2");
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(two[0].payload["message"],
              "The pinned document(s) don't contain anything matching that question.");
    // With nothing to quote, the model is not asked for an answer. No citations event is sent
    // either, as the single event above shows.
    EXPECT_TRUE(script->prompts_of(ReplyKind::Question).empty());
}

TEST_F(QaQuery, ACancelDuringRetrievalEndsCancelledWithNothing) {
    std::future<Status> running;
    {
        // Holding the engine lock stops the question at its search. The test waits until somebody
        // queues for the lock, so the question is certain to have begun when it is cancelled.
        auto held = engine.lock();
        running = std::async(std::launch::async, [&] { return ask("q1", "lease signed"); });
        while (engine.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The cancellation comes while the lock is still held. The search can therefore not finish
        // first and let the question go on to its answer.
        ctx.chat_llm.cancel_active_qa();
    }
    // The call itself succeeds: a cancelled question is reported by its event, not by an error
    // status.
    must(running.get());
    auto seen = of("q1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "qa-cancelled");
    EXPECT_EQ(keys(seen[0].payload), (std::vector<std::string>{"partial", "qa_id"}));
    EXPECT_EQ(seen[0].payload["partial"], "");
}

TEST_F(QaQuery, ANewerQuestionCancelsTheOneGeneratingWithItsTextSoFar) {
    // Stops the model part-way through the first answer, so there is some text to hand over when
    // the newer question arrives.
    script->hold(ReplyKind::Question, 4);
    auto first = std::async(std::launch::async, [&] { return ask("q1", "lease", {lease}); });
    ASSERT_TRUE(script->wait_held());
    auto second = std::async(std::launch::async, [&] { return ask("q2", "lease", {lease}); });
    // The citations of q2 show that the newer question is well under way while the first is still
    // held. Releasing earlier could let q1 finish its answer before it is cancelled.
    ASSERT_TRUE(wait_for_event("qa-citations", "q2"));
    script->release();
    must(first.get());
    must(second.get());
    const auto one = of("q1");
    ASSERT_EQ(one.back().name, "qa-cancelled");
    const std::string partial = one.back().payload["partial"];
    EXPECT_FALSE(partial.empty());
    // The partial text must be shorter than the answer and a true beginning of it, which rules out
    // both a finished answer and a damaged one.
    EXPECT_LT(partial.size(), std::string("Both tenants signed in May.").size());
    EXPECT_TRUE(std::string("Both tenants signed in May.").starts_with(partial)) << partial;
    EXPECT_EQ(of("q2").back().name, "qa-complete");
    EXPECT_EQ(of("q2").back().payload["answer"], "Both tenants signed in May.");
}

TEST_F(QaQuery, AProfileWithoutAModelFailsAfterTheCitations) {
    // The feature is switched on in the settings and "lite" is given to the model handle alone.
    // The question thus passes the gates and fails later, when a model is needed.
    must(db.set_setting("feature_rag_enabled", "true"));
    ctx.chat_llm.set_profile("lite");
    // The call returns success although the question fails, because the failure comes after the
    // gates and is sent as an event behind the citations.
    must(ask("q1", "lease", {lease}));
    auto seen = of("q1");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "qa-citations");
    EXPECT_EQ(seen[1].name, "qa-error");
    EXPECT_EQ(keys(seen[1].payload), (std::vector<std::string>{"error", "qa_id"}));
    EXPECT_EQ(seen[1].payload["error"], "ai_disabled");
}

TEST_F(QaQuery, ExcerptsBelowSixHundredCharactersGetTheShortGreedyAnswer) {
    // The hit quotes its short chunk whole and the neighbour its full text: 18 + the rest.
    script->set_reply(ReplyKind::Question, std::string(300, 'x'));
    // One character decides: 599 characters of excerpts give the 80-token answer, and 600 already
    // give the one of 250.
    for (auto [chars, tokens] : {std::pair<size_t, size_t>{599, 80}, {600, 250}}) {
        // The first chunk, "Invoice total due.", has 18 characters. For 599 the neighbour becomes
        // one B and 580 small letters, 581 in all, which adds up to the wanted total.
        const std::string neighbour = "B" + std::string(chars - 18 - 1, 'b');
        // The file is pinned by its id below, so the excerpts of the other cases and files do not
        // count. It has no modification date, which would put a header before the excerpts.
        const int64_t file = add("/docs/inv" + std::to_string(chars) + ".txt",
                                 {"Invoice total due.", neighbour}, "");
        // The file was added after the fixture was set up, so the engine must drop what it has
        // cached before the question is asked.
        engine.lock()->invalidate_caches();
        const std::string id = "len" + std::to_string(chars);
        must(ask(id, "invoice", {file}));
        auto seen = of(id);
        ASSERT_EQ(seen.back().name, "qa-complete") << seen.back().payload.dump();
        // Two citations confirm that both the hit and its neighbour were quoted. With one missing,
        // the total would be wrong and the limit would prove nothing.
        ASSERT_EQ(seen.front().payload["citations"].size(), 2u);
        EXPECT_EQ(seen.back().payload["answer"].get<std::string>().size(), tokens) << chars;
    }
}

TEST_F(QaQuery, EarlierTurnsCitationsAndExcerptNumbersReachThePrompt) {
    // The repeated word mixes one-byte and two-byte characters. 67 repeats give 402 bytes but 268
    // characters, so a snippet cut by bytes would differ from one cut at 160 characters.
    std::string long_text;
    while (long_text.size() < 400) long_text += "\u00e9t\u00e9 ";
    const int64_t a = add("/docs/deposit.txt", {"Tenant deposit record.", long_text});
    const int64_t b = add("/docs/deposit-paged.pdf", {"Tenant deposit returned in June."},
                          "2025-01-02T00:00:00+00:00", true);
    engine.lock()->invalidate_caches();
    // Of the five turns two should survive. The system role, the role written "User" and the blank
    // turn are dropped, and the assistant's text loses the spaces around it.
    const std::vector<ChatTurn> history = {{"system", "SYSTEM-TURN"},
                                           {"User", "CAPITAL-USER"},
                                           {"user", "   "},
                                           {"assistant", "  previous answer  "},
                                           {"user", "earlier question"}};
    must(ask("q1", "tenant deposit", {a, b}, history));
    const auto prompts = script->prompts_of(ReplyKind::Question);
    ASSERT_EQ(prompts.size(), 1u);
    const std::string& prompt = prompts[0];
    // The two surviving turns are matched as one piece, which fixes their order, their trimmed
    // text and the absence of anything between them.
    EXPECT_NE(prompt.find("<|im_start|>assistant\nprevious answer<|im_end|>\n<|im_start|>user\n"
                          "earlier question<|im_end|>"),
              std::string::npos);
    EXPECT_EQ(prompt.find("SYSTEM-TURN"), std::string::npos);
    EXPECT_EQ(prompt.find("CAPITAL-USER"), std::string::npos);
    EXPECT_NE(prompt.find("pinned file"), std::string::npos);

    // Copied and not bound by reference, because of() returns a temporary that is gone after this
    // statement.
    const Json citations = of("q1").front().payload["citations"];
    ASSERT_EQ(citations.size(), 3u);
    int seen_long = 0;
    for (size_t i = 0; i < citations.size(); ++i) {
        const Json& c = citations[i];
        EXPECT_EQ(c["n"], i + 1);
        // The number in the prompt must be the number of the citation beside the same file name.
        // If the two drifted apart, a reference in the answer would open the wrong source.
        const std::string marker =
            "[" + std::to_string(i + 1) + "] " + c["filename"].get<std::string>() + "\n";
        EXPECT_NE(prompt.find(marker), std::string::npos) << marker;
        if (c["file_id"] == b) {
            EXPECT_EQ(c["source_location"], "{\"type\":\"page\",\"value\":1}");
            EXPECT_EQ(c["snippet"], "Tenant deposit returned in June.");
            continue;
        }
        EXPECT_EQ(c["file_id"], a);
        EXPECT_EQ(c["file_path"], "/docs/deposit.txt");
        EXPECT_TRUE(c["source_location"].is_null());
        if (c["chunk_index"] == 1) {
            ++seen_long;
            const std::string snippet = c["snippet"];
            // The snippet is the plain beginning of the chunk: 160 characters are exactly 40
            // repeats, so it ends in a space that is not trimmed.
            EXPECT_EQ(snippet, std::string(vantorel::first_chars(long_text, 160)));
            EXPECT_EQ(vantorel::char_count(snippet), 160u);
        }
    }
    // The checks on the long chunk run only when it is met. Counting it makes sure that they did
    // run, and that the chunk is not cited twice.
    EXPECT_EQ(seen_long, 1);
}

TEST_F(QaQuery, AQuestionPastTheSearchLimitAndLongListsAreTakenWhole) {
    // The engine searches the first 2,048 bytes; the prompt quotes the whole question.
    std::string question = "when was the lease signed";
    while (question.size() < 5000) question += " \u00e9t\u00e9";
    // Words at the very end, far beyond the searched part, show that the prompt is built from the
    // question itself and not from the shortened search text.
    question += " FINAL-WORDS";
    std::vector<ChatTurn> history;
    for (int i = 0; i < 1000; ++i)
        history.push_back({i % 2 == 0 ? "user" : "assistant", "turn " + std::to_string(i)});
    std::vector<int64_t> pinned;
    // Twenty thousand ids without a file come before the real one. The lease is still found, so
    // the list is not cut off at some length.
    for (int64_t id = 100000; id < 120000; ++id) pinned.push_back(id);
    pinned.push_back(lease);
    must(ask("long", question, pinned, history));
    const auto seen = of("long");
    ASSERT_EQ(seen.back().name, "qa-complete") << seen.back().payload.dump();
    const Json& citations = seen.front().payload["citations"];
    ASSERT_EQ(citations.size(), 1u);
    EXPECT_EQ(citations[0]["file_id"], lease);
    const auto prompts = script->prompts_of(ReplyKind::Question);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find(question), std::string::npos);
    // The first and the last of the thousand turns are both present, so the history is not
    // shortened at either end.
    EXPECT_NE(prompts[0].find("turn 0<|im_end|>"), std::string::npos);
    EXPECT_NE(prompts[0].find("turn 999<|im_end|>"), std::string::npos);
}

TEST_F(QaQuery, ClosedGatesFailTheCallAndEmitNothing) {
    struct Gate {
        const char* name;
        std::function<void()> close;
        std::function<void()> open;
        // The message the call fails with. A closed gate is an error here, while the same state
        // makes the follow-up suggestions answer with an empty list.
        std::string error;
    };
    const std::vector<Gate> gates = {
        {"gaming", [&] { ctx.mode.exchange(AppMode::Gaming); },
         [&] { ctx.mode.exchange(AppMode::Active); }, "mode_blocked:gaming"},
        {"performance", [&] { ctx.mode.exchange(AppMode::Performance); },
         [&] { ctx.mode.exchange(AppMode::Active); }, "mode_blocked:performance"},
        {"rag off", [&] { must(db.set_setting("feature_rag_enabled", "false")); },
         [&] { must(db.delete_setting("feature_rag_enabled")); }, "ai_disabled"},
        {"12,288 MB while indexing",
         [&] {
             *ram = 12288;
             ctx.activity.indexing_active->store(true);
         },
         [&] { ctx.activity.indexing_active->store(false); }, "indexing_in_progress"},
    };
    for (const auto& g : gates) {
        g.close();
        // One id serves all the gates, and the gate is opened again after its check, so the next
        // error can come from the next gate alone.
        Status st = ask("gated", "lease");
        ASSERT_FALSE(st.ok()) << g.name;
        EXPECT_EQ(st.error().message(), g.error) << g.name;
        g.open();
    }
    // A refused question leaves no trace in the events, so the caller learns of it from the
    // returned status and must not wait for a final event.
    EXPECT_TRUE(events->events().empty());
    *ram = 16384;
    // Indexing is switched on again with more memory and the question now completes, so that gate
    // needs both conditions together.
    ctx.activity.indexing_active->store(true);
    must(ask("big", "lease", {lease}));
    EXPECT_EQ(of("big").back().name, "qa-complete");
}

TEST_F(QaQuery, ThePromptOfTheTinyModelPassesItsContext) {
    // Replaces the scripted model with a handle whose loader ignores the arguments it is given and
    // opens the tiny test model, so the directory named here is not used.
    ctx.chat_llm = llm::LlmHandle("/nonexistent", true, "balanced",
                                  [](const llm::LlmModelSpec&, const std::filesystem::path&, bool) {
                                      return llm::LlmEngine::from_files(testing::kTinyQwen2Gguf);
                                  });
    must(ask("q1", "lease", {lease}));
    auto seen = of("q1");
    // The search does not depend on the model, so the citations are sent before the prompt is
    // measured and found too long.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "qa-citations");
    EXPECT_EQ(seen[1].name, "qa-error");
    const std::string error = seen[1].payload["error"];
    // A prompt that passes the 512 tokens of context is refused with an error. It is not shortened
    // to fit, which would silently lose excerpts or part of the question.
    EXPECT_NE(error.find("pass the context length of 512"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantorel::chat
