// `vantorel-dev index` as a user runs it: the printed records, the signals, refusals, and a
// run killed midway that must leave a consistent data folder behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/unique_fd.h"
#include "db/database.h"
#include "ml/vector_store.h"
#include "security/encryption_key.h"
#include "security/key_file_store.h"
#include "support/dev_tool.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace vantorel::indexer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

using vantorel::testing::dev_tool_path;

// The dev tool in a child process, its standard output read line by line. No Secret Service
// is reachable from the child, so the key lives in the data folder's key file.
class Child {
  public:
    // Standard output goes to `out_file` when one is given (then `line` reads nothing).
    explicit Child(const std::vector<std::string>& args, const fs::path& out_file = {}) {
        // Both ends close on exec. The copy that dup2 makes on standard output does not inherit
        // the flag, so the tool keeps just that one. With an output file nothing in the tool holds
        // the pipe, and `line` meets the end of output at once.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            if (out_file.empty()) {
                ::dup2(fds[1], STDOUT_FILENO);
            } else {
                const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(out, STDOUT_FILENO);
            }
            // Standard error is thrown away, so the tests that use this class can match only what
            // the tool prints to standard output.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            // execv wants writable char pointers ending in a null one. They point into `tool` and
            // `copy`, so both strings and vector must stay unchanged until the exec.
            std::vector<char*> argv;
            std::string tool = dev_tool_path();
            argv.push_back(tool.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent's write end is closed just before this; while it stayed open, reads would
        // never see the end of output.
        out_ = UniqueFd(fds[0]);
    }
    // A failed ASSERT leaves the test early with the tool still running. The tests declare their
    // TempDir before the Child, so the child is killed and reaped here before that folder object
    // goes away.
    ~Child() {
        // Once a child is reaped its pid may belong to another process, so it must not be
        // signalled again.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // The next line, or none at the end of output or after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = 120'000ms) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // One read may bring several lines or part of one. With "a\nb\nc" in the buffer this
            // returns "a" and keeps "b\nc"; the next call returns "b" without reading.
            if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
            // End of output or a read error. An unfinished last line, as a killed tool may leave,
            // stays in the buffer and is not returned.
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Lines until one holds `needle`; that line, or none.
    std::optional<std::string> until(std::string_view needle) {
        // Lines that do not match are consumed and lost, so calls must follow the order in which
        // the tool prints.
        while (auto l = line())
            if (l->find(needle) != std::string::npos) return l;
        return std::nullopt;
    }
    // Returns before the tool has acted on the signal; a test has to wait for a printed line or
    // for the exit to see the effect.
    void signal(int sig) { ::kill(pid_, sig); }
    // Gives the exit code, or -1 when a signal ended the tool. A code of 127 means the exec
    // failed. When output goes through the pipe, read it first: a tool blocked on a full pipe
    // would never exit.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd out_;
    // Bytes read from the pipe but not yet returned as lines.
    std::string buffer_;
};

// A corpus of text, Markdown and HTML files in a few folders, distinct in content.
void make_corpus(const fs::path& root, int files) {
    // Everything follows from the file's number, so the tests can name files and count on their
    // words. File 4 is d4/n4.md with 44 words, word124 to word167: 4 % 16 picks the folder, 4 % 3
    // the format, 40 + 4 the length and 4 * 31 the first word.
    for (int i = 0; i < files; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i % 16));
        std::string words;
        for (int w = 0; w < 40 + i % 150; ++w)
            words += "word" + std::to_string((i * 31 + w) % 997) + " ";
        switch (i % 3) {
            case 0:
                testing::write_file(dir / ("n" + std::to_string(i) + ".txt"), words);
                break;
            case 1:
                testing::write_file(dir / ("n" + std::to_string(i) + ".md"),
                                    "# Note " + std::to_string(i) + "\n\n" + words);
                break;
            default:
                testing::write_file(dir / ("n" + std::to_string(i) + ".html"),
                                    "<html><body><p>" + words + "</p></body></html>");
        }
    }
}

// Opens the data folder the way the child does, with the key file as the only key store handed
// over, so the same key is found. Call it after the child has ended, so that the test looks at
// settled data.
Database open_data(const fs::path& data) {
    KeyFileStore file(data / kKeyFileName);
    auto key = get_or_create_encryption_key({nullptr, &file, data / kDatabaseFileName});
    EXPECT_TRUE(key.ok()) << key.error().message();
    auto db = Database::open(data / kDatabaseFileName, *key);
    EXPECT_TRUE(db.ok()) << db.error().message();
    return std::move(db).value();
}

// The vector files are loaded with the same key as the database, so the tests need it apart from
// an open database.
DatabaseKey key_of(const fs::path& data) {
    KeyFileStore file(data / kKeyFileName);
    return get_or_create_encryption_key({nullptr, &file, data / kDatabaseFileName}).value();
}

// path -> (hash, chunk texts in order)
using Index = std::map<std::string, std::pair<std::string, std::vector<std::string>>>;
// Row ids are left out because they depend on the order of insertion, which an interrupted run may
// change. Paths, hashes and chunk texts must match between two runs over one corpus. A file
// without a hash is kept with an empty one.
Index index_of(const Database& db) {
    Index out;
    const std::vector<FileRecord> files = db.get_all_files().value();
    for (const FileRecord& f : files) {
        const std::vector<ChunkRecord> chunks = db.get_chunks_by_file(f.id).value();
        std::vector<std::string> texts;
        for (const ChunkRecord& c : chunks) texts.push_back(c.text);
        out[f.path] = {f.content_hash.value_or(""), std::move(texts)};
    }
    return out;
}

// Reads the child's output up to the summary and drops the lines before it. A missing summary
// fails the test and gives an empty Json.
Json summary_of(Child& child) {
    auto line = child.until("\"summary\"");
    EXPECT_TRUE(line.has_value());
    return line ? parse_json(*line).value()["summary"] : Json();
}

// The summary of a finished run's output file.
Json last_summary(const fs::path& out) {
    // Only lines that mention the summary are parsed, so plain text lines such as "[heal] pass
    // complete" may stand among them. If several match, the last one wins.
    std::istringstream in(testing::read_file(out));
    Json summary;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"summary\"") != std::string::npos)
            summary = parse_json(line).value()["summary"];
    EXPECT_TRUE(summary.is_object()) << out;
    return summary;
}

// Every line of a finished child: the event lines, then the summary when one was printed.
struct ToolOutput {
    std::vector<Json> events;
    // Empty when the tool ended without printing a summary, which the tests check before they use
    // it.
    std::optional<Json> summary;
};
// Drains the pipe to the end of output, so a wait() afterwards cannot block on a full pipe. Every
// line has to be JSON here; runs that also print plain text go through last_summary.
ToolOutput read_all(Child& child) {
    ToolOutput out;
    while (auto l = child.line()) {
        Json j = parse_json(*l).value();
        if (j.contains("summary")) {
            out.summary = j["summary"];
        } else {
            out.events.push_back(j);
        }
    }
    return out;
}

TEST(IndexDevTool, PrintsRecordsThenASummary) {
    TempDir dir;
    make_corpus(dir / "corpus", 6);
    Child child({"index", "--data-dir", (dir / "data").string(), (dir / "corpus").string()});
    auto [records, summary] = read_all(child);
    EXPECT_EQ(child.wait(), 0);
    // With fewer than two records the first and the last could be the same one.
    ASSERT_GE(records.size(), 2u);
    for (const Json& r : records) EXPECT_EQ(r["event"], "indexing-progress");
    EXPECT_EQ(records.front()["payload"]["stage"], "discovering");
    EXPECT_EQ(records.back()["payload"]["stage"], "complete");
    ASSERT_TRUE(summary.has_value());
    // The order of the keys is checked too. It is not alphabetical, so this also relies on Json
    // keeping keys in insertion order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : summary->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "files_total", "files_processed", "skipped",
                                              "unreadable", "chunks_created", "elapsed_secs",
                                              "final_stage"}));
    EXPECT_EQ((*summary)["folder"], (dir / "corpus").string());
    EXPECT_EQ((*summary)["files_total"], 6);
    EXPECT_EQ((*summary)["final_stage"], "complete");
}

TEST(IndexDevTool, RefusesUnusableFolders) {
    TempDir dir;
    testing::write_file(dir / "file", "x");
    fs::create_directory(dir / "corpus");
    // All the refused runs share this output file; only their exit codes are checked.
    const fs::path none = dir / "out";
    const std::string corpus = (dir / "corpus").string();
    EXPECT_EQ(testing::run_program(
                  {dev_tool_path(), "index", "--data-dir", (dir / "file").string(), corpus}, none),
              1);
    EXPECT_EQ(testing::run_program({dev_tool_path(), "index", "--data-dir", (dir / "data").string(),
                                    (dir / "missing").string()},
                                   none),
              1);
    EXPECT_EQ(testing::run_program({dev_tool_path(), "index", "--data-dir", (dir / "data").string(),
                                    (dir / "file").string()},
                                   none),
              1);
    EXPECT_EQ(testing::run_program({dev_tool_path(), "index", "--data-dir", (dir / "data").string(),
                                    "--scope", "all", corpus},
                                   none),
              1);
    // No data folder is given at all, which is refused like an unusable one.
    EXPECT_EQ(testing::run_program({dev_tool_path(), "index", corpus}, none), 1);
}

TEST(IndexDevTool, SignalsPauseResumeAndStop) {
    TempDir dir;
    make_corpus(dir / "corpus", 400);
    Child child({"index", "--data-dir", (dir / "data").string(), (dir / "corpus").string()});
    // Each call consumes a line, so ten separate extraction records have passed and the run is
    // well inside its files when the first signal arrives.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(child.until("\"extracting\""));
    child.signal(SIGUSR1);
    ASSERT_TRUE(child.until("\"paused\""));
    // The same signal pauses and resumes. The test waits for each printed effect before sending
    // the next, since two pending SIGUSR1 would merge into one and the run would stay paused.
    child.signal(SIGUSR1);
    ASSERT_TRUE(child.until("Resuming..."));
    child.signal(SIGINT);
    // A stopped run still prints its summary and exits with 0; the stage and the lower file count
    // are what tell it from a complete one.
    const Json summary = summary_of(child);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(summary["final_stage"], "stopped");
    EXPECT_LT(summary["files_processed"].get<int>(), 400);
}

// A run killed midway leaves a data folder that opens whole, and the next run finishes the job
// with the same result as a run that was never interrupted.
TEST(IndexDevTool, KilledRunLeavesAConsistentIndex) {
    TempDir dir;
    const fs::path corpus = dir / "corpus";
    constexpr int kFiles = 2000;
    make_corpus(corpus, kFiles);
    const fs::path killed = dir / "killed", clean = dir / "clean";
    {
        Child child({"index", "--data-dir", killed.string(), corpus.string()});
        for (int i = 0; i < 300; ++i) ASSERT_TRUE(child.until("\"extracting\"")) << i;
        // SIGKILL cannot be caught, so the tool gets no chance to flush or tidy up, and whatever
        // is on disk must be consistent as it stands.
        child.signal(SIGKILL);
        // The process must be gone, and its file locks with it, before the test opens the same
        // database.
        child.wait();
    }
    // Kept outside the block because the resumed run must later skip exactly this many files.
    size_t stored_before = 0;
    {
        Database db = open_data(killed);
        std::vector<std::string> integrity;
        ASSERT_TRUE(db.query("PRAGMA integrity_check", {}, [&](RowReader& r) {
                          integrity.push_back(r.text());
                          return Status();
                      }).ok());
        // SQLite answers with the single row "ok" when it finds no damage, and with one row per
        // problem otherwise.
        EXPECT_EQ(integrity, std::vector<std::string>{"ok"});
        // Counts files whose recorded chunk count differs from the chunks really stored. A file
        // row saved without all its chunks would show up here.
        const int64_t mismatched = db.query_int(
                                         "SELECT COUNT(*) FROM files f WHERE f.chunk_count != "
                                         "(SELECT COUNT(*) FROM chunks c WHERE c.file_id = f.id)")
                                       .value();
        EXPECT_EQ(mismatched, 0);
        stored_before = db.get_all_files().value().size();
        // Both bounds prove that the kill came midway: with nothing or everything stored, the
        // resumed run would test nothing.
        EXPECT_GT(stored_before, 0u);
        EXPECT_LT(stored_before, static_cast<size_t>(kFiles));
        const DatabaseKey key = key_of(killed);
        for (std::string_view name : {ml::kTextVectorFile, ml::kImageVectorFile}) {
            const fs::path p = killed / name;
            // The run had no embedder, so a vector file may be absent; one that exists has to load
            // whole with the folder's key.
            if (fs::exists(p)) {
                EXPECT_TRUE(ml::VectorStore::load(p, key).ok()) << name;
            }
        }
    }
    // The resumed run and a run into a fresh data folder, side by side.
    Json second, uninterrupted;
    {
        // Both runs write to files and not to pipes. The test waits for the first while nobody
        // reads the second, which could otherwise stall on a full pipe.
        Child resumed({"index", "--data-dir", killed.string(), corpus.string()},
                      dir / "resumed.out");
        Child fresh({"index", "--data-dir", clean.string(), corpus.string()}, dir / "fresh.out");
        EXPECT_EQ(resumed.wait(), 0);
        EXPECT_EQ(fresh.wait(), 0);
        second = last_summary(dir / "resumed.out");
        uninterrupted = last_summary(dir / "fresh.out");
    }
    EXPECT_EQ(second["final_stage"], "complete");
    EXPECT_EQ(second["files_processed"], kFiles);
    // Skipped files count as processed too. If 500 were stored before the kill, the second run
    // reports 2000 processed and 500 skipped.
    EXPECT_EQ(second["skipped"].get<size_t>(), stored_before);
    EXPECT_EQ(uninterrupted["skipped"], 0);
    const Index a = index_of(open_data(killed));
    const Index b = index_of(open_data(clean));
    EXPECT_EQ(a.size(), static_cast<size_t>(kFiles));
    // Compared inside EXPECT_TRUE so that a failure prints this message and not the contents of
    // both maps.
    EXPECT_TRUE(a == b) << "the resumed index differs from an uninterrupted one";
}

// `vantorel-dev queue`: the folders queued, the promoted one run first, every line an event of
// the queue or of progress, then the summary.
TEST(QueueDevTool, IndexesEveryQueuedFolderWithTheTinyModel) {
    TempDir dir;
    make_corpus(dir / "first", 4);
    make_corpus(dir / "second", 3);
    const std::string first = (dir / "first").string(), second = (dir / "second").string();
    // The folders are given as first, second, while the promoted one must finish first; the
    // summary below therefore lists second, first.
    Child child({"queue", "--data-dir", (dir / "data").string(), "--embedder",
                 std::string(VANTOREL_SOURCE_DIR) + "/tests/ml/data/tiny-bert", "--promote", second,
                 first, second});
    auto [events, summary] = read_all(child);
    EXPECT_EQ(child.wait(), 0);
    ASSERT_TRUE(summary.has_value());
    // Comparing the dumped text also pins the order of the keys, and shows both sides whole on a
    // failure.
    EXPECT_EQ(dump_json(*summary), dump_json(Json{{"completed", Json{second, first}},
                                                  {"failed", Json::array()},
                                                  {"first_index_notified", true}}));
    size_t completes = 0;
    for (const Json& e : events) {
        EXPECT_TRUE(e["event"] == "index-queue-state" || e["event"] == "indexing-progress") << e;
        if (e["event"] == "indexing-progress" && e["payload"]["stage"] == "complete") ++completes;
    }
    // One complete stage for each of the two folders.
    EXPECT_EQ(completes, 2u);
    // The jobs a finished run starts may still report after the queue's last state.
    const auto last_state = std::find_if(events.rbegin(), events.rend(), [](const Json& e) {
        // Searched from the back, since progress events may follow the queue's last state and the
        // final line need not be one.
        return e["event"] == "index-queue-state";
    });
    ASSERT_NE(last_state, events.rend());
    // An empty payload shows that no folder was left waiting in the queue.
    EXPECT_EQ(dump_json(*last_state), R"({"event":"index-queue-state","payload":[]})");

    Database db = open_data(dir / "data");
    const std::vector<FolderRecord> folders = db.get_folders().value();
    EXPECT_EQ(folders.size(), 2u);
    for (const FolderRecord& f : folders) {
        EXPECT_FALSE(f.indexing_in_progress) << f.path;
        EXPECT_TRUE(f.fully_indexed_at.has_value()) << f.path;
    }
    // 4 files from the first folder and 3 from the second.
    EXPECT_EQ(db.get_all_files().value().size(), 7u);
}

// With no embedder the folder cannot be indexed, so the queue reports a single pause and ends
// after 0.2 seconds. Exit code 2 sets this apart from a refused command, which gives 1.
TEST(QueueDevTool, WithoutAnEmbedderItParksAndGivesUp) {
    TempDir dir;
    make_corpus(dir / "docs", 2);
    Child child({"queue", "--data-dir", (dir / "data").string(), "--timeout", "0.2",
                 (dir / "docs").string()});
    auto [events, summary] = read_all(child);
    std::vector<std::string> stages;
    for (const Json& e : events)
        if (e["event"] == "indexing-progress") stages.push_back(e["payload"]["stage"]);
    EXPECT_EQ(child.wait(), 2);
    EXPECT_EQ(stages, std::vector<std::string>{"paused"});
    ASSERT_TRUE(summary.has_value());
    // The folder must not be listed as completed just because the tool ended.
    EXPECT_EQ((*summary)["completed"], Json::array());
    EXPECT_EQ((*summary)["first_index_notified"], false);
}

}  // namespace
}  // namespace vantorel::indexer

namespace vantorel::indexer {
namespace {

TEST(IndexDevTool, EmbedderRunWaitsForItsJobsThenHealAndReindexReport) {
    TempDir dir;
    const fs::path data = dir / "data";
    make_corpus(dir / "corpus", 12);
    const std::string bert = std::string(VANTOREL_SOURCE_DIR) + "/tests/ml/data/tiny-bert";
    // Waiting for the jobs matters: the vectors checked below must be on disk when the tool exits,
    // and the heal message must be in its output.
    ASSERT_EQ(testing::run_program({dev_tool_path(), "index", "--data-dir", data.string(),
                                    "--embedder", bert, "--wait-jobs", (dir / "corpus").string()},
                                   dir / "index.out"),
              0);
    EXPECT_EQ(last_summary(dir / "index.out")["final_stage"], "complete");
    EXPECT_NE(testing::read_file(dir / "index.out").find("[heal] pass complete"),
              std::string::npos);

    // Every chunk holds exactly one text vector.
    std::map<int64_t, int> vectors;
    const ml::VectorStore store =
        ml::VectorStore::load(data / ml::kTextVectorFile, key_of(data)).value();
    // Counts the vectors per chunk id, so that missing, doubled and stray ones can be told apart
    // below.
    for (const ml::VectorEntry& e : store.entries) ++vectors[e.chunk_id];
    const std::vector<ChunkRecord> chunks = open_data(data).get_all_chunks().value();
    // Without any chunks the checks that follow would hold trivially.
    ASSERT_FALSE(chunks.empty());
    // Has to come before the loop, because looking up an absent id there adds it to the map with
    // 0. Equal sizes rule out vectors for unknown chunks once the loop has found every known one
    // exactly once.
    EXPECT_EQ(vectors.size(), chunks.size());
    for (const ChunkRecord& c : chunks) EXPECT_EQ(vectors[c.id], 1) << c.id;
    // The store holds the model's width (32), not the default one, so the model's queries
    // find the chunks by meaning.
    EXPECT_EQ(store.dimension, 32u);
    for (const ml::VectorEntry& e : store.entries) ASSERT_EQ(e.vector.size(), 32u);
    // No file of the corpus holds all three words: n0 has word5 and word36, n1 has word36 and
    // word67. Standard error goes to its own file, so that the results parse as one JSON array.
    ASSERT_EQ(testing::run_program_with_errors(
                  {dev_tool_path(), "search", "--data-dir", data.string(), "--mode", "semantic",
                   "--model", bert, "word5 word36 word67"},
                  dir / "search.out", dir / "search.err"),
              0);
    const Json found = parse_json(testing::read_file(dir / "search.out")).value();
    ASSERT_TRUE(found.is_array());
    EXPECT_FALSE(found.empty());
    for (const Json& r : found) EXPECT_EQ(r["match_type"], "semantic");
    EXPECT_EQ(testing::read_file(dir / "search.err").find("wide"), std::string::npos);

    ASSERT_EQ(testing::run_program({dev_tool_path(), "heal", "text", "--data-dir", data.string(),
                                    "--embedder", bert},
                                   dir / "heal.out"),
              0);
    EXPECT_NE(testing::read_file(dir / "heal.out").find("[heal] nothing to re-embed"),
              std::string::npos);
    // The index run already embedded every chunk, so a second pass over the same data must find no
    // work.
    EXPECT_EQ(last_summary(dir / "heal.out")["embedded"], 0);

    const fs::path note = dir / "corpus" / "d0" / "n0.txt";
    // File 0 of the corpus, already indexed above, gets new content so that the reindex has a real
    // change to take in.
    testing::write_file(note, "rewritten words");
    // One path that fails makes the whole command exit with 1, yet the other is still handled: the
    // results come one per line in the order of the arguments.
    ASSERT_EQ(testing::run_program({dev_tool_path(), "reindex", "--data-dir", data.string(),
                                    note.string(), (dir / "corpus" / "missing.txt").string()},
                                   dir / "reindex.out"),
              1);
    std::istringstream lines(testing::read_file(dir / "reindex.out"));
    std::vector<std::string> results;
    for (std::string l; std::getline(lines, l);)
        results.push_back(parse_json(l).value()["result"].get<std::string>());
    EXPECT_EQ(results, (std::vector<std::string>{"ok", "error"}));

    const auto none = fs::path();
    // An unknown kind of heal is refused with 1, and so is an embedder folder that does not exist.
    EXPECT_EQ(testing::run_program(
                  {dev_tool_path(), "heal", "sideways", "--data-dir", data.string()}, none),
              1);
    EXPECT_EQ(testing::run_program({dev_tool_path(), "heal", "text", "--data-dir", data.string(),
                                    "--embedder", (dir / "no-model").string()},
                                   none),
              1);
}

}  // namespace
}  // namespace vantorel::indexer
