// The idle unloader: the timeout's grammar and defaults, one pass's checks (the "at least"
// comparison, models without idle time, the hold and activity flags, the log lines and the
// one event), the real language-model handle behind its face, and the periodic task.
#include "app/idle_unloader.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_models.h"
#include "fakes/scripted_llm_engine.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

using std::chrono::seconds;
using Idle = std::optional<std::chrono::steady_clock::duration>;

// A model whose idle time the test sets; counts its unloads.
struct IdleState {
    // Atomic because the periodic task raises it while the test thread polls it in its waiting
    // loop.
    std::atomic<int> unloads{0};
    // Empty by default, meaning the model reports no idle time, so a new fixture unloads nothing
    // until a test sets a value.
    Idle idle;
};

// The state is shared with the test, which can change the idle time and read the count after the
// model has gone into the targets. Unloading leaves the idle time as it was, so a later pass takes
// the same model again; several tests rely on that.
class FakeUnloadable final : public indexer::UnloadableModel {
  public:
    explicit FakeUnloadable(std::shared_ptr<IdleState> s) : s_(std::move(s)) {}
    Idle idle_duration() const override { return s_->idle; }
    // The method is const, yet it may count because the counter sits behind the pointer and is not
    // a member.
    void unload() const override { ++s_->unloads; }

  private:
    std::shared_ptr<IdleState> s_;
};

// The CLIP slot holds an image embedder, so idle time and unload have to come through that
// interface and not through a separate unloadable face. The embedding itself is a fixed
// one-element vector that no test here looks at.
class IdleImageEmbedder final : public indexer::ImageEmbedder {
  public:
    explicit IdleImageEmbedder(std::shared_ptr<IdleState> s) : s_(std::move(s)) {}
    Result<std::vector<float>> embed_image(const std::filesystem::path&) const override {
        return std::vector<float>{1.0f};
    }
    Idle idle_duration() const override { return s_->idle; }
    void unload() const override { ++s_->unloads; }

  private:
    std::shared_ptr<IdleState> s_;
};

class IdleCaptioner final : public indexer::ImageCaptioner {
  public:
    explicit IdleCaptioner(std::shared_ptr<IdleState> s) : s_(std::move(s)) {}
    Result<std::string> caption(const std::filesystem::path&) const override {
        return std::string("a");
    }
    Idle idle_duration() const override { return s_->idle; }
    void unload() const override { ++s_->unloads; }

  private:
    std::shared_ptr<IdleState> s_;
};

// Wires one set of targets to five separate states, so a test can age each model alone and see
// which were unloaded. Chat, summary and reranker are plain targets; CLIP and the captioner go
// through the slots, where a test can replace or empty them.
struct Fixture {
    std::shared_ptr<IdleState> chat = std::make_shared<IdleState>();
    std::shared_ptr<IdleState> summary = std::make_shared<IdleState>();
    std::shared_ptr<IdleState> reranker = std::make_shared<IdleState>();
    std::shared_ptr<IdleState> clip = std::make_shared<IdleState>();
    std::shared_ptr<IdleState> captioner = std::make_shared<IdleState>();
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> run_active = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    IdleUnloadTargets targets;

    Fixture() {
        targets.chat = std::make_shared<FakeUnloadable>(chat);
        // The callback owns its own reference to the flag and reads it at each call, so a test can
        // raise or drop the hold between two passes.
        targets.chat_held = [h = hold] { return h->load(); };
        targets.summary = std::make_shared<FakeUnloadable>(summary);
        targets.reranker = std::make_shared<FakeUnloadable>(reranker);
        targets.slots.set_clip_embedder(std::make_shared<IdleImageEmbedder>(clip));
        targets.slots.set_image_captioner(std::make_shared<IdleCaptioner>(captioner));
        // The same shared flag, not a copy of its value: storing to it later changes what the next
        // pass sees.
        targets.index_run_active = run_active;
        targets.events = events;
    }
    void set_all(Idle idle) {
        // The list holds addresses of the shared pointers, hence the dereference before the arrow.
        for (auto* s : {&chat, &summary, &reranker, &clip, &captioner}) (*s)->idle = idle;
    }
};

TEST(IdleTimeout, GrammarAndDefaults) {
    struct Case {
        const char* env;
        uint64_t ram_mb;
        uint64_t secs;
        bool from_env;
    };
    // Text that is not a whole decimal number, with at most one leading plus, falls back to the
    // default for the memory size: 90 seconds up to 12288 MB, 600 from 12289 MB. So "x" with 64000
    // MB gives 600, while "300s" with 8000 MB gives 90. The largest 64-bit value is still
    // accepted; one more overflows and is rejected like any other bad text.
    const std::vector<Case> cases = {
        {"+300", 8000, 300, true},
        {"300", 8000, 300, true},
        {"0", 64000, 0, true},
        {"18446744073709551615", 8000, UINT64_MAX, true},
        {"18446744073709551616", 8000, 90, false},  // overflow
        {"300s", 8000, 90, false},
        {"-1", 8000, 90, false},
        {" 300", 8000, 90, false},
        {"+", 8000, 90, false},
        {"", 8000, 90, false},
        {"++3", 8000, 90, false},
        {nullptr, 12288, 90, false},
        {nullptr, 12289, 600, false},
        {"x", 64000, 600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        IdleTimeout t = idle_timeout_from(c.env, c.ram_mb);
        EXPECT_EQ(t.secs, c.secs);
        EXPECT_EQ(t.from_env, c.from_env);
    }
}

TEST(IdleUnloader, UnloadsAtTheTimeoutNotBefore) {
    testing::LogCapture log;
    Fixture f;
    // One second short of the timeout: nothing may be unloaded and no event sent.
    f.set_all(seconds(89));
    EXPECT_TRUE(run_idle_pass(f.targets, 90).empty());
    EXPECT_TRUE(f.events->events().empty());

    f.set_all(seconds(90));
    // The comparison covers order as well as names, so the result must list the models in the
    // order given here.
    EXPECT_EQ(run_idle_pass(f.targets, 90),
              (std::vector<std::string>{"chat", "summary", "reranker", "clip", "captioner"}));
    for (auto* s : {&f.chat, &f.summary, &f.reranker, &f.clip, &f.captioner})
        EXPECT_EQ((*s)->unloads.load(), 1);
    // The chat line is a suffix of the summary line.
    EXPECT_EQ(log.count("LLM unloaded (idle for 90s)"), 2u);
    for (const char* line :
         {"Summary LLM unloaded (idle for 90s)", "Reranker unloaded (idle for 90s)",
          "CLIP unloaded (idle for 90s)", "Moondream unloaded (idle for 90s)"})
        EXPECT_EQ(log.count(line), 1u) << line;
    // Only the chat model's unload is announced.
    auto events = f.events->events();
    // Stops the test when the count is wrong, since the next lines index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "llm-status");
    EXPECT_EQ(dump_json(events[0].payload), R"({"loaded":false})");
    EXPECT_FALSE(events[0].target.has_value());

    // A timeout of 0 takes a model used a moment ago; fractions of a second count as whole.
    Fixture zero;
    // One millisecond counts as 0 whole seconds, and 0 is at least 0, so the model goes.
    zero.reranker->idle = std::chrono::milliseconds(1);
    // 89,999 ms is cut down to 89 seconds: enough for a timeout of 0, too little for 90. Rounding
    // to the nearest second would make it 90 and fail the second pass below.
    zero.clip->idle = std::chrono::milliseconds(89'999);
    EXPECT_EQ(run_idle_pass(zero.targets, 0), (std::vector<std::string>{"reranker", "clip"}));
    EXPECT_TRUE(run_idle_pass(zero.targets, 90).empty());
}

TEST(IdleUnloader, ModelsWithoutIdleTimeAndEmptySlotsAreLeftAlone) {
    Fixture f;
    // A missing idle time is not the same as zero: even a timeout of 0 must not take these models.
    f.set_all(std::nullopt);
    EXPECT_TRUE(run_idle_pass(f.targets, 0).empty());
    Fixture empty;
    // 500 seconds is well past the timeout, so whatever is skipped below is skipped for its empty
    // slot or null pointer alone.
    empty.set_all(seconds(500));
    empty.targets.slots.set_clip_embedder(nullptr);
    empty.targets.slots.set_image_captioner(nullptr);
    // A null target has to be passed over without a call, and the reranker that follows it must
    // still be reached.
    empty.targets.summary = nullptr;
    EXPECT_EQ(run_idle_pass(empty.targets, 90), (std::vector<std::string>{"chat", "reranker"}));
    for (auto* s : {&empty.summary, &empty.clip, &empty.captioner})
        EXPECT_EQ((*s)->unloads.load(), 0);
}

TEST(IdleUnloader, HoldAndActivityFlagsKeepTheirModels) {
    Fixture f;
    // Long past the timeout, so the two flags are the sole reason a model stays.
    f.set_all(seconds(600));
    auto text = std::make_shared<testing::FakeTextEmbedder>(4);
    f.targets.slots.set_embedder(text);
    f.hold->store(true);
    f.run_active->store(true);
    // The hold keeps the chat model and the active run keeps CLIP and the captioner; summary and
    // reranker answer to neither flag.
    EXPECT_EQ(run_idle_pass(f.targets, 90), (std::vector<std::string>{"summary", "reranker"}));
    // Other models were unloaded in this pass, but the event belongs to the chat model, which was
    // held.
    EXPECT_TRUE(f.events->events().empty());
    f.hold->store(false);
    f.run_active->store(false);
    // Idle times are unchanged since the first pass; dropping the flags is enough to free the
    // three that stayed.
    EXPECT_EQ(run_idle_pass(f.targets, 90),
              (std::vector<std::string>{"chat", "summary", "reranker", "clip", "captioner"}));
    // The text embedder is never examined: its slot still holds the same model.
    EXPECT_EQ(f.targets.slots.embedder().get(), text.get());
    // A model put in the slot since the last pass is the one examined.
    auto fresh = std::make_shared<IdleState>();
    fresh->idle = seconds(90);
    f.targets.slots.set_clip_embedder(std::make_shared<IdleImageEmbedder>(fresh));
    // Clears the fixture's five states, including the replaced CLIP model's, so just the fresh
    // model can appear in the result.
    f.set_all(std::nullopt);
    EXPECT_EQ(run_idle_pass(f.targets, 90), (std::vector<std::string>{"clip"}));
    EXPECT_EQ(fresh->unloads.load(), 1);
}

TEST(IdleUnloader, RealLanguageModelHandleUnloadsWhenIdle) {
    // Idle time is measured on this clock, so the test moves through 90 seconds without waiting.
    auto clock = std::make_shared<FakeClock>(TimePoint{});
    llm::LlmHandle chat(
        "/tmp/models", true, "lite",
        [](const llm::LlmModelSpec& entry, const std::filesystem::path&, bool) {
            // Ignores the model path and returns a scripted engine, so loading needs no model
            // file.
            return Result<llm::LlmEngine>(testing::scripted_llm_engine(entry));
        },
        clock);
    ASSERT_TRUE(chat.load("qwen2.5-0.5b").ok());
    IdleUnloadTargets targets;
    targets.chat = unloadable_of(chat);
    // Captures a copy of the handle; copies share their state, so the hold set on the original
    // below is seen here.
    targets.chat_held = [chat] { return chat.is_held(); };
    clock->advance(seconds(89));
    EXPECT_TRUE(run_idle_pass(targets, 90).empty());
    chat.set_hold(true);
    // 89 + 1 reaches the 90 second timeout, which leaves the hold as the one thing keeping the
    // model loaded.
    clock->advance(seconds(1));
    EXPECT_TRUE(run_idle_pass(targets, 90).empty());
    EXPECT_TRUE(chat.is_loaded());
    chat.set_hold(false);
    // The clock has not moved since the held pass: releasing the hold neither restarts the idle
    // time nor needs a further wait.
    EXPECT_EQ(run_idle_pass(targets, 90), std::vector<std::string>{"chat"});
    EXPECT_FALSE(chat.is_loaded());
    // Unloaded, the handle reports no idle time, so the next pass does nothing.
    EXPECT_TRUE(run_idle_pass(targets, 0).empty());
}

TEST(IdleUnloader, TaskPassesEveryPeriodUntilStopped) {
    Fixture f;
    f.set_all(std::nullopt);
    f.reranker->idle = seconds(5);
    TaskRuntime runtime;
    // A timeout of 0 makes the reranker due on each pass, and the 1 ms period keeps the wait
    // short. The other models report no idle time and stay out of it.
    spawn_idle_unloader(runtime, f.targets, {0, true}, std::chrono::milliseconds(1));
    // Waits for three unloads, which shows that the task repeats and does not run just once. The
    // bound of 5000 sleeps of at least 1 ms makes a stuck task fail after some seconds instead of
    // hanging the test.
    for (int i = 0; i < 5000 && f.reranker->unloads.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // At least, not exactly: the task is still running and may pass again between the loop and
    // this check.
    EXPECT_GE(f.reranker->unloads.load(), 3);
    runtime.shutdown();
    // Checked after the shutdown, when the periodic task must have ended and left the runtime's
    // list.
    EXPECT_TRUE(runtime.running_tasks().empty());
}

}  // namespace
}  // namespace vantorel
