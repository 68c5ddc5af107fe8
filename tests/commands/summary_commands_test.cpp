// The summary commands through the application's dispatcher over a whole shared state whose
// summary model is the reply engine: argument errors and window grants, the on-demand summary
// and its events, pausing, resuming and stopping the background summaries (with the model
// freed), the interrupted count, and regenerating every summary under the task slot.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat/background_summary.h"
#include "chat/file_summary.h"
#include "commands/command_harness.h"
#include "commands/summaries.h"
#include "db/db_test_support.h"
#include "fakes/reply_engine.h"

namespace vantorel {
namespace {

using testing::CommandHarness;
using testing::ReplyKind;
using testing::ReplyScript;

const auto& summary_commands_missing = testing::missing_arg_text;
const auto& summary_commands_invalid = testing::invalid_arg_text;

// script is declared before h because the lambda that configures the harness reads it, and members
// are initialized in declaration order. Googletest builds a new fixture for each test, so script
// and harness start fresh.
struct SummaryCommands : ::testing::Test {
    std::shared_ptr<ReplyScript> script = std::make_shared<ReplyScript>();
    CommandHarness h{[this](HeadlessOptions& o) {
        o.llm_loader = testing::reply_loader(script);
        o.recommended_profile = [] { return PerformanceProfile::Balanced; };
    }};
    int64_t lease = 0;

    // Leaves one file to summarize, lease.txt, in a folder marked fully indexed. The checks are
    // EXPECT because the ASSERT macros return from the function, which gtest doesn't support in a
    // constructor.
    SummaryCommands() {
        EXPECT_TRUE(h.db().set_setting("performance_profile", "balanced").ok());
        EXPECT_TRUE(h.db().insert_folder("/docs").ok());
        EXPECT_TRUE(h.db().mark_folder_fully_indexed("/docs").ok());
        lease = add("/docs/lease.txt", "The lease of the flat was signed in May.");
        script->set_reply(ReplyKind::Summary, "A flat lease signed in May.");
    }

    int64_t add(const std::string& path, const std::string& text) {
        FileRecord f;
        f.path = path;
        f.filename = path.substr(path.rfind('/') + 1);
        f.extension = "txt";
        f.size_bytes = 60;
        f.modified_at = "2025-05-01T10:00:00+00:00";
        f.indexed_at = f.modified_at;
        f.chunk_count = 1;
        ChunkRecord c;
        c.text = text;
        c.created_at = f.modified_at;
        return testing::must(h.db().insert_file_with_chunks(f, {c}));
    }
    std::string status(int64_t id) {
        // An unknown id gives an empty list and at(0) throws, so the test fails instead of
        // comparing a made-up status.
        return testing::must(
                   h.db().query_list<std::string>("SELECT summary_status FROM files WHERE id = ?",
                                                  {id}, [](RowReader& r) { return r.text(); }))
            .at(0);
    }
    std::vector<Json> states() const { return h.payloads("background-summary-state"); }
    // The names of the recorded events among `names`, in order.
    std::vector<std::string> sequence(const std::vector<std::string>& names) const {
        std::vector<std::string> out;
        for (const auto& e : h.events().recorded().events())
            if (std::find(names.begin(), names.end(), e.name) != names.end()) out.push_back(e.name);
        return out;
    }
    bool wait_unloaded() const {
        // Unloading may finish after the command has answered, so the flag is polled, 2000 times 5
        // ms or about ten seconds. It is read once more for the result.
        for (int i = 0; i < 2000 && h.state().summary_llm->is_loaded(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !h.state().summary_llm->is_loaded();
    }
    // A background summary of `id` (no events), held at its second token.
    std::future<Result<std::string>> held_background_summary(int64_t id) {
        // The hold is set before the run starts, or the reply could be through before it takes
        // effect. Tokens count from 0, so 1 is the second.
        script->hold(ReplyKind::Summary, 1);
        chat::SummaryWork work = testing::must(summary_work_of(h.state(), h.app()));
        auto run = std::async(std::launch::async, [work, id] {
            return chat::summarize_file_internal(work, nullptr, id, false);
        });
        // From here the summary is known to be in progress. The caller has to call
        // script->release() before the future goes out of scope: the destructor of a std::async
        // future waits for its task, and this one is waiting on the hold.
        EXPECT_TRUE(script->wait_held());
        return run;
    }
};

TEST_F(SummaryCommands, BadArgumentsAndForeignWindowsAreRefused) {
    struct Case {
        Json args;
        std::string error;
    };
    // The empty object lacks both arguments but is reported for fileId, so that one is read first.
    // forceRegenerate has no default and must be given as a boolean.
    const std::vector<Case> cases = {
        {Json::object(), summary_commands_missing("summarize_file", "fileId")},
        {{{"fileId", "one"}, {"forceRegenerate", false}},
         summary_commands_invalid("summarize_file", "fileId",
                                  "invalid type: string \"one\", expected i64")},
        {{{"fileId", lease}}, summary_commands_missing("summarize_file", "forceRegenerate")},
        {{{"fileId", lease}, {"forceRegenerate", "yes"}},
         summary_commands_invalid("summarize_file", "forceRegenerate",
                                  "invalid type: string \"yes\", expected a boolean")},
    };
    for (const Case& c : cases) EXPECT_EQ(h.text("summarize_file", c.args), c.error);

    for (const char* name :
         {"summarize_file", "get_background_summary_state", "pause_background_summary",
          "resume_background_summary", "stop_background_summary", "get_summary_interrupt_count",
          "regenerate_all_summaries"}) {
        // The arguments have valid types, so the window is the one reason left to refuse.
        auto r = h.call(name, {{"fileId", lease}, {"forceRegenerate", false}}, "other");
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), std::string(name) + " not allowed on window other");
    }
    // The refusal comes before any effect: no prompt reached the engine, and
    // stop_background_summary, which would store bg_summary_stopped, wrote nothing there.
    EXPECT_TRUE(script->prompts().empty());
    EXPECT_TRUE(h.db().get_setting("bg_summary_stopped").value().value_or("").empty());
}

TEST_F(SummaryCommands, SummarizeFileAnswersTheSentenceWithItsProgress) {
    EXPECT_EQ(h.text("summarize_file", {{"fileId", lease}, {"forceRegenerate", false}}),
              "\"A flat lease signed in May.\"");
    const auto progress = h.payloads("summary-progress");
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front().dump(),
              R"({"file_id":)" + std::to_string(lease) + R"(,"stage":"loading","tokens":0})");
    EXPECT_EQ(progress.back()["stage"], "done");
    EXPECT_NE(h.state().last_interactive_ms->load(), 0u);
    EXPECT_EQ(h.text("get_summary_interrupt_count"), "0");
}

TEST_F(SummaryCommands, PauseThenResume) {
    EXPECT_EQ(h.text("pause_background_summary"), "null");
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0]["paused_by_user"], true);
    EXPECT_EQ(states()[0]["pause_reason"], "Paused by you");
    EXPECT_EQ(h.text("get_background_summary_state"), states()[0].dump());

    EXPECT_EQ(h.text("resume_background_summary"), "null");
    const auto sent = states();
    // The pause sent one event and the resume two more, one per flag it clears, even though the
    // stop flag wasn't set. In between, sent[1] is still paused; the reason turns null with the
    // last flag.
    ASSERT_EQ(sent.size(), 3u);
    // First the stop flag goes, then the pause flag.
    EXPECT_EQ(sent[1]["stopped_by_user"], false);
    EXPECT_EQ(sent[1]["paused_by_user"], true);
    EXPECT_EQ(sent[2]["paused_by_user"], false);
    EXPECT_EQ(sent[2]["pause_reason"], nullptr);
    // With nothing loaded the freed lane had nothing to unload.
    EXPECT_FALSE(h.state().summary_llm->is_loaded());
}

TEST_F(SummaryCommands, StopMidGenerationCancelsAndFreesTheModel) {
    auto run = held_background_summary(lease);
    // The file being generated is the one interrupted summary.
    EXPECT_EQ(h.text("get_summary_interrupt_count"), "1");
    // The stop has to arrive while the second token is held. Released first, the generation could
    // finish and return its sentence instead of "cancelled".
    EXPECT_EQ(h.text("stop_background_summary"), "null");
    script->release();
    auto out = run.get();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "cancelled");
    EXPECT_EQ(status(lease), "available");
    EXPECT_TRUE(wait_unloaded());
    // Besides the flag in memory the stop is stored as a setting, which lets it outlast a restart.
    EXPECT_EQ(h.db().get_setting("bg_summary_stopped").value(), "true");
    const auto sent = states();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["stopped_by_user"], true);
    EXPECT_EQ(sent[0]["pause_reason"], "Stopped by you");

    // A loop started now comes up stopped; resume removes the setting.
    chat::SharedSummaryState restarted = chat::new_state(true);
    // The new loop gets its work from the harness but has its own state, restarted, so the checks
    // below don't read flags left in the harness by the stop above.
    chat::SummaryLoopDeps deps{.work = testing::must(summary_work_of(h.state(), h.app())),
                               .events = {},
                               .state = restarted,
                               .activity = {},
                               .background_task = tasks::new_slot(),
                               .mode = AppModeState(),
                               .index_queue = {},
                               .quiet = {},
                               .clock = system_clock(),
                               .sleep = {},
                               .gpu_usable = {},
                               .active_hours = {},
                               .pacing_factor = {}};
    chat::SummaryLoop loop(std::move(deps));
    loop.start();
    // Read directly after start() without waiting, so the flag has to be set by the time start()
    // returns.
    EXPECT_TRUE(chat::snapshot(restarted).stopped_by_user);
    EXPECT_EQ(chat::snapshot(restarted).pause_reason, "Stopped by you");
    EXPECT_EQ(h.text("resume_background_summary"), "null");
    EXPECT_FALSE(h.db().get_setting("bg_summary_stopped").value().has_value());
}

TEST_F(SummaryCommands, RegenerateClearsEverySummaryUnderTheSlot) {
    // These 120 files have a summary and one other key. lease.txt has no metadata, which is why
    // 120 summaries are cleared while the total to summarize is 121.
    for (int i = 0; i < 120; ++i) {
        const int64_t id = add("/docs/f" + std::to_string(i) + ".txt", "text");
        testing::must(h.db().update_file_metadata(id, R"({"summary":"old","ocr":true})"));
    }
    auto out = h.call("regenerate_all_summaries");
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->dump(), R"({"cleared":120})");
    // The slot is announced before the first progress and given back last, after the new
    // background counts are sent. The closing task-state has a null payload, meaning that no task
    // is running.
    EXPECT_EQ(sequence({"task-state", "task-progress", "background-summary-state"}),
              (std::vector<std::string>{"task-state", "task-progress", "task-progress",
                                        "background-summary-state", "task-state"}));
    const auto progress = h.payloads("task-progress");
    EXPECT_EQ(progress[0]["current"], "Clearing cached summaries…");
    EXPECT_EQ(progress[1]["current"],
              "120 summaries cleared. Background queue will refill them in English.");
    EXPECT_EQ(progress[1]["done"], 120);
    EXPECT_EQ(progress[1]["total"], 120);
    EXPECT_EQ(h.payloads("task-state").back(), nullptr);
    EXPECT_EQ(states().back()["done"], 0);
    EXPECT_EQ(states().back()["total"], 121);
    // Other keys stay.
    EXPECT_EQ(testing::must(h.db().query_int(
                  "SELECT COUNT(*) FROM files WHERE metadata_json = '{\"ocr\":true}'")),
              120);
    // A second run is accepted, so the first gave its slot back, and it finds no summaries left to
    // clear.
    EXPECT_EQ(h.text("regenerate_all_summaries"), R"({"cleared":0})");
}

TEST_F(SummaryCommands, RegenerateIsRefusedInGamingAndWhileTheSlotIsTaken) {
    testing::must(h.db().update_file_metadata(lease, R"({"summary":"kept"})"));
    // Another kind of task holds the slot during both calls below. Its events go to a null sink,
    // so they don't mix with those the harness records.
    auto lease_of_slot = testing::must(tasks::acquire(
        h.state().background_task, std::make_shared<NullEventSink>(), TaskKey::BackfillCaptions));
    h.state().app_mode.exchange(AppMode::Gaming);
    // The slot is taken at this point as well, so the answer shows that the mode is checked first.
    EXPECT_EQ(h.text("regenerate_all_summaries"), "error: mode_blocked:gaming");
    h.state().app_mode.exchange(AppMode::Active);
    EXPECT_EQ(h.text("regenerate_all_summaries"), "error: task_already_running:backfill_captions");
    // Both refusals come before the clearing starts, so the stored summary is untouched and no
    // progress is sent.
    EXPECT_EQ(testing::must(h.db().get_file_by_id(lease))->metadata_json, R"({"summary":"kept"})");
    EXPECT_TRUE(h.payloads("task-progress").empty());
}

}  // namespace
}  // namespace vantorel
