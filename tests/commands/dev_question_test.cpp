// The developer tool's question and summary paths over a folder indexed by `vantorel-dev
// index`, with the tiny GGUF model as the language model: `qa-context` prints the gathered
// context, `cmd --llm` runs `qa_query` through the dispatcher, whose prompt the tiny model's 512
// positions cannot hold, and `summarize_file`, whose prompt fits; `summaries` runs the
// background loop headless until it has caught up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/app_state_builder.h"
#include "core/json.h"
#include "fakes/reply_engine.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

using vantorel::testing::dev_tool_path;
using vantorel::testing::json_keys;

// One indexed folder for the whole suite: the runs only read it.
struct DevQuestion : ::testing::Test {
    // Built once in SetUpTestSuite, because indexing for each test would repeat the same slow
    // work. What one test stores in the database is there for the tests after it.
    static inline std::unique_ptr<testing::TempDir> folder;
    // Bound when a test's fixture object is built, which GoogleTest does after SetUpTestSuite; by
    // then `folder` holds the directory.
    const testing::TempDir& tmp = *folder;
    const fs::path share = tmp / "share";
    const fs::path data = share / "com.vantorel.app";

    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // Static, because SetUpTestSuite needs it before any fixture object exists. The bus address
    // leads nowhere, so no run can reach the desktop's session bus and all of them look for the
    // database key in the same way. Each run overwrites out.txt and err.txt, which is why both are
    // read into the result before returning.
    static Run run_in(const testing::TempDir& dir, std::vector<std::string> args) {
        std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + (dir / "share").string(),
                                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                         dev_tool_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        Run r;
        r.status = testing::run_program_with_errors(argv, dir / "out.txt", dir / "err.txt");
        r.out = testing::read_file(dir / "out.txt");
        r.err = testing::read_file(dir / "err.txt");
        return r;
    }
    Run run(std::vector<std::string> args) const { return run_in(tmp, std::move(args)); }

    // The order counts: the files must exist before `index`, and `index` must have made the
    // database before the setting is written and the folder rows are marked. Everything here works
    // on `dir`, since the members `tmp` and `data` belong to fixture objects that do not exist
    // yet.
    static void SetUpTestSuite() {
        folder = std::make_unique<testing::TempDir>();
        const testing::TempDir& dir = *folder;
        const fs::path data = dir / "share/com.vantorel.app";
        fs::create_directories(dir / "docs");
        // The question test looks for the words "invoice total is 1,250 EUR" in an excerpt, so
        // this text and that check change together.
        testing::write_file(dir / "docs/invoice.txt",
                            "Invoice 2291 for the garden work. The invoice total is 1,250 EUR, "
                            "due at the end of March.");
        // An unrelated second file: the invoice has to be ranked ahead of something, and the
        // summary loop has a total of 2 to reach.
        testing::write_file(dir / "docs/recipe.txt",
                            "Boil the pasta for nine minutes and add a pinch of salt.");
        const Run indexed =
            run_in(dir, {"index", "--data-dir", data.string(), (dir / "docs").string()});
        ASSERT_EQ(indexed.status, 0) << indexed.err;
        const Run set = run_in(
            dir, {"db", "setting", "--data-dir", data.string(), "performance_profile", "balanced"});
        ASSERT_EQ(set.status, 0) << set.err;
        // The background summaries take only fully indexed folders, which a queue run marks;
        // `index` runs the folder alone. The key is found as the tool found it.
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Copied into a string, because the pointer from getenv may no longer be valid once setenv
        // changes the same variable. The optional keeps "not set" apart from "set but empty", so
        // the right one is restored.
        const std::optional<std::string> saved =
            bus ? std::optional<std::string>(bus) : std::nullopt;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        // This opens the database inside the test process, so the bus address must be the
        // unreachable one the tool's runs had, or the key could be looked up elsewhere. It is put
        // back right after the call, before the first assertion can leave the function.
        auto db = open_data_folder_database(data, MissingDataFolder::Refuse);
        if (saved)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(db.ok()) << db.error().message();
        // No WHERE clause: the suite has a single folder, and each row found is marked.
        ASSERT_TRUE(
            db->run("UPDATE folders SET fully_indexed_at = '2026-01-01T00:00:00+00:00'").ok());
    }
    static void TearDownTestSuite() { folder.reset(); }
};

TEST_F(DevQuestion, QaContextPrintsTheGatheredContext) {
    const Run r = run({"qa-context", "--data-dir", data.string(), "--llm", testing::kTinyQwen2Gguf,
                       "invoice total"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto parsed = parse_json(r.out);
    ASSERT_TRUE(parsed.ok()) << r.out;
    const Json& out = *parsed;
    // The vectors are compared in order, so an added, missing or moved key fails here.
    EXPECT_EQ(json_keys(out), (std::vector<std::string>{"search_text", "probe", "hyde", "citations",
                                                        "excerpts", "pinned_names", "empty_text"}));
    EXPECT_EQ(json_keys(out["hyde"]), (std::vector<std::string>{"ran", "error"}));
    // Only the start is compared: the text that is searched may go on after the question's own
    // words.
    EXPECT_TRUE(out["search_text"].get<std::string>().starts_with("invoice total"));
    ASSERT_FALSE(out["citations"].empty());
    EXPECT_EQ(out["citations"][0]["filename"], "invoice.txt");
    // Citations and excerpts run in parallel, and the excerpts' `n` counts from 1, not 0: citation
    // [0] belongs to the excerpt with n = 1.
    ASSERT_EQ(out["excerpts"].size(), out["citations"].size());
    EXPECT_EQ(json_keys(out["excerpts"][0]), (std::vector<std::string>{"n", "file_name", "text"}));
    EXPECT_EQ(out["excerpts"][0]["n"], 1);
    EXPECT_NE(out["excerpts"][0]["text"].get<std::string>().find("invoice total is 1,250 EUR"),
              std::string::npos);
    // `empty_text` is filled only when nothing was gathered; with citations present it stays null.
    // The pinned run below shows the other side.
    EXPECT_TRUE(out["empty_text"].is_null());
    EXPECT_EQ(out["pinned_names"], Json::array());

    // A pin that matches nothing: the pinned empty-context text, and no retry.
    const Run pinned = run({"qa-context", "--data-dir", data.string(), "--pin", "999999", "--llm",
                            testing::kTinyQwen2Gguf, "invoice total"});
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    const Json none = parse_json(pinned.out).value();
    EXPECT_EQ(none["citations"], Json::array());
    EXPECT_EQ(none["hyde"]["ran"], false);
    EXPECT_EQ(none["empty_text"],
              "The pinned document(s) don't contain anything matching that question.");

    // Three refusals: a pin that is not a number, a model file that does not exist, and no
    // question at all. Each must end with status 1, an empty standard output and the message on
    // standard error, so that a reader of the output never gets half a result.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"qa-context", "--data-dir", data.string(), "--pin", "x1", "q"},
          std::vector<std::string>{"qa-context", "--data-dir", data.string(), "--llm",
                                   (tmp / "nothing.gguf").string(), "q"},
          std::vector<std::string>{"qa-context", "--data-dir", data.string()}}) {
        const Run refused = run(bad);
        EXPECT_EQ(refused.status, 1) << bad[3];
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with("vantorel-dev: ")) << refused.err;
    }
}

TEST_F(DevQuestion, CmdWithTheTinyModelEndsTheAnswerWithItsContextError) {
    const Run r = run({"cmd", "--llm", testing::kTinyQwen2Gguf, "qa_query",
                       R"({"qaId":"q1","question":"invoice total","history":null,)"
                       R"("pinnedFileIds":null})"});
    // The command itself succeeds with null although the answer fails: the failure travels as a
    // `qa-error` event, not through the exit status.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
    // The question's events among whatever else the state and the log wrote there.
    std::vector<Json> events;
    size_t start = 0;
    while (start < r.err.size()) {
        size_t end = r.err.find('\n', start);
        if (end == std::string::npos) end = r.err.size();
        auto line = parse_json(r.err.substr(start, end - start));
        start = end + 1;
        // is_object has to come before value(), which throws on JSON that is not an object. A line
        // without `event` yields the empty default and fails the prefix test.
        if (line.ok() && line->is_object() && line->value("event", "").starts_with("qa-"))
            events.push_back(*line);
    }
    // Exactly two events: the citations go out before the model is asked, then the error ends the
    // question. Any further `qa-` event, such as a piece of an answer, would break the count.
    ASSERT_EQ(events.size(), 2u) << r.err;
    EXPECT_EQ(events[0]["event"], "qa-citations");
    EXPECT_EQ(events[0]["payload"]["qa_id"], "q1");
    EXPECT_FALSE(events[0]["payload"]["citations"].empty());
    EXPECT_EQ(events[1]["event"], "qa-error");
    // The number is the tiny model's context length, so another model file would need another text
    // here.
    const std::string error = events[1]["payload"]["error"];
    EXPECT_NE(error.find("pass the context length of 512"), std::string::npos) << error;

    // get_stats works without a model, as other tests show, so the status 1 comes from the `--llm`
    // path alone.
    const Run missing = run({"cmd", "--llm", (tmp / "nothing.gguf").string(), "get_stats"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such file or folder"), std::string::npos) << missing.err;
}

// The JSON lines of a text, skipping the lines that are not JSON objects (log lines).
std::vector<Json> question_json_lines(const std::string& text) {
    std::vector<Json> out;
    size_t start = 0;
    // Handles a last line with or without its newline. For "a\nb" (size 3) the first end is 1 and
    // start becomes 2; then find returns npos, end becomes 3, and start = 4 ends the loop. For
    // "a\n" start reaches 2, the size, and no empty line is parsed.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = parse_json(text.substr(start, end - start));
        start = end + 1;
        if (line.ok() && line->is_object()) out.push_back(*line);
    }
    return out;
}

TEST_F(DevQuestion, CmdSummarizesAFileWithTheTinyModel) {
    // Forced, because the suite shares one database: a summary already stored for file 1 would
    // otherwise be returned, and the run would not have to go through the model.
    const std::string args = R"({"fileId":1,"forceRegenerate":true})";
    const Run first = run({"cmd", "--llm", testing::kTinyQwen2Gguf, "summarize_file", args});
    ASSERT_EQ(first.status, 0) << first.err;
    auto sentence = parse_json(first.out);
    ASSERT_TRUE(sentence.ok() && sentence->is_string()) << first.out;
    EXPECT_FALSE(sentence->get<std::string>().empty());
    std::vector<std::string> stages;
    for (const Json& e : question_json_lines(first.err))
        if (e.value("event", "") == "summary-progress") stages.push_back(e["payload"]["stage"]);
    // With at least two stages, front and back are different events, so "loading" and "done"
    // cannot be the same one.
    ASSERT_GE(stages.size(), 2u) << first.err;
    EXPECT_EQ(stages.front(), "loading");
    EXPECT_EQ(stages.back(), "done");

    // The sampler is seeded: a forced second run writes the same sentence, and an unforced
    // one returns the stored sentence.
    const Run again = run({"cmd", "--llm", testing::kTinyQwen2Gguf, "summarize_file", args});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    // Together the three runs cover both ways to the same text: the model writing it again, and
    // the database handing back what an earlier process stored.
    const Run stored = run({"cmd", "--llm", testing::kTinyQwen2Gguf, "summarize_file",
                            R"({"fileId":1,"forceRegenerate":false})"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(stored.out, first.out);
}

TEST_F(DevQuestion, SummariesRunsTheLoopUntilNothingIsLeft) {
    const Run r = run({"summaries", "--data-dir", data.string(), "--llm", testing::kTinyQwen2Gguf,
                       "--seconds", "120"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Json> lines = question_json_lines(r.out);
    // The smallest good output is two state lines and the closing tally. The lines before the last
    // share one shape and the last has its own, so the checks below split them by position.
    ASSERT_GE(lines.size(), 3u) << r.out;
    // `i + 1 < size` leaves out the tally: with 3 lines, i takes 0 and 1. A pause reason in any of
    // these would mean that the headless loop was held back.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(json_keys(lines[i]),
                  (std::vector<std::string>{"enabled", "paused_by_user", "stopped_by_user", "done",
                                            "total", "current_folder_path", "current_folder_done",
                                            "current_folder_total", "current", "pause_reason"}));
        EXPECT_EQ(lines[i]["pause_reason"], nullptr) << lines[i].dump();
    }
    // The line before the tally is the last state published: nothing in work, and done equal to
    // the total of 2 for the two files.
    const Json& caught_up = lines[lines.size() - 2];
    EXPECT_EQ(caught_up["current"], nullptr);
    EXPECT_EQ(caught_up["done"], caught_up["total"]);
    EXPECT_EQ(caught_up["total"], 2);
    const Json& last = lines.back();
    EXPECT_EQ(json_keys(last), (std::vector<std::string>{"summarised", "failed", "left"}));
    // `summarised` is left unchecked on purpose: the shared folder may already hold a summary of
    // file 1, so the number depends on which tests ran before.
    EXPECT_EQ(last["failed"], 0);
    EXPECT_EQ(last["left"], 0);

    // As started: the 60-second hold comes first, and this build finds no GPU after it.
    const Run held = run({"summaries", "--data-dir", data.string(), "--llm",
                          testing::kTinyQwen2Gguf, "--seconds", "2", "--as-started"});
    ASSERT_EQ(held.status, 0) << held.err;
    const std::vector<Json> held_lines = question_json_lines(held.out);
    ASSERT_GE(held_lines.size(), 2u) << held.out;
    bool starting_up = false;
    for (const Json& l : held_lines)
        if (l.contains("pause_reason") && l["pause_reason"] == "Starting up") starting_up = true;
    // The machine's memory decides `enabled`: a disabled loop publishes no reason at all.
    EXPECT_EQ(starting_up, held_lines.front()["enabled"].get<bool>()) << held.out;
}

}  // namespace
}  // namespace vantorel
