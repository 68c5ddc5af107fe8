// File summaries on the scripted summary model: the input taken from the chunks, the stored
// summary and the metadata it is written into, the progress events, the sharing and
// cancelling of runs, and the gates of the on-demand command.
#include "chat/file_summary.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "chat_fixture.h"

namespace vantorel::chat {
namespace {

using testing::must;
using testing::ReplyKind;

// Records, for each "generating" event, whether it was sent from the background pool.
class ThreadNotingSink final : public EventSink {
  public:
    // The runtime is kept to ask, inside emit and so on the sending thread, whether that thread
    // belongs to the background pool. Asking after the run would tell about the test's thread
    // instead.
    explicit ThreadNotingSink(std::shared_ptr<TaskRuntime> runtime)
        : runtime_(std::move(runtime)) {}
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>&) override {
        if (event == "summary-progress" && payload["stage"] == "generating")
            on_background.push_back(runtime_->background().is_current_thread());
    }
    // Has no lock, so it is read after summarize_file_internal has returned and the events of that
    // run are in.
    std::vector<bool> on_background;

  private:
    std::shared_ptr<TaskRuntime> runtime_;
};

struct FileSummary : testing::ChatFixture {
    // Initialised from the base fixture's db, ctx and runtime, which exist by then because a base
    // is constructed before the members of the derived class. The profile is fixed, so results do
    // not vary with the machine.
    SummaryWork work{db, ctx.summary_llm, runtime, [] { return PerformanceProfile::Balanced; }};

    std::string status(int64_t id) { return summary_status(id); }
    // Reads the row afresh on each call, so it shows what is stored at that moment. The id must
    // belong to an existing file.
    std::optional<std::string> metadata(int64_t id) {
        return must(db.get_file_by_id(id))->metadata_json;
    }
    // (stage, tokens) of the recorded progress events for `file`.
    std::vector<std::pair<std::string, uint64_t>> progress(int64_t file) {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (const auto& e : events->named("summary-progress"))
            if (e.payload["file_id"] == file)
                out.emplace_back(e.payload["stage"].get<std::string>(),
                                 e.payload["tokens"].get<uint64_t>());
        return out;
    }
    // The user message of the recorded summary prompt number `i`.
    std::string input_of_prompt(size_t i) {
        // at() throws when fewer prompts were recorded, so a missing generation fails the test
        // instead of reading past the end.
        const std::string p = script->prompts_of(ReplyKind::Summary).at(i);
        const std::string open = "<|im_start|>user\n";
        const size_t from = p.find(open) + open.size();
        // Cuts between the user marker and the next end marker, both left out. A prompt holding
        // "user\nlease text\n" between its markers gives "lease text\n", with the line feed kept.
        return p.substr(from, p.find("<|im_end|>", from) - from);
    }
};

// Fills in the text alone, which is all these cases need from a chunk.
std::vector<ChunkRecord> chunks_of(const std::vector<std::string>& texts) {
    std::vector<ChunkRecord> out;
    for (const auto& t : texts) {
        ChunkRecord c;
        c.text = t;
        out.push_back(c);
    }
    return out;
}

TEST(SummaryInput, TakesAtMostThreeChunksAndTwelveHundredBytes) {
    const std::string a100(100, 'a');
    // "é" is two bytes: 1,199 ASCII bytes then "é" puts byte 1,200 inside the character.
    const std::string straddling = std::string(1199, 'x') + "é" + std::string(300, 'y');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string expected;
    };
    // A line feed follows each chunk and counts towards the limit. Three chunks of 100 bytes give
    // 303; 1,199 bytes plus the line feed give exactly 1,200, which leaves no room for the second
    // chunk. A chunk that is itself cut gets no line feed, and the cut moves back to 1,199 when it
    // would split a character.
    const std::vector<Case> cases = {
        {"one long chunk", {std::string(1500, 'z'), "never read"}, std::string(1200, 'z')},
        {"cut before a split character", {straddling}, std::string(1199, 'x')},
        {"three short chunks, the fourth unused",
         {a100, a100, a100, "fourth"},
         a100 + "\n" + a100 + "\n" + a100 + "\n"},
        {"1,199 bytes and the line feed make the limit",
         {std::string(1199, 'q'), "second"},
         std::string(1199, 'q') + "\n"},
        {"no chunks", {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(build_summary_input(chunks_of(c.chunks)), c.expected) << c.name;
}

TEST_F(FileSummary, WritesTheTrimmedSummaryIntoTheMetadata) {
    script->set_reply(ReplyKind::Summary, "  A lease between two tenants.\n");
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // Metadata that is absent, unreadable or not an object gives way to a new object. An existing
    // object keeps its keys and their order, and the summary goes in at the end.
    const std::vector<Case> cases = {
        {std::nullopt, R"({"summary":"A lease between two tenants."})"},
        {"not json {", R"({"summary":"A lease between two tenants."})"},
        {"[1,2]", R"({"summary":"A lease between two tenants."})"},
        {R"({"caption":"two people","ocr":true})",
         R"({"caption":"two people","ocr":true,"summary":"A lease between two tenants."})"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A new file for each case, because the calls do not force a run: a second call on the
        // same file would return the summary stored by the first.
        const int64_t id = add("/docs/lease" + std::to_string(i) + ".txt", {"lease text"});
        if (cases[i].before) must(db.update_file_metadata(id, *cases[i].before));
        auto out = summarize_file_internal(work, events, id, false);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(*out, "A lease between two tenants.");
        EXPECT_EQ(metadata(id), cases[i].after) << i;
        EXPECT_EQ(status(id), "done");
    }
    // The stored chunk has no line feed; the one seen here was added when the input was built.
    EXPECT_EQ(input_of_prompt(0), "lease text\n");
}

TEST_F(FileSummary, ProgressGoesOutOnEveryFourthGrowthFromTheBackgroundPool) {
    auto sink = std::make_shared<ThreadNotingSink>(runtime);
    script->set_reply(ReplyKind::Summary, "abcdefghi");
    const int64_t id = add("/docs/nine.md", {"nine tokens"});
    ASSERT_TRUE(summarize_file_internal(work, events, id, false).ok());
    // The script counts one token for each of the nine characters. The first is reported, then
    // each fourth after it, giving 1, 5 and 9, and the final event repeats the total.
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"loading", 0}, {"generating", 1}, {"generating", 5}, {"generating", 9}, {"done", 9}};
    EXPECT_EQ(progress(id), expected);
    // The generation itself runs at background priority.
    ASSERT_TRUE(summarize_file_internal(work, sink, id, true).ok());
    // One entry for each of the three generating events, at 1, 5 and 9 tokens. That run is forced,
    // since the first one has already stored a summary that would be returned without generating.
    EXPECT_EQ(sink->on_background, (std::vector<bool>{true, true, true}));
}

TEST_F(FileSummary, AStoredSummaryIsReturnedUnlessForced) {
    script->set_reply(ReplyKind::Summary, "A fresh summary.");
    const int64_t id = add("/docs/old.txt", {"old text"});
    must(db.update_file_metadata(id, R"({"summary":"Stored before."})"));
    // A stored summary short-cuts the run: the status is brought to done, but nothing is sent and
    // the model is not asked.
    auto stored = summarize_file_internal(work, events, id, false);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, "Stored before.");
    EXPECT_EQ(status(id), "done");
    EXPECT_TRUE(events->events().empty());
    EXPECT_TRUE(script->prompts_of(ReplyKind::Summary).empty());

    auto forced = summarize_file_internal(work, events, id, true);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(*forced, "A fresh summary.");
    // Forcing replaces the value under the same key, so the metadata still holds a single summary.
    EXPECT_EQ(metadata(id), R"({"summary":"A fresh summary."})");
}

TEST_F(FileSummary, ASecondRequestForTheFileSharesTheRun) {
    script->set_reply(ReplyKind::Summary, "One shared sentence.");
    // Keeps the first run unfinished until the second request has been made; otherwise the second
    // would find a stored summary and nothing would be shared.
    script->hold(ReplyKind::Summary, 1);
    const int64_t id = add("/docs/shared.txt", {"shared text"});
    auto first = std::async(std::launch::async,
                            [&] { return summarize_file_internal(work, events, id, false); });
    ASSERT_TRUE(script->wait_held());
    auto quiet = std::make_shared<RecordingEventSink>();
    auto second = std::async(std::launch::async,
                             [&] { return summarize_file_internal(work, quiet, id, false); });
    // The second request gives no sign of having joined, so it gets 50 ms to reach the running one
    // before the reply is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    script->release();
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, "One shared sentence.");
    EXPECT_EQ(*b, *a);
    // One prompt for two answers. The events of the shared run go to the sink of the request that
    // started it, so the second sink stays empty.
    EXPECT_EQ(script->prompts_of(ReplyKind::Summary).size(), 1u);
    EXPECT_TRUE(quiet->events().empty());
    EXPECT_EQ(progress(id).back().first, "done");
}

TEST_F(FileSummary, AnotherFileCancelsTheRunningOne) {
    script->set_reply(ReplyKind::Summary, "A summary of this file.");
    // Stops the summary of a partway, so that there is a run to cancel when b is requested.
    script->hold(ReplyKind::Summary, 2);
    const int64_t a = add("/docs/a.txt", {"text of a"});
    const int64_t b = add("/docs/b.txt", {"text of b"});
    // A is the background loop's file: no events.
    auto first = std::async(std::launch::async,
                            [&] { return summarize_file_internal(work, nullptr, a, false); });
    ASSERT_TRUE(script->wait_held());
    auto second = std::async(std::launch::async,
                             [&] { return summarize_file_internal(work, events, b, false); });
    // Gives the request for b time to cancel the run of a. Released too early, a could finish and
    // store its summary.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    script->release();
    auto ra = first.get();
    ASSERT_FALSE(ra.ok());
    EXPECT_EQ(ra.error().message(), "cancelled");
    // A cancelled run goes back to available and writes no metadata, so the file can be summarised
    // again later.
    EXPECT_EQ(status(a), "available");
    EXPECT_EQ(metadata(a), std::nullopt);
    auto rb = second.get();
    ASSERT_TRUE(rb.ok()) << rb.error().message();
    EXPECT_EQ(metadata(b), R"({"summary":"A summary of this file."})");
    EXPECT_TRUE(progress(a).empty());
}

TEST_F(FileSummary, AKeyStoredDuringTheGenerationSurvives) {
    script->set_reply(ReplyKind::Summary, "A photo album.");
    script->hold(ReplyKind::Summary, 1);
    const int64_t id = add("/docs/album.txt", {"album text"});
    must(db.update_file_metadata(id, R"({"ocr":false})"));
    auto run = std::async(std::launch::async,
                          [&] { return summarize_file_internal(work, events, id, false); });
    ASSERT_TRUE(script->wait_held());
    // Written while the model is held, after the run has begun. The summary has to be merged into
    // the metadata as it is at the end; merging into a copy read at the start would lose the
    // caption.
    must(db.update_file_metadata(id, R"({"ocr":false,"caption":"a beach"})"));
    script->release();
    ASSERT_TRUE(run.get().ok());
    EXPECT_EQ(metadata(id), R"({"ocr":false,"caption":"a beach","summary":"A photo album."})");
}

TEST_F(FileSummary, RefusalsAndTheirSideEffects) {
    const int64_t empty = add("/docs/empty.txt", {});
    // Set beforehand so that the check after the refusal can tell an untouched status from one
    // that the call wrote.
    must(db.set_file_summary_status(empty, "available"));
    auto no_content = summarize_file_internal(work, events, empty, false);
    ASSERT_FALSE(no_content.ok());
    EXPECT_EQ(no_content.error().message(), "file has no indexed content");
    EXPECT_EQ(status(empty), "available");

    auto missing = summarize_file_internal(work, events, 4040, false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "file 4040 not found");

    const int64_t stored = add("/docs/stored.txt", {"x"});
    must(db.update_file_metadata(stored, R"({"summary":"Kept."})"));
    // The file already has a summary and the call does not force a new one, so the refusal shows
    // that the setting is checked before the stored text is returned.
    must(db.set_setting("feature_summaries_enabled", "false"));
    auto off = summarize_file_internal(work, events, stored, false);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error().message(), "ai_disabled");
    // Covers all three calls: none of these refusals sends a progress event.
    EXPECT_TRUE(events->events().empty());
}

TEST_F(FileSummary, TheCommandGatesComeBeforeAnyReadOrStamp) {
    FakeClock clock(TimePoint(std::chrono::milliseconds(1'700'000'000'000)));
    const int64_t id = add("/docs/gated.txt", {"gated"});
    must(db.update_file_metadata(id, R"({"summary":"Stored."})"));
    // Returning a stored summary would set the status to done, so a status that stays none shows
    // that the refused command did not get that far.
    must(db.set_file_summary_status(id, "none"));
    SummaryActivity activity = new_activity();

    // The mode is refused even with 16384 of memory and no index run, and the time of the last
    // interactive request stays 0.
    AppModeState performance(AppMode::Performance);
    auto blocked = summarize_file(work, events, performance, activity, 16384, clock, id, false);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(), "mode_blocked:performance");
    EXPECT_EQ(status(id), "none");
    EXPECT_EQ(activity.last_interactive(), 0u);

    // Stays on for both remaining calls, so the memory figure alone separates them: 8192 is
    // refused and 16384 goes through.
    activity.indexing_active->store(true);
    auto low = summarize_file(work, events, AppModeState(), activity, 8192, clock, id, false);
    ASSERT_FALSE(low.ok());
    EXPECT_EQ(low.error().message(), "indexing_in_progress");
    EXPECT_EQ(activity.last_interactive(), 0u);

    // With more memory the index run does not matter; the request is stamped.
    auto ok = summarize_file(work, events, AppModeState(), activity, 16384, clock, id, false);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "Stored.");
    // The stamp is the fake clock's time in milliseconds, and it is set even though the answer
    // came from the stored summary.
    EXPECT_EQ(activity.last_interactive(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace vantorel::chat
