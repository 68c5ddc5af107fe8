// The language-model handle with an injected loader of scripted engines: the auto-load by
// profile, explicit loads, the summary lane, the answer tokens, status reads that never wait
// for the engine, a task that throws, and the generation tasks' values reaching the loop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/utf8.h"
#include "fakes/scripted_backbone.h"
#include "fakes/scripted_llm_engine.h"
#include "llm/llm_handle.h"
#include "llm/llm_tasks.h"
#include "ml/tokenizer/unicode_text.h"
#include "support/log_capture.h"

namespace vantorel::llm {
namespace {

// The question test encodes its answer with this tokeniser and has a scripted engine emit those
// ids, so both must agree on the ids or the decoded text would differ.
const std::string kLlmHandleTokenizer = testing::kScriptedLlmTokenizer;

LlmEngine scripted_engine(const LlmModelSpec& entry) {
    return testing::scripted_llm_engine(entry);
}

// Counts loads by id; `fail` makes the next loads fail, `gate` (when set) blocks each load
// until it is released.
struct ScriptedLoader {
    // Guards `loads` and the read of `fail` against a load on another thread. The tests set `fail`
    // and `gate` only while no load is running.
    std::mutex mutex;
    std::vector<std::string> loads;
    bool fail = false;
    std::shared_future<void> gate;

    LlmLoader loader() {
        // The closure keeps a bare `this`, so the ScriptedLoader must outlive the handles that can
        // still load through it. Each test declares it before its handles for that reason.
        return [this](const LlmModelSpec& entry, const std::filesystem::path&,
                      bool) -> Result<LlmEngine> {
            {
                std::lock_guard lock(mutex);
                // Recorded before the failure check, so a failed load also shows up in seen().
                loads.push_back(entry.id);
                if (fail) return make_error("download failed: {}", entry.id);
            }
            // The wait comes after the lock is released. Held across it, the mutex would block
            // seen(), and the status test, which polls seen() before it opens the gate, would
            // never get that far.
            if (gate.valid()) gate.wait();
            return scripted_engine(entry);
        };
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return loads;
    }
};

// Goes through with_engine, so it auto-loads when the slot is empty. It returns the id of the
// engine actually used, or the error that kept it from running.
Result<std::string> engine_id(LlmHandle& h) {
    return h.with_engine<std::string>(
        [](LlmEngine& e) -> Result<std::string> { return e.entry().id; });
}

// Only the exact lower-case "max" is mapped. Other values pass through unchanged, including the
// empty string and "Max".
TEST(LlmHandle, SummaryProfileFor) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"max", "balanced"}, {"balanced", "balanced"}, {"lite", "lite"}, {"", ""}, {"Max", "Max"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(summary_profile_for(in), out) << in;
}

TEST(LlmHandle, AutoLoadFollowsTheProfile) {
    testing::LogCapture logs;
    ScriptedLoader loader;
    // Under "lite" a task on an empty slot is refused before the loader is called, so nothing is
    // recorded and no idle time exists.
    LlmHandle lite("/tmp/models", false, "lite", loader.loader());
    auto refused = engine_id(lite);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "ai_disabled");
    EXPECT_TRUE(loader.seen().empty());
    EXPECT_FALSE(lite.is_loaded());
    EXPECT_EQ(lite.idle_duration(), std::nullopt);

    // An explicit load is used whatever the profile.
    ASSERT_TRUE(lite.load("qwen2.5-0.5b").ok());
    // The slot is already filled, so the profile is not consulted and the "lite" refusal does not
    // apply.
    EXPECT_EQ(engine_id(lite).value(), "qwen2.5-0.5b");
    EXPECT_EQ(lite.loaded_model(), "qwen2.5-0.5b");

    // The three handles share one loader, so its list shows the order of loads across all of them.
    // Each handle still holds its own engine, which lets chat and summary keep different models.
    LlmHandle chat("/tmp/models", false, "max", loader.loader());
    LlmHandle summary("/tmp/models", false, summary_profile_for("max"), loader.loader());
    EXPECT_EQ(engine_id(chat).value(), "qwen2.5-7b-q4");
    EXPECT_EQ(engine_id(summary).value(), "qwen2.5-3b-q4");
    EXPECT_EQ(engine_id(chat).value(), "qwen2.5-7b-q4");  // loaded once
    EXPECT_EQ(loader.seen(),
              (std::vector<std::string>{"qwen2.5-0.5b", "qwen2.5-7b-q4", "qwen2.5-3b-q4"}));
    EXPECT_EQ(logs.count("Auto-loading LLM for profile 'max': qwen2.5-7b-q4"), 1u);

    // A profile change neither loads nor unloads; it decides the next auto-load.
    chat.set_profile("lite");
    EXPECT_EQ(chat.loaded_model(), "qwen2.5-7b-q4");
    // Only emptying the slot makes the new profile count: the next task then has to auto-load, and
    // "lite" refuses it.
    chat.unload();
    EXPECT_FALSE(chat.is_loaded());
    EXPECT_EQ(engine_id(chat).error().message(), "ai_disabled");
}

TEST(LlmHandle, LoadErrorsKeepThePreviousEngine) {
    ScriptedLoader loader;
    LlmHandle h("/tmp/models", false, "lite", loader.loader());
    // The id lacks the "-q4" ending and is not in the model list, so it is rejected before the
    // loader is reached.
    EXPECT_EQ(h.load("qwen2.5-3b").error().message(), "unknown model: qwen2.5-3b");
    EXPECT_TRUE(loader.seen().empty());
    ASSERT_TRUE(h.load("qwen2.5-0.5b").ok());
    loader.fail = true;
    EXPECT_EQ(h.load("qwen2.5-3b-q4").error().message(), "download failed: qwen2.5-3b-q4");
    EXPECT_EQ(h.loaded_model(), "qwen2.5-0.5b");
    // Under "lite" an empty slot would answer "ai_disabled", so getting an id here proves that the
    // failed load left the earlier engine in place.
    EXPECT_EQ(engine_id(h).value(), "qwen2.5-0.5b");
    // An auto-load error passes through unchanged.
    h.unload();
    h.set_profile("balanced");
    // `fail` is still set, so the auto-load for "balanced" reaches the loader and fails there.
    EXPECT_EQ(engine_id(h).error().message(), "download failed: qwen2.5-3b-q4");
}

// The first admission for a file gets a SummaryRun and has to do the work; a second one for the
// same file gets a SummaryResult to wait on. No engine is involved, so the handle is built without
// a loader.
TEST(LlmHandle, SummaryLaneRunsJoinsAndCancels) {
    LlmHandle h("/tmp/models", false, "lite");
    auto first = h.admit_summary(7);
    auto second = h.admit_summary(7);
    ASSERT_TRUE(std::holds_alternative<SummaryRun>(first));
    ASSERT_TRUE(std::holds_alternative<SummaryResult>(second));
    // join_summary can block until the run publishes, so it gets its own thread. It may start
    // before or after the publish, and both orders must give the text.
    auto joined = std::async(std::launch::async, [&] {
        return LlmHandle::join_summary(std::get<SummaryResult>(second));
    });
    std::get<SummaryRun>(first).publish(std::string("A tax return."));
    EXPECT_EQ(joined.get().value(), "A tax return.");
    // Published but not yet ended: a new request runs again instead of joining.
    auto third = h.admit_summary(7);
    ASSERT_TRUE(std::holds_alternative<SummaryRun>(third));
    // The token is copied out because `third` is overwritten below. Copies share one flag, so this
    // one still shows the cancellation made by file 8's admission.
    const LlmCancel seven = std::get<SummaryRun>(third).cancel();

    // Another file's admission cancels the running one; its later end leaves the new record.
    auto eight = h.admit_summary(8);
    ASSERT_TRUE(std::holds_alternative<SummaryRun>(eight));
    EXPECT_TRUE(seven.is_cancelled());
    EXPECT_GT(std::get<SummaryRun>(eight).generation(), std::get<SummaryRun>(third).generation());
    third = SummaryResult();  // drops file 7's run
    first = SummaryResult();
    // Joining shows that file 8's record survived both drops. Had the end of an older run cleared
    // the lane, this admission would have returned a SummaryRun.
    auto eight_again = h.admit_summary(8);
    ASSERT_TRUE(std::holds_alternative<SummaryResult>(eight_again));

    // Cancelling only sets the token. The record stays until the run is dropped, and that drop is
    // what releases the joiner with an error.
    h.cancel_active_summary();
    EXPECT_TRUE(std::get<SummaryRun>(eight).cancel().is_cancelled());
    // A run dropped unpublished gives its joiners "cancelled".
    eight = SummaryResult();
    EXPECT_EQ(LlmHandle::join_summary(std::get<SummaryResult>(eight_again)).error().message(),
              "cancelled");
    // The dropped run has left the lane empty, so the same file starts afresh.
    EXPECT_TRUE(std::holds_alternative<SummaryRun>(h.admit_summary(8)));
}

TEST(LlmHandle, AnswerTokensAndTheHoldFlag) {
    LlmHandle h("/tmp/models", false, "lite");
    h.cancel_active_qa();  // nothing installed: nothing happens
    const LlmCancel a = h.install_qa_cancel();
    // Installing a token cancels the one before it, so at most one installed answer token is live
    // at a time.
    const LlmCancel b = h.install_qa_cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(b.is_cancelled());
    h.cancel_active_qa();
    EXPECT_TRUE(b.is_cancelled());

    // Copies of a handle share their state, so the flag set through one is seen through the other,
    // in both directions.
    LlmHandle clone = h;
    EXPECT_FALSE(h.is_held());
    clone.set_hold(true);
    EXPECT_TRUE(h.is_held());
    h.set_hold(false);
    EXPECT_FALSE(clone.is_held());
}

// Runs `call` on another thread and reports whether it returned within a second.
template <typename F>
bool answers_at_once(F call) {
    auto f = std::async(std::launch::async, call);
    return f.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
}

TEST(LlmHandle, StatusReadsNeverWaitForTheEngine) {
    // Time moves only through advance(), which lets the idle time below be compared exactly.
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    ScriptedLoader loader;
    std::promise<void> release_load;
    // Set before the handle can load, so the first load is sure to stop at the gate.
    loader.gate = release_load.get_future().share();
    LlmHandle h("/tmp/models", false, "balanced", loader.loader(), clock);

    // An auto-load in progress holds the slot.
    auto loading = std::async(std::launch::async, [&] { return engine_id(h); });
    while (loader.seen().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loader has recorded its id by now and cannot return before the gate opens, so these
    // reads are made while the load is still under way.
    EXPECT_TRUE(answers_at_once([&] { return h.is_loaded(); }));
    EXPECT_TRUE(answers_at_once([&] { return h.idle_duration(); }));
    EXPECT_FALSE(h.is_loaded());
    release_load.set_value();
    ASSERT_EQ(loading.get().value(), "qwen2.5-3b-q4");

    // A long generation holds it too; idle time counts from the start of that generation.
    clock->advance(std::chrono::hours(1));
    std::promise<void> started;
    std::promise<void> finish;
    auto generating = std::async(std::launch::async, [&] {
        return h.with_engine<int>([&](LlmEngine&) -> Result<int> {
            started.set_value();
            finish.get_future().wait();
            return 1;
        });
    });
    // Without this wait the clock could advance before the task has begun, and the idle time would
    // come out as zero.
    started.get_future().wait();
    clock->advance(std::chrono::minutes(10));
    EXPECT_TRUE(answers_at_once([&] { return h.loaded_model(); }));
    EXPECT_EQ(h.loaded_model(), "qwen2.5-3b-q4");
    // The hour passed before the task started and the ten minutes after it. Counting from the load
    // would give 70 minutes.
    EXPECT_EQ(h.idle_duration(), std::chrono::minutes(10));
    finish.set_value();
    EXPECT_EQ(generating.get().value(), 1);
}

TEST(LlmHandle, ATaskThatThrowsMarksTheSlotFailed) {
    testing::LogCapture logs;
    ScriptedLoader loader;
    LlmHandle h("/tmp/models", false, "balanced", loader.loader());
    // The engine is auto-loaded first, then the task throws. with_engine turns the exception into
    // an error result instead of letting it escape, and marks the slot failed.
    auto thrown = h.with_engine<int>(
        [](LlmEngine&) -> Result<int> { throw std::runtime_error("tensor shape mismatch"); });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().message(), "LLM task failed: tensor shape mismatch");
    // A failed slot reports no model, although its engine has not been freed yet.
    EXPECT_FALSE(h.is_loaded());
    EXPECT_EQ(h.loaded_model(), std::nullopt);
    EXPECT_NE(h.idle_duration(), std::nullopt);  // the engine is still held

    // The loader runs before the slot is examined, so "qwen2.5-0.5b" appears in the list below
    // although its engine is never installed.
    EXPECT_EQ(h.load("qwen2.5-0.5b").error().message(), "LLM lock poisoned");
    // Every later task drops the engine and loads again.
    EXPECT_EQ(engine_id(h).value(), "qwen2.5-3b-q4");
    EXPECT_EQ(engine_id(h).value(), "qwen2.5-3b-q4");
    // In order: the auto-load before the throw, the refused explicit load, then one load for each
    // of the two later tasks.
    EXPECT_EQ(loader.seen(), (std::vector<std::string>{"qwen2.5-3b-q4", "qwen2.5-0.5b",
                                                       "qwen2.5-3b-q4", "qwen2.5-3b-q4"}));
    EXPECT_EQ(logs.count("LLM lock was poisoned by an earlier panic; recovering by dropping the "
                         "engine"),
              2u);
    // unload still frees the engine.
    h.unload();
    EXPECT_EQ(h.idle_duration(), std::nullopt);
}

// ---- tasks ---------------------------------------------------------------------------------

struct Direct {
    ChatPrompt prompt;
    size_t max_tokens;
    double temperature;
};

// Runs a prompt straight on a new engine of the model that "balanced" loads. Its scripted logits
// begin at the first call, so the answer matches a task's only if that task's engine is also fresh
// and gets the same prompt, limit and temperature.
std::string direct(const Direct& d, std::span<const std::string> stops = {}) {
    LlmEngine engine = scripted_engine(*find_llm_model("qwen2.5-3b-q4"));
    return engine.generate_with_stops(d.prompt, d.max_tokens, d.temperature, stops).value();
}

TEST(LlmTasks, EachTaskRunsItsPromptWithItsValues) {
    ScriptedLoader loader;
    LlmHandle chat("/tmp/models", false, "balanced", loader.loader());
    LlmHandle summary("/tmp/models", false, "balanced", loader.loader());

    // Each task on a freshly loaded engine, so its scripted logits start over.
    chat.unload();
    // The results are nested: the outer one carries errors from getting an engine, such as
    // "ai_disabled", and the inner one the task's own outcome.
    EXPECT_EQ(hyde_task(chat, "lease berlin").value().value(),
              direct({hyde_prompt("lease berlin"), 120, 0.3}));
    chat.unload();
    EXPECT_EQ(followups_task(chat, "Q?", "A.").value().value(),
              direct({followups_prompt("Q?", "A."), 80, 0.4}));
    chat.unload();
    EXPECT_EQ(rename_task(chat, "a.txt", "txt", "ocr: cat").value().value(),
              direct({rename_prompt("a.txt", "txt", "ocr: cat"), 200, 0.7}));
    const std::string audit_prompt = qa_prompt_with_history({}, "Q?", {}, {}).text;
    {
        LlmEngine engine = scripted_engine(*find_llm_model("qwen2.5-3b-q4"));
        chat.unload();
        // audit_task takes its prompt as plain text, where chat markers become control tokens.
        // direct() goes through the ChatPrompt overload, which encodes differently, so the
        // expected answer is produced here with the text overload.
        EXPECT_EQ(audit_task(chat, audit_prompt).value().value(),
                  engine.generate_with_stops(std::string_view(audit_prompt), 60, 0.2, {}).value());
    }

    size_t last_count = 0;
    const std::string long_input(3000, 'z');  // sent unchanged, whatever its length
    const std::vector<ChatMessage> messages = {{Role::System, std::string(kSummarySystemMessage)},
                                               {Role::User, long_input}};
    auto s = summary_task(summary, long_input, LlmCancel(), [&](size_t n) { last_count = n; });
    ASSERT_TRUE(s.ok() && s->ok()) << (s.ok() ? s->error().message() : s.error().message());
    EXPECT_EQ((*s)->text, direct({ChatFormat::build_chat(messages), 40, 0.2}));
    // Keeps the next check from passing on 0 == 0 when the hook was never called.
    EXPECT_GT((*s)->hook_calls, 0u);
    EXPECT_EQ(last_count, (*s)->hook_calls);

    // A cancelled token stops the summary at its first check.
    LlmCancel cancelled;
    cancelled.cancel();
    // Cancelling is not an error: both results are ok and the text is what had been produced so
    // far, here nothing.
    EXPECT_EQ(summary_task(summary, "x", cancelled).value().value().text, "");
    // direct() builds its engines without this loader, so they are not counted. The second summary
    // call reuses the engine of the first.
    EXPECT_EQ(loader.seen().size(), 5u);  // four chat loads, one summary load
}

TEST(LlmTasks, SummaryMessageAndQuestionStops) {
    // size() counts bytes and char_count() characters; the four extra bytes come from characters
    // that take more than one byte in UTF-8.
    EXPECT_EQ(kSummarySystemMessage.size(), 323u);
    EXPECT_EQ(char_count(kSummarySystemMessage), 319u);
    const auto& stops = qa_stop_strings();
    // The order matters as well as the content: when one token completes several stop strings, the
    // earliest in the list decides the cut. The positions are therefore pinned too.
    ASSERT_EQ(stops.size(), 19u);
    EXPECT_EQ(stops[0], "\n\nQuestion:");
    // The apostrophe is U+2019, three bytes in UTF-8; a plain ASCII one would not match it.
    EXPECT_EQ(stops[9], "In today\u2019s fast-paced");
    EXPECT_EQ(stops[18], "[note]:");
}

TEST(LlmTasks, LiteProfileLoadsNothing) {
    ScriptedLoader loader;
    LlmHandle chat("/tmp/models", false, "lite", loader.loader());
    LlmHandle summary("/tmp/models", false, "lite", loader.loader());
    QaRequest q;
    q.question = "Q?";
    q.max_tokens = 10;
    const std::vector<std::string> errors = {
        qa_task(chat, q).error().message(),
        hyde_task(chat, "x").error().message(),
        followups_task(chat, "q", "a").error().message(),
        rename_task(chat, "a.txt", "txt", "c").error().message(),
        audit_task(chat, "p").error().message(),
        load_only_task(chat).error().message(),
        summary_task(summary, "t", LlmCancel()).error().message(),
    };
    // The refusal comes from the outer result of each task, before any prompt reaches an engine.
    for (const std::string& e : errors) EXPECT_EQ(e, "ai_disabled");
    EXPECT_TRUE(loader.seen().empty());
    EXPECT_FALSE(chat.is_loaded());
}

TEST(LlmTasks, QuestionLogsItsPromptAndCutsAtAStop) {
    testing::LogCapture logs;
    ScriptedLoader loader;
    LlmHandle chat("/tmp/models", false, "balanced", loader.loader());
    ASSERT_TRUE(load_only_task(chat).ok());
    QaRequest q;
    q.question = "Who?";
    q.excerpts = {{"a.pdf", 1, "Ada."}};
    q.history = {{Role::User, "hi"}};
    q.sparse = true;
    // With a limit of 0 the loop runs no forward pass and the answer is empty, yet the prompt is
    // still built and logged.
    q.max_tokens = 0;
    EXPECT_EQ(qa_task(chat, q).value().value(), "");
    const size_t bytes = qa_prompt_with_history(q.history, q.question, q.excerpts, {}).text.size();
    EXPECT_EQ(
        logs.count(fmt::format(
            "Q&A prompt: {} bytes, chunks=1, history_turns=1, sparse=true, max_tokens=0", bytes)),
        1u);
    // Between the user-text marks, escaped by log_user_text and again by the log writer.
    EXPECT_EQ(logs.count("Q&A prompt head: q\u00ab<|im_start|>system\\\\nYou answer"), 1u);
    EXPECT_EQ(logs.count("Q&A prompt tail: q\u00ab"), 1u);

    // The answer streams "\nWritten by" and goes on; the answer ends before it.
    auto tok = ml::Tokenizer::from_file(kLlmHandleTokenizer).value();
    const std::vector<uint32_t> answer = tok.encode("Ada.\nWritten by me", false).value().ids;
    // Has to be the same prompt that qa_task builds for `w` below, with no history and no
    // excerpts, because its length decides which call starts the answer.
    const auto prompt_ids = encode_chat(tok, qa_prompt_with_history({}, "Who?", {}, {})).value();
    // Rounds up, as a partly filled slice still takes one call. With slices of 128, 300 ids give
    // 427 / 128 = 3 calls.
    const size_t prefill_calls = (prompt_ids.size() + kPrefillSlice - 1) / kPrefillSlice;
    chat.unload();
    // A fresh engine starts its call count at zero, which the index below relies on. The script is
    // then set on this engine, so it must stay loaded until the question has run.
    ASSERT_TRUE(chat.load("qwen2.5-0.5b").ok());
    ASSERT_TRUE(chat.with_engine<bool>([&](LlmEngine& e) -> Result<bool> {
                        // The cast holds because scripted_engine builds its engines on a
                        // ScriptedBackbone.
                        auto& b = static_cast<testing::ScriptedBackbone&>(e.backbone());
                        b.logits_fn = [&, prefill_calls](size_t call, std::span<float> logits) {
                            std::fill(logits.begin(), logits.end(), 0.0f);
                            // The last prefill call supplies the first answer token. With three
                            // prefill calls, call 2 gives index 0 and call 3 gives index 1.
                            // Earlier calls wrap round to a huge unsigned value and take the
                            // fallback id, which does no harm since their logits are not drawn
                            // from.
                            const size_t t = call - (prefill_calls - 1);
                            logits[t < answer.size() ? answer[t] : 284] = 100.0f;
                        };
                        return true;
                    })
                    .ok());
    QaRequest w;
    w.question = "Who?";
    w.max_tokens = 50;
    // Greedy choice, so the single boosted logit decides each token.
    w.temperature = 0.0;
    w.cancel = chat.install_qa_cancel();
    std::string streamed;
    w.hook = [&](std::string_view piece) { streamed += piece; };
    EXPECT_EQ(qa_task(chat, w).value().value(), "Ada.");
    // The hook gets each piece before the stop check cuts the answer, so the stream holds the stop
    // string that the result lacks. Only the start is compared, as the completing piece may reach
    // past it.
    EXPECT_TRUE(streamed.starts_with("Ada.\nWritten by")) << streamed;
}

TEST(LlmTasks, PromptLogPiecesEndOnCharacters) {
    // 401 bytes whose second byte is inside "é": the tail starts after it.
    const std::string p = "\u00e9" + std::string(399, 'x');
    ASSERT_EQ(p.size(), 401u);
    EXPECT_EQ(prompt_log_tail(p), std::string(399, 'x'));
    // The first 400 bytes are the two of "é" and 398 of "x", so this cut already falls between
    // characters.
    EXPECT_EQ(prompt_log_head(p), "\u00e9" + std::string(398, 'x'));
    const std::string q = std::string(399, 'x') + "\u00e9";
    // Here byte 400 is the first half of "é", so the cut moves back to 399. The head shrinks
    // backwards and the tail forwards, and neither exceeds 400 bytes.
    EXPECT_EQ(prompt_log_head(q), std::string(399, 'x'));
    EXPECT_EQ(prompt_log_head("short"), "short");
    EXPECT_EQ(prompt_log_tail("short"), "short");
}

}  // namespace
}  // namespace vantorel::llm
