// `vantorel-dev cmd` as a newcomer first runs it: over a data folder that `vantorel-dev index`
// or `queue` made, each command line with the output it is known by (folders, the estimate,
// statistics, the watcher, file actions, the previews and the models), checked on its printed
// form.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "extract/workbook_fixtures.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/source_tree.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

using testing::dev_tool_path;
using testing::json_keys;
using testing::json_lines;
using testing::read_file;
using testing::write_file;

// Gives each test a private set of folders and runs the tool in them as separate processes.
// Nothing is kept in memory from one `cmd` to the next: what a later call sees is what an earlier
// `index`, `queue` or `cmd` saved in the data folder. Lines that must share live state, such as a
// run and its stop, therefore go into a single `--batch` script. Results are read from standard
// output, events and error texts from standard error.
struct DevCmdLines : ::testing::Test {
    // The folders below are built from one another, and members are initialised in the order they
    // are declared, so `tmp` must come first and `share` before `data`.
    testing::TempDir tmp;
    fs::path share = tmp / "share";  // XDG_DATA_HOME
    // `index` passes this folder by flag, while `cmd` passes none and finds its data through
    // XDG_DATA_HOME. Both must lead to the same place, so this name has to match the folder the
    // tool uses under `share`.
    fs::path data = share / "com.vantorel.app";
    // Kept beside `share`, not around it, so that indexing the documents does not take in the
    // tool's own data, cache or trash.
    fs::path docs = tmp / "v" / "docs";

    void SetUp() override { fs::create_directories(docs); }

    using Run = testing::DevRun;
    // `vantorel-dev ARGS` with the test's own XDG folders, `script` on standard input.
    Run tool(std::vector<std::string> args, const std::string& script = "") {
        // HOME on the test's file system too: the desktop's trash is the home one only for
        // files on the home folder's device.
        return testing::run_dev_in(
            tmp.path(),
            {"HOME=" + tmp.path().string(), "XDG_DATA_HOME=" + share.string(),
             "XDG_CACHE_HOME=" + (tmp / "cache").string(),
             "XDG_CONFIG_HOME=" + (tmp / "config").string()},
            args, script);
    }
    // Takes its arguments by value because it puts the subcommand in front of them before passing
    // them on. `script` matters to `--batch`, which reads its command lines from standard input.
    Run cmd(std::vector<std::string> args, const std::string& script = "") {
        args.insert(args.begin(), "cmd");
        return tool(std::move(args), script);
    }
    // Indexes `folder` into the data folder (keyword only).
    void index(const fs::path& folder) {
        // A fatal assertion needs a function returning void, and it leaves only this helper, so
        // the test's own lines after the call still run.
        const Run r = tool({"index", "--data-dir", data.string(), folder.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Returns a value, so it cannot use a fatal assertion: text that does not parse is recorded as
    // a failure and a null document is returned.
    static Json one_json(const std::string& text) {
        auto parsed = parse_json(text, "output");
        EXPECT_TRUE(parsed.ok()) << text;
        return parsed.ok() ? *parsed : Json();
    }
    // The first event line of that name on standard error.
    static std::optional<Json> event_line(const std::string& err, const std::string& event) {
        // A line without an "event" key reads as the empty name and is passed over. The matching
        // line is returned as a copy, since the parsed list is gone once the loop ends.
        for (const Json& line : json_lines(err))
            if (line.value("event", "") == event) return line;
        // Callers must test for this before they look into the event.
        return std::nullopt;
    }
    // Makes a small media file with the ffmpeg program from its generated sources.
    static void ffmpeg(const std::vector<std::string>& source, const fs::path& out) {
        // `-nostdin` keeps ffmpeg away from the test's standard input and `-y` lets it overwrite
        // without asking. The output path goes last, and its extension selects the format, as in
        // "photo.jpg" or "song.flac".
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
        argv.insert(argv.end(), source.begin(), source.end());
        argv.push_back(out.string());
        ASSERT_EQ(testing::run_program(argv), 0) << out;
    }
    // Compares the path text only and resolves no links. The slash added to `dir` makes the match
    // end at a folder name: "/d/previews2/a" is not under "/d/previews", though it begins with the
    // same letters.
    bool under(const fs::path& path, const fs::path& dir) const {
        const std::string p = path.string(), d = dir.string() + "/";
        return p.compare(0, d.size(), d) == 0;
    }
};

// Indexes `other` first, so that the data folder exists and already knows a folder before `docs`
// is added through the command.
TEST_F(DevCmdLines, FolderLinesPrintTheirResultsAndEvents) {
    const fs::path other = tmp / "v" / "other";
    write_file(other / "a.txt", "alpha");
    write_file(docs / "b.txt", "beta");
    index(other);

    const Run added = cmd({"add_folder", R"({"path":")" + docs.string() + R"("})"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "1\n");
    // The result went to standard output and the event to standard error, so a script can read the
    // one without filtering out the other.
    const auto queued = event_line(added.err, "index-queue-state");
    ASSERT_TRUE(queued) << added.err;
    // The keys are compared as an ordered list, so moving a key in the printed form fails the test
    // as surely as dropping it.
    EXPECT_EQ(json_keys(*queued), (std::vector<std::string>{"event", "payload", "target"}));
    EXPECT_EQ((*queued)["target"], nullptr);
    // Just `docs` is waiting: `other` was finished by the `index` run and is not in the queue.
    // Fatal, because the first element is read next.
    ASSERT_EQ((*queued)["payload"].size(), 1u);
    const Json& item = (*queued)["payload"][0];
    EXPECT_EQ(item["path"], docs.string());
    EXPECT_EQ(item["name"], "docs");
    EXPECT_EQ(item["status"], "pending");
    EXPECT_EQ(item["jump"], false);
    // With the last key below, this fixes the two ends of the item and leaves room for fields in
    // between.
    EXPECT_EQ(json_keys(item).front(), "path");
    EXPECT_EQ(json_keys(item).back(), "jump");

    // The refusal is printed bare, without the "error: " that the command harness puts before its
    // answers, and standard output stays empty.
    const Run refused = cmd({"--window", "preview", "get_folders"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "get_folders not allowed on window preview\n");

    // The estimate walks the real file system of the machine from "/", so its numbers differ from
    // one run to the next. The checks hold to the key order, the root and the kinds of the values.
    const Run estimate = cmd({"estimate_scope", R"({"groups":["documents"]})"});
    ASSERT_EQ(estimate.status, 0) << estimate.err;
    const Json e = one_json(estimate.out);
    EXPECT_EQ(json_keys(e),
              (std::vector<std::string>{"roots", "files_matched", "files_skipped_by_type",
                                        "dirs_excluded", "capped", "elapsed_ms"}));
    EXPECT_EQ(dump_json(e["roots"]), R"(["/"])");
    // Adds the two counts because one of them alone could be zero on some machine; together they
    // show that the walk met files.
    EXPECT_GT(e["files_matched"].get<uint64_t>() + e["files_skipped_by_type"].get<uint64_t>(), 0u);
    EXPECT_TRUE(e["capped"].is_boolean());
}

// Checks two outputs of one batch: the script's own four reports in order, and then the full
// series of progress records, which shows that a stopped run does not start reporting work again.
TEST_F(DevCmdLines, AStopRightAfterTheFirstProgressEndsTheRunStopping) {
    // Enough files that the run is still going when the stop comes.
    for (int i = 0; i < 400; ++i) {
        std::string text;
        // Gives each file 200 words from a cycle of 97, starting at a place that depends on `i`:
        // file 0 begins at word0, file 1 at word7 and file 14 at word1, as 98 % 97 is 1. The texts
        // repeat after 97 files; the names still tell the files apart.
        for (int w = 0; w < 200; ++w) text += "word" + std::to_string((i * 7 + w) % 97) + " ";
        write_file(docs / ("f" + std::to_string(i) + ".txt"), text);
    }
    // The four lines go to one process, since the stop has to reach the run that the first line
    // started. The first wait holds the stop back until the run has reported progress, and the
    // second needs one more record after it. The timeout limits how long a wait may last.
    const Run r = cmd({"--batch", "--worker", "--embedder",
                       testing::source_path("tests/ml/data/tiny-bert"), "--timeout", "120"},
                      "add_folder {\"path\":\"" + docs.string() +
                          "\"}\n"
                          "wait indexing-progress\n"
                          "stop_indexing\n"
                          "wait indexing-progress\n");
    // Success also means that both waits were met. Standard error is cut to 2000 characters
    // because a run over 400 files can print a great deal.
    ASSERT_EQ(r.status, 0) << r.out << r.err.substr(0, 2000);
    const std::vector<Json> lines = json_lines(r.out);
    // One report for each script line; the fixed positions used below depend on it.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(dump_json(lines[0]), R"({"command":"add_folder","result":1})");
    // Only the command is compared for a wait, as the record it caught depends on timing.
    EXPECT_EQ(lines[1]["command"], "wait indexing-progress");
    EXPECT_EQ(dump_json(lines[2]), R"({"command":"stop_indexing","result":null})");
    EXPECT_EQ(lines[3]["command"], "wait indexing-progress");

    // The run's records as sent (standard error): the first wait may take a record the run
    // sent while the stop command was on its way; once a record says the run is stopping, none
    // says it runs again, and the last one says it stopped.
    std::vector<std::string> stages;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
        if (line.empty() || line.front() != '{') continue;  // log lines
        auto event = parse_json(line, "event");
        // Lines that fail to parse and events of other names are passed over here, not counted as
        // failures.
        if (!event.ok() || event->value("event", "") != "indexing-progress") continue;
        // A record without a stage is kept as an empty string, so after the stop it would still
        // fail the loop below.
        stages.push_back((*event)["payload"].value("stage", ""));
    }
    ASSERT_FALSE(stages.empty()) << r.err.substr(0, 2000);
    EXPECT_EQ(stages.back(), "stopped");
    // Accepts either word as the beginning of the stop, so a run that reports "stopped" without a
    // "stopping" before it passes too.
    const auto first_stop = std::find_if(stages.begin(), stages.end(), [](const std::string& s) {
        return s == "stopping" || s == "stopped";
    });
    // Fatal because the loop below starts from this position.
    ASSERT_NE(first_stop, stages.end());
    for (auto it = first_stop; it != stages.end(); ++it) {
        EXPECT_TRUE(*it == "stopping" || *it == "stopped") << *it;
    }
}

// Fills the data folder through `queue`, then reads it back with separate `cmd` processes, so the
// figures checked are those that were saved.
TEST_F(DevCmdLines, StatisticsWatcherAndSpeedLines) {
    write_file(docs / "notes.txt", "quarterly figures for the garden");
    write_file(docs / "plan.md", "# Plan\n\nriver and orbit");
    const Run queued = tool({"queue", "--data-dir", data.string(), "--embedder",
                             testing::source_path("tests/ml/data/tiny-bert"), docs.string()});
    ASSERT_EQ(queued.status, 0) << queued.err;

    const Run stats = cmd({"get_stats"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    const Json s = one_json(stats.out);
    EXPECT_EQ(json_keys(s),
              (std::vector<std::string>{"chunk_count", "file_count", "folder_count",
                                        "index_size_bytes", "last_indexed", "vector_count"}));
    EXPECT_EQ(s["folder_count"], 1);
    EXPECT_EQ(s["file_count"], 2);
    EXPECT_GT(s["chunk_count"].get<uint64_t>(), 0u);
    // The run is keyword-first: vectors come with the semantic back-fill, which the tool does
    // not run, so the count read from the saved store may be anything up to the chunks.
    EXPECT_LE(s["vector_count"].get<uint64_t>(), s["chunk_count"].get<uint64_t>());
    EXPECT_GT(s["index_size_bytes"].get<uint64_t>(), 0u);
    EXPECT_TRUE(s["last_indexed"].is_string());

    // The three lines share one process so that the last one sees the effect of the switch.
    // Turning the watching off takes the folder count from 1 to 0 while `active` stays true, so
    // that field does not tell whether folders are being watched.
    const Run watched = cmd({"--batch", "--watcher"},
                            "get_watcher_status\n"
                            "set_app_watcher_enabled {\"enabled\":false}\n"
                            "get_watcher_status\n");
    ASSERT_EQ(watched.status, 0) << watched.err;
    const std::vector<Json> lines = json_lines(watched.out);
    ASSERT_EQ(lines.size(), 3u) << watched.out;
    EXPECT_EQ(dump_json(lines[0]["result"]),
              R"({"active":true,"watched_folders":1,"partly_watched":[]})");
    EXPECT_EQ(dump_json(lines[1]["result"]), "null");
    EXPECT_EQ(dump_json(lines[2]["result"]),
              R"({"active":true,"watched_folders":0,"partly_watched":[]})");

    // The speeds are matched with their case: "Fast" is refused although "fast" is in the list.
    // The message quotes the value as it was given.
    const Run fast = cmd({"set_indexing_speed", R"({"speed":"Fast"})"});
    EXPECT_EQ(fast.status, 1);
    EXPECT_EQ(fast.out, "");
    EXPECT_EQ(fast.err,
              "invalid indexing speed \"Fast\" (expected auto | quiet | balanced | fast)\n");
}

// The order of the first three lines counts: `draft.txt` is alone in the folder when it is
// indexed, which gives it the id 1 that the rename uses, and `old.txt` arrives too late to be
// indexed.
TEST_F(DevCmdLines, FileActionLines) {
    write_file(docs / "draft.txt", "a draft of the notes");
    index(docs);                                        // the folder's only file: row 1
    write_file(docs / "old.txt", "to be thrown away");  // in the folder, not indexed

    // A file that is not in the index can still be trashed, as it lies in an indexed folder.
    const Run trashed =
        cmd({"trash_files", R"({"paths":[")" + (docs / "old.txt").string() + R"("]})"});
    ASSERT_EQ(trashed.status, 0) << trashed.err;
    EXPECT_EQ(trashed.out, "{\"trashed\":1,\"failed\":0,\"failures\":[]}\n");
    // The desktop's trash lies under XDG_DATA_HOME, which is `share` here, so the test leaves the
    // user's own trash alone.
    EXPECT_TRUE(fs::exists(share / "Trash" / "files" / "old.txt"));
    EXPECT_FALSE(fs::exists(docs / "old.txt"));

    // The new name carries no extension and the file keeps its own: "notes" turns `draft.txt` into
    // `notes.txt`. The answer is the full new path as a JSON string.
    const Run renamed = cmd({"rename_file", R"({"fileId":1,"newName":"notes"})"});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "\"" + (docs / "notes.txt").string() + "\"\n");
    EXPECT_EQ(read_file(docs / "notes.txt"), "a draft of the notes");

    // `notes.txt` does exist in the indexed folder, but the bare name is not matched to it and
    // gets the error of a path that is not indexed.
    const Run relative = cmd({"open_file", R"({"path":"notes.txt"})"});
    EXPECT_EQ(relative.status, 1);
    EXPECT_EQ(relative.out, "");
    EXPECT_EQ(relative.err, "path_not_indexed\n");
}

// Makes one file for each kind of preview and indexes the folder only after all four exist, so the
// commands are asked about indexed files.
TEST_F(DevCmdLines, PreviewLines) {
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:duration=1", "-frames:v", "1"},
           docs / "photo.jpg");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2"}, docs / "song.flac");
    write_file(docs / "drawing.svg",
               R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="48">)"
               R"(<rect width="64" height="48" fill="#3a7"/></svg>)");
    // A number cell in the first sheet and a text cell in the second. Both sheet names must be
    // listed, though only the first sheet is read.
    testing::XlsxBook book;
    book.sheets = {{"Sheet1", R"(<row r="1"><c r="A1"><v>3</v></c></row>)"},
                   {"Sheet2", R"(<row r="2"><c r="B2" t="inlineStr"><is><t>x</t></is></c></row>)"}};
    testing::write_xlsx(docs / "book.xlsx", book);
    index(docs);

    const Run thumb =
        cmd({"get_image_thumbnail", R"({"path":")" + (docs / "photo.jpg").string() + R"("})"});
    ASSERT_EQ(thumb.status, 0) << thumb.err;
    // `rfind` with position 0 can match only at the start, so this tests for a prefix. The prefix
    // includes the opening quote, as the output is a JSON string.
    EXPECT_EQ(thumb.out.rfind("\"data:image/jpeg;base64,", 0), 0u) << thumb.out.substr(0, 80);

    const Run exotic = cmd(
        {"generate_exotic_thumbnail", R"({"path":")" + (docs / "drawing.svg").string() + R"("})"});
    ASSERT_EQ(exotic.status, 0) << exotic.err;
    // The command prints a path, not the picture itself; parsing removes the JSON quotes before
    // the path is used.
    const fs::path png = one_json(exotic.out).get<std::string>();
    EXPECT_TRUE(under(png, tmp / "cache" / "thumbnails" / "xx-large")) << png;
    EXPECT_TRUE(fs::exists(png));

    const std::string song = R"({"path":")" + (docs / "song.flac").string() + R"("})";
    const Run wav = cmd({"decode_audio_preview", song});
    ASSERT_EQ(wav.status, 0) << wav.err;
    const fs::path first = one_json(wav.out).get<std::string>();
    EXPECT_TRUE(under(first, data / "previews")) << first;
    EXPECT_GT(fs::file_size(first), 44u);
    // Taken before the second call, to be compared after it. The two calls are separate processes,
    // so an equal path with an unchanged time means that the file on disk was found and used
    // again.
    const auto written = fs::last_write_time(first);
    const Run again = cmd({"decode_audio_preview", song});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, wav.out);
    EXPECT_EQ(fs::last_write_time(first), written);  // reused, not decoded again

    // Sheets and rows are counted from 0, and the 50 rows asked for are more than the sheet's
    // single row, which is not an error.
    const Run sheet = cmd({"read_sheet_window", R"({"path":")" + (docs / "book.xlsx").string() +
                                                    R"(","sheetIndex":0,"rowStart":0,)"
                                                    R"("rowCount":50})"});
    ASSERT_EQ(sheet.status, 0) << sheet.err;
    const Json w = one_json(sheet.out);
    EXPECT_EQ(json_keys(w),
              (std::vector<std::string>{"sheet_names", "sheet_index", "total_rows", "total_cols",
                                        "row_start", "rows", "merges", "col_widths"}));
    EXPECT_EQ(dump_json(w["sheet_names"]), R"(["Sheet1","Sheet2"])");
    // The value of the number cell arrives as the text "3" with `n` set to true.
    EXPECT_EQ(dump_json(w["rows"][0][0]), R"({"v":"3","n":true})");
}

// The event lines of standard error; the model loaders print lines of their own beside them.
std::vector<Json> event_lines(const std::string& err) {
    // Cuts the text at line ends and keeps the lines that begin with the event key, which relies
    // on that key being printed first. Lines of other kinds are dropped, but a line that begins
    // like an event and does not parse fails the test.
    std::vector<Json> out;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        // A last line without a line end runs to the end of the text; `at` then becomes one more
        // than the size, and the loop stops.
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (line.starts_with("{\"event\"")) {
            auto parsed = parse_json(line, "event line");
            EXPECT_TRUE(parsed.ok()) << line;
            if (parsed.ok()) out.push_back(*parsed);
        }
        at = end + 1;
    }
    return out;
}

// Loads models in separate processes and checks the events each load sends. The folder is indexed
// first only so that there is a data folder to work on.
TEST_F(DevCmdLines, ModelLinesPrintTheirResultsAndEvents) {
    write_file(docs / "a.txt", "alpha beta");
    index(docs);
    const fs::path source(VANTOREL_SOURCE_DIR);

    const Run status = cmd({"get_model_status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const Json entries = one_json(status.out);
    ASSERT_EQ(entries.size(), 4u);
    // The entries must have the same keys in the same order, whether or not their model is
    // present; the values are left open.
    for (const Json& e : entries)
        EXPECT_EQ(json_keys(e),
                  (std::vector<std::string>{"applies", "error", "failed", "feature", "key", "label",
                                            "lazy", "loaded", "on_disk", "size_mb", "status"}));

    const Run custom =
        cmd({"load_custom_model",
             R"({"path":")" + (source / "tests/ml/data/tiny-bert").string() + R"("})"});
    ASSERT_EQ(custom.status, 0) << custom.err;
    EXPECT_EQ(custom.out, "null\n");
    // Turns two kinds of event into short strings and ignores the rest, so the single comparison
    // below checks their order and number at once.
    std::vector<std::string> events;
    for (const Json& line : event_lines(custom.err)) {
        const std::string name = line.value("event", "");
        if (name == "task-state")
            events.push_back(line["payload"].is_null()
                                 ? "task-state null"
                                 : "task-state " + line["payload"]["key"].get<std::string>());
        else if (name == "model-status")
            events.push_back("model-status " + line["payload"].get<std::string>());
    }
    // The status changes must fall inside the task: it is announced before "loading", and the null
    // that clears it comes after "ready".
    EXPECT_EQ(events, (std::vector<std::string>{"task-state model_reload", "model-status loading",
                                                "model-status ready", "task-state null"}));

    // Only the keys are compared, since the values depend on the machine's graphics hardware and
    // on what is installed.
    const Run pack = cmd({"get_cuda_pack_status"});
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(json_keys(one_json(pack.out)),
              (std::vector<std::string>{"applicable", "installed", "downloading", "gpu_status",
                                        "total_bytes"}));

    const Run llm = cmd({"--llm", (source / "tests/llm/data/tiny-qwen2/model-q4_k_m.gguf").string(),
                         "llm_load", "{}"});
    ASSERT_EQ(llm.status, 0) << llm.err;
    EXPECT_EQ(llm.out, "null\n");
    std::vector<Json> statuses;
    for (const Json& line : event_lines(llm.err))
        if (line.value("event", "") == "llm-status") statuses.push_back(line["payload"]);
    // One status when the load begins and one when it ends; a further one in between would fail
    // here.
    ASSERT_EQ(statuses.size(), 2u) << llm.err;
    EXPECT_EQ(dump_json(statuses[0]),
              R"({"loaded":false,"loading":true,"model_id":"qwen2.5-0.5b"})");
    // Only the two flags are compared for the finished load, so the other fields of this record
    // are not fixed by the test.
    EXPECT_EQ(statuses[1]["loaded"], true);
    EXPECT_EQ(statuses[1]["loading"], false);
}

}  // namespace
}  // namespace vantorel
