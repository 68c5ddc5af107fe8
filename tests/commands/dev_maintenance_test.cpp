// `vantorel-dev cmd` over a data folder indexed by `vantorel-dev queue`: a folder removed and
// its cleanup awaited, the caption clean-up with its slot events, and the wipe with its events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/json.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::dev_tool_path;
using testing::json_lines;

// Each test drives the tool through several processes that share nothing but the files under
// `tmp`. SetUp lets one `queue` process index two documents, then every `cmd` call starts a new
// process on the same data folder, so what a later call sees is what an earlier one left on disk.
struct DevMaintenance : ::testing::Test {
    testing::TempDir tmp;
    std::string docs = (tmp / "v/docs").string();

    using Run = testing::DevRun;
    // XDG_DATA_HOME has to be the parent of the `com.vantorel.app` folder that SetUp indexes into;
    // with another value the command would not find that index. `script` matters to the `--batch`
    // form, which takes its commands from there.
    Run cmd(std::vector<std::string> args, const std::string& script = "") {
        args.insert(args.begin(), "cmd");
        return testing::run_dev_in(tmp.path(), {"XDG_DATA_HOME=" + (tmp / "share").string()}, args,
                                   script);
    }

    // docs/ indexed into the application's data folder of XDG_DATA_HOME.
    void SetUp() override {
        testing::write_file(tmp / "v/docs/notes.txt", "the quarterly invoice notes");
        // The clean-up test needs a row to change: "arafed" is a word BLIP captions are known for,
        // and the other file has none.
        testing::write_file(tmp / "v/docs/plan.md", "# Plan\nan arafed dog on a beach");
        const int status = testing::run_program(
            {dev_tool_path(), "queue", "--data-dir", (tmp / "share/com.vantorel.app").string(),
             "--embedder", std::string(VANTOREL_SOURCE_DIR) + "/tests/ml/data/tiny-bert", docs},
            tmp / "queue.out");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // half-built index.
        ASSERT_EQ(status, 0) << testing::read_file(tmp / "queue.out");
    }

    // The event lines of standard error (log lines may sit between them).
    static std::vector<Json> events_of(const std::string& err) {
        std::vector<Json> out;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            auto parsed = parse_json(line);
            if (parsed && parsed->is_object() && parsed->contains("event"))
                out.push_back(std::move(parsed).value());
        }
        return out;
    }
    static std::vector<Json> events_named(const std::string& err, const std::string& name) {
        std::vector<Json> out;
        // events_of has already dropped the lines without `event`, so that key is present here; a
        // line of the wanted name must also carry `payload`.
        for (const Json& line : events_of(err))
            if (line["event"] == name) out.push_back(line["payload"]);
        return out;
    }
};

TEST_F(DevMaintenance, ARemovedFolderIsCleanedUpAndItsCountsGoToZero) {
    // The `wait` line must stand between the other two: remove_folder answers null without the
    // cleanup's outcome, and get_stats right after it could still count the old rows. Three script
    // lines give three answers, in the same order.
    const Run r = cmd({"--batch"}, "remove_folder {\"path\":\"" + docs +
                                       "\"}\nwait folder-cleanup-complete\nget_stats\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(dump_json(lines[0]), R"({"command":"remove_folder","result":null})");
    EXPECT_EQ(dump_json(lines[1]["result"]), dump_json(Json{{"path", docs}, {"error", nullptr}}));
    const Json stats = lines[2]["result"];
    for (const char* key : {"chunk_count", "file_count", "folder_count", "vector_count"})
        EXPECT_EQ(stats[key], 0) << key << " " << stats;
}

TEST_F(DevMaintenance, TheCleanUpReportsThroughTheSlotAndTheWipeAnnouncesItself) {
    const Run scrub = cmd({"scrub_blip_artifacts_command"});
    ASSERT_EQ(scrub.status, 0) << scrub.err;
    const Json counts = parse_json(scrub.out).value();
    EXPECT_EQ(testing::json_keys(counts), (std::vector<std::string>{"scanned", "updated"}));
    EXPECT_GE(counts["updated"].get<int>(), 1) << scrub.out;
    // Equal counts show that `scanned` covers the rows that needed a change, not the whole index.
    EXPECT_EQ(counts["updated"], counts["scanned"]);
    const std::vector<Json> states = events_named(scrub.err, "task-state");
    // The slot is announced twice: once filled with the task's key, once emptied with a null
    // payload.
    ASSERT_EQ(states.size(), 2u) << scrub.err;
    EXPECT_EQ(states[0]["key"], "scrub_blip_artifacts");
    EXPECT_EQ(states[1], nullptr);

    const Run wipe = cmd({"clear_all_data"});
    ASSERT_EQ(wipe.status, 0) << wipe.err;
    EXPECT_EQ(wipe.out, "null\n");
    std::vector<std::string> names;
    for (const Json& line : events_of(wipe.err)) names.push_back(line["event"]);
    // Other events may come along and the order is free, hence a superset and not an exact list.
    EXPECT_THAT(
        names, ::testing::IsSupersetOf({"index-queue-state", "indexing-progress", "data-cleared"}));
    // Only the last progress event counts: whatever came before, the interface must end on idle
    // with zeros.
    EXPECT_EQ(dump_json(events_named(wipe.err, "indexing-progress").back()),
              R"({"current_file":null,"estimated_remaining_secs":0,"files_processed":0,)"
              R"("files_total":0,"progress_percent":0.0,"stage":"idle"})");
    // A new process asks again, so the zero comes from the database and not from the wiping
    // process's memory.
    const Run stats = cmd({"get_stats"});
    EXPECT_THAT(stats.out, ::testing::HasSubstr("\"file_count\":0"));
}

}  // namespace
}  // namespace vantorel
