// The search commands through `vantorel-dev cmd`, one process per command, over a folder
// indexed by `vantorel-dev index`: a search prints its hits, the history row it writes after
// answering is in the database when the next process reads it, and a hit's details can be
// read by its id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

using vantorel::testing::dev_tool_path;
using vantorel::testing::json_keys;

// Unlike a suite-wide folder, each test here has its own directory and index, since the two tests
// need different documents and the first counts the history rows exactly. `run` starts the tool in
// a controlled environment and hands back everything it produced; `cmd` builds on it for the cases
// where only the JSON answer matters.
struct DevSearch : ::testing::Test {
    testing::TempDir tmp;
    // Declared after `tmp`, because members are initialised in that order and this path is made
    // from it. It must stay inside `share`, which `run` passes as XDG_DATA_HOME.
    const fs::path data = tmp / "share/com.vantorel.app";

    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // Standard output and standard error go to separate files, so log lines and events cannot mix
    // with the JSON answer. Both files are overwritten by the next run.
    Run run(std::vector<std::string> args) const {
        std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + (tmp / "share").string(),
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                         dev_tool_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        Run r;
        r.status = testing::run_program_with_errors(argv, tmp / "out.txt", tmp / "err.txt");
        r.out = testing::read_file(tmp / "out.txt");
        r.err = testing::read_file(tmp / "err.txt");
        return r;
    }
    // An empty `args` adds no argument at all, which is how commands without parameters are
    // called. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a function
    // that returns a value; after a failed parse the caller gets a JSON null, which the is_array
    // checks then catch.
    Json cmd(const std::string& name, const std::string& args = "") const {
        std::vector<std::string> argv = {"cmd", name};
        if (!args.empty()) argv.push_back(args);
        const Run r = run(argv);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        auto parsed = parse_json(r.out);
        EXPECT_TRUE(parsed.ok()) << name << ": " << r.out;
        return parsed.ok() ? *parsed : Json(nullptr);
    }
};

TEST_F(DevSearch, ASearchPrintsItsHitsAndTheNextProcessSeesItsHistoryRow) {
    fs::create_directories(tmp / "docs");
    // Seven files name the word: topK 5 must cut.
    for (int i = 0; i < 7; ++i) {
        testing::write_file(tmp / "docs" / ("invoice_" + std::to_string(i) + ".txt"),
                            "Invoice " + std::to_string(2290 + i) +
                                " for the garden work, due at the end of the month.");
    }
    // A file without the word: if it came up among the hits, the filename check below would fail.
    testing::write_file(tmp / "docs/recipe.txt", "Boil the pasta for nine minutes.");
    const Run indexed = run({"index", "--data-dir", data.string(), (tmp / "docs").string()});
    ASSERT_EQ(indexed.status, 0) << indexed.err;

    const Json hits = cmd("search", R"({"query":"invoice","topK":5,"filters":{"mode":"keyword"}})");
    ASSERT_TRUE(hits.is_array()) << hits;
    ASSERT_EQ(hits.size(), 5u);
    for (const Json& h : hits) {
        EXPECT_TRUE(h["filename"].get<std::string>().starts_with("invoice_")) << h;
        EXPECT_EQ(json_keys(h), (std::vector<std::string>{
                                    "file_id", "file_path", "filename", "extension", "chunk_text",
                                    "chunk_index", "relevance", "score", "modified_at",
                                    "size_bytes", "match_type", "matching_chunk_count",
                                    "source_location", "matching_locations", "indexed_at"}));
    }

    const Json history = cmd("get_search_history");
    ASSERT_TRUE(history.is_array()) << history;
    // One row exactly: the search wrote it, and indexing or reading the history adds none.
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(json_keys(history[0]), (std::vector<std::string>{"created_at", "id", "mode", "query",
                                                               "result_count", "search_time_ms"}));
    EXPECT_EQ(history[0]["query"], "invoice");
    EXPECT_EQ(history[0]["mode"], "keyword");
    // The count is that of the hits returned after the cut, 5, and not of the 7 files that match.
    EXPECT_EQ(history[0]["result_count"], 5);

    EXPECT_EQ(dump_json(cmd("analyze_query", R"({"query":"excel sheets"})")),
              R"({"intent":"document","suggested_extensions":["xlsx","xls","csv","ods"]})");

    // A hit's file details.
    const Json details =
        cmd("get_file_metadata", R"({"fileId":)" + dump_json(hits[0]["file_id"]) + "}");
    EXPECT_EQ(json_keys(details), (std::vector<std::string>{"chunk_count", "indexed_at", "metadata",
                                                            "modified_at", "size_bytes"}));
    // The one-sentence file fits into a single chunk.
    EXPECT_EQ(details["chunk_count"], 1);
    EXPECT_EQ(details["indexed_at"], hits[0]["indexed_at"]);
}

TEST_F(DevSearch, DuplicatesPrintTheirGroupsAndTheTaskEvents) {
    // One string for both files, so they are equal byte for byte, and its length is used again for
    // the wasted bytes.
    const std::string text = "Minutes of the garden committee, second of May.";
    testing::write_file(tmp / "docs/minutes.txt", text);
    testing::write_file(tmp / "docs/copy/minutes.txt", text);
    testing::write_file(tmp / "docs/other.txt", "Something else entirely.");
    const Run indexed = run({"index", "--data-dir", data.string(), (tmp / "docs").string()});
    ASSERT_EQ(indexed.status, 0) << indexed.err;

    // Uses `run` and not `cmd`, since the events on standard error are needed as well as the
    // answer.
    const Run r = run({"cmd", "find_all_duplicates", R"({"threshold":0.95})"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto parsed = parse_json(r.out);
    ASSERT_TRUE(parsed.ok()) << r.out;
    const Json out = *parsed;
    EXPECT_EQ(json_keys(out),
              (std::vector<std::string>{"groups", "total_groups", "total_wasted_bytes"}));
    // Fatal, because the next line reads the first group.
    ASSERT_EQ(out["total_groups"], 1) << out;
    EXPECT_EQ(out["groups"][0]["match_type"], "identical");
    // One copy counts as needed, the others as waste: two files of 47 bytes waste 47, not 94.
    EXPECT_EQ(out["total_wasted_bytes"], text.size());
    std::vector<std::string> events;
    for (const Json& line : testing::json_lines(r.err)) {
        const std::string name = line.value("event", "");
        // A null payload means that the slot was emptied. It is written out as its own word so
        // that the start and the end of the task can be told apart in the list.
        if (name == "task-state")
            events.push_back(line["payload"].is_null() ? "task-state null" : "task-state");
        if (name == "task-progress")
            events.push_back("task-progress " + line["payload"]["current"].get<std::string>());
    }
    // The whole sequence is fixed: slot taken, identical files first, then similar ones, slot
    // released. Events of other names were left out above, so they do not disturb it.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "task-state", "task-progress Scanning for identical files\u2026",
                          "task-progress Comparing similar files\u2026", "task-state null"}))
        << r.err;
}

}  // namespace
}  // namespace vantorel
