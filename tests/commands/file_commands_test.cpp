// The file commands over a real index with recorded desktop actions: argument and path
// refusals, opening and revealing, trashing with the index kept in step, renaming with its
// name rules and its races, and the previewer's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "command_fixture.h"
#include "commands/file_name_rules.h"
#include "search/engine_warm_up.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs the file commands by name through run() and compares the reply with what reached the
// desktop (recorded in actions_), the disk, the database and the vector stores. index_file gives a
// file on disk its row and vectors too, while write_file makes one the index doesn't know, and
// several refusals turn on that difference. actions_->fail makes the desktop action for one path
// return an error. The call list and the save counters add up within a test, so a new step placed
// before a check on them changes what that check sees.
class FileCommands : public testing::CommandFixture {};

// Both files exist on disk, so a refusal of their paths can't come from a missing file. The path
// through "/../data/" begins with the indexed folder's text, which must not be enough to be let
// in.
TEST_F(FileCommands, BadArgumentsAndPathsOutsideTheIndexRunNothing) {
    write_file(data_ / "outside.txt", "x");
    const std::string in = (folder_ / "a.txt").string();
    write_file(in, "x");
    struct Case {
        std::string command;
        Json args;
        std::string error;  // exact, or a prefix ending in "*"
    };
    const Case cases[] = {
        {"open_file", Json::object(), "*"},
        {"open_file", {{"path", 7}}, "*"},
        {"trash_files", {{"paths", "a"}}, "*"},
        {"rename_file", {{"fileId", "x"}, {"newName", "n"}}, "*"},
        {"rename_file", {{"fileId", 1}, {"newName", nullptr}}, "*"},
        {"open_file_at_page", {{"path", in}, {"page", 1.5}}, "*"},
        {"open_file", {{"path", "notes.txt"}}, "path_not_indexed"},
        {"open_file", {{"path", folder_.string() + "/../data/outside.txt"}}, "path_not_indexed"},
        {"open_file", {{"path", (data_ / "outside.txt").string()}}, "path_not_indexed"},
        {"open_file", {{"path", "-x"}}, "path_not_indexed"},
        {"open_file", {{"path", folder_.string() + "/"}}, "path_not_indexed"},
        {"open_folder", {{"path", "/"}}, "path_not_indexed"},
    };
    for (const Case& c : cases) {
        auto r = run(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.command << " " << dump_json(c.args);
        // A lone "*" accepts any non-empty message, for arguments of a missing or wrong type;
        // every other value must equal the message in full.
        if (c.error == "*") {
            EXPECT_FALSE(r.error().message().empty());
        } else {
            EXPECT_EQ(r.error().message(), c.error) << dump_json(c.args);
        }
    }
    // One check after the loop serves the whole table, because the recorder keeps its calls: a
    // single refused command that still reached the desktop would show up here.
    EXPECT_TRUE(actions_->calls().empty());
}

TEST_F(FileCommands, OpenAndRevealReachTheDesktopForIndexedPlacesOnly) {
    const std::string file = (folder_ / "report 1.txt").string();
    write_file(file, "x");
    ASSERT_TRUE(run("open_file", {{"path", file}}).ok());
    // The page doesn't show in the recorded call: the list below expects the same "open" entry as
    // for a plain open_file.
    ASSERT_TRUE(run("open_file_at_page", {{"path", file}, {"page", 3}}).ok());
    ASSERT_TRUE(run("open_folder", {{"path", file}}).ok());
    ASSERT_TRUE(run("open_folder", {{"path", folder_.string()}}).ok());
    // The data directory may be shown although a file inside it can't be opened, as the first test
    // checks with outside.txt.
    ASSERT_TRUE(run("open_folder", {{"path", data_.string()}}).ok());
    EXPECT_EQ(actions_->calls(),
              (std::vector<std::string>{"open " + file, "open " + file, "show " + file,
                                        "show " + folder_.string(), "show " + data_.string()}));
    // Set after the call list was compared, so this attempt can't disturb it. The desktop's own
    // words must come back unchanged, with no prefix.
    actions_->fail(file, "No application is registered as handling this file");
    auto r = run("open_file", {{"path", file}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "No application is registered as handling this file");
}

TEST_F(FileCommands, TrashKeepsTheIndexInStep) {
    auto empty = run("trash_files", {{"paths", Json::array()}});
    ASSERT_TRUE(empty.ok());
    // An empty list is a success with zero counts, not an argument error.
    EXPECT_EQ(dump_json(*empty), R"({"trashed":0,"failed":0,"failures":[]})");

    const int64_t a = index_file("a.txt");
    const int64_t b = index_file("b.txt");
    const int64_t gone = index_file("gone.txt");
    // Only the file goes; its row stays, which is the state left when something else deletes an
    // indexed file.
    fs::remove(folder_ / "gone.txt");
    write_file(folder_ / "loose.txt", "not indexed");
    // A move error of 201 characters, two bytes each past the first.
    std::string reason = "E";
    // The text is 201 characters but 401 bytes (1 + 200 * 2), so a limit counted in bytes would
    // give a different cut from one counted in characters.
    for (int i = 0; i < 200; ++i) reason += "\xC3\xA9";
    // The failure is tied to the path, so it can be set before the file itself is written on the
    // next line.
    actions_->fail(folder_ / "locked.txt", reason);
    write_file(folder_ / "locked.txt", "x");

    // Every path failing touches neither the stores nor the rows.
    auto none = run(
        "trash_files",
        {{"paths",
          {(folder_ / "gone.txt").string(), (folder_ / "locked.txt").string(), "/etc/passwd"}}});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ((*none)["trashed"], 0);
    EXPECT_EQ((*none)["failed"], 3);
    // Failures come back in the order of the request, so each index below matches its place in the
    // path list.
    EXPECT_EQ((*none)["failures"][0]["reason"], "the file is no longer there");
    std::string cut = "E";
    // "E" and 199 two-byte characters make 200 characters, after which "..." stands for the rest.
    // The cut must fall between characters, never inside a pair of bytes.
    for (int i = 0; i < 199; ++i) cut += "\xC3\xA9";
    EXPECT_EQ((*none)["failures"][1]["reason"], cut + "...");
    EXPECT_EQ((*none)["failures"][2]["reason"], "path_not_indexed");
    EXPECT_EQ(state_->vector_store->save_figures().written, 0u);
    // A failed move leaves the row alone even when the file is already gone from disk.
    EXPECT_TRUE(state_->db->get_file_by_id(gone)->has_value());

    // An unindexed file moves without a vector save.
    auto loose = run("trash_files", {{"paths", {(folder_ / "loose.txt").string()}}});
    ASSERT_TRUE(loose.ok());
    EXPECT_EQ((*loose)["trashed"], 1);
    EXPECT_EQ(state_->vector_store->save_figures().written, 0u);

    // Two indexed files: one save per store, rows and vectors gone.
    auto two = run("trash_files",
                   {{"paths", {(folder_ / "a.txt").string(), (folder_ / "b.txt").string()}}});
    ASSERT_TRUE(two.ok());
    EXPECT_EQ((*two)["trashed"], 2);
    // The counter was still 0 after the two requests above, so 1 means a single write for both
    // files together, not one for each path.
    EXPECT_EQ(state_->vector_store->save_figures().written, 1u);
    EXPECT_EQ(state_->clip_vector_store->save_figures().written, 1u);
    EXPECT_FALSE(state_->db->get_file_by_id(a)->has_value());
    EXPECT_FALSE(state_->db->get_file_by_id(b)->has_value());
    EXPECT_EQ(vectors_of(a) + vectors_of(b), 0u);
    // The file must have been moved into the trash directory, not merely deleted.
    EXPECT_TRUE(fs::exists(dir_ / "trash" / "a.txt"));
}

TEST_F(FileCommands, ATrashedFolderTakesTheRowsBelowIt) {
    const int64_t inner = index_file("sub/deep/inner.txt");
    const int64_t beside = index_file("subway.txt");  // shares the prefix "sub", not the folder
    auto r = run("trash_files", {{"paths", {(folder_ / "sub").string()}}});
    ASSERT_TRUE(r.ok());
    // The count is of requested paths, so the folder is 1 however many rows lie below it.
    EXPECT_EQ((*r)["trashed"], 1);
    EXPECT_FALSE(state_->db->get_file_by_id(inner)->has_value());
    EXPECT_EQ(vectors_of(inner), 0u);
    EXPECT_TRUE(state_->db->get_file_by_id(beside)->has_value());
    EXPECT_EQ(vectors_of(beside), 1u);
}

TEST_F(FileCommands, WithoutADatabaseKeyTheVectorsStillLeaveMemory) {
    const int64_t id = index_file("keyless.txt");
    // Takes the key away after indexing, so the row and its vectors are already in place when the
    // trash command runs.
    state_->database_key.reset();
    auto r = run("trash_files", {{"paths", {(folder_ / "keyless.txt").string()}}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["trashed"], 1);
    EXPECT_EQ(vectors_of(id), 0u);
    EXPECT_TRUE(state_->clip_vector_store->lock()->get_vectors_by_file(id).empty());
    // Nothing is written to disk without the key, yet the checks above and below need memory and
    // database to be up to date all the same.
    EXPECT_EQ(state_->vector_store->save_figures().written, 0u);
    EXPECT_FALSE(state_->db->get_file_by_id(id)->has_value());
}

// The old extension is added unless the typed name already ends in it, ignoring case: "summary"
// becomes "summary.PDF", "Summary.pdf" stays, and "summary.docx" becomes "summary.docx.PDF". The
// leading dot of ".bashrc" starts no extension, so "profile" gets none.
TEST_F(FileCommands, RenameNames) {
    struct Case {
        std::string stored;
        std::string typed;
        std::string result;  // the new file name, or the error
        bool ok;
    };
    // With ".pdf" added this makes 252 + 4 = 256 characters, one over the limit, so the length has
    // to be measured on the finished name.
    const std::string max_name = std::string(252, 'n');
    const Case cases[] = {
        {"Report.PDF", "summary", "summary.PDF", true},
        {"Report2.PDF", "Summary.pdf", "Summary.pdf", true},
        {"Report3.PDF", "summary.docx", "summary.docx.PDF", true},
        {"noext", ".", "\".\" isn't a file name", false},
        {"doc.pdf", ".", "..pdf", true},
        {"long.pdf", max_name, "file names are limited to 255 characters", false},
        {"slash.txt", "a/b", "filename can't contain path separators", false},
        {"back.txt", "a\\b", "a\\b.txt", true},
        {"dev.txt", "con.txt", "con.txt", true},
        {"space.txt", "  trimmed  ", "trimmed.txt", true},
        {"blank.txt", "   ", "filename can't be empty", false},
        {".bashrc", "profile", "profile", true},
    };
    for (const Case& c : cases) {
        // All cases share one folder and their files stay there, so a new row needs stored and
        // result names that no earlier row has left behind.
        const int64_t id = index_file(c.stored);
        auto r = run("rename_file", {{"fileId", id}, {"newName", c.typed}});
        if (!c.ok) {
            ASSERT_FALSE(r.ok()) << c.stored;
            EXPECT_EQ(r.error().message(), c.result);
            EXPECT_TRUE(fs::exists(folder_ / c.stored));
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.stored << ": " << r.error().message();
        EXPECT_EQ(*r, (folder_ / c.result).string());
        EXPECT_TRUE(fs::exists(folder_ / c.result));
        EXPECT_FALSE(fs::exists(folder_ / c.stored));
        // Looked up by the old id: a rename must change the row in place, since a new row would
        // lose the id that callers hold.
        auto row = state_->db->get_file_by_id(id);
        EXPECT_EQ((*row)->filename, c.result);
        EXPECT_EQ((*row)->path, (folder_ / c.result).string());
    }
}

TEST_F(FileCommands, RenameRefusals) {
    const int64_t id = index_file("old.txt", "old text");
    write_file(folder_ / "taken.txt", "someone else");
    auto unknown = run("rename_file", {{"fileId", 999}, {"newName", "x"}});
    EXPECT_EQ(unknown.error().message(), "file 999 not found");
    auto taken = run("rename_file", {{"fileId", id}, {"newName", "taken"}});
    EXPECT_EQ(taken.error().message(), "A file named \"taken.txt\" already exists in this folder");
    // "old" gets ".txt" back and so names the file itself, which counts as taken like any other
    // existing target.
    auto same = run("rename_file", {{"fileId", id}, {"newName", "old"}});
    EXPECT_EQ(same.error().message(), "A file named \"old.txt\" already exists in this folder");
    // 255 two-byte characters pass the character rule but not the system's byte limit.
    std::string wide;
    // 251 characters plus ".txt" are 255 characters, but 251 * 2 + 4 = 506 bytes.
    for (int i = 0; i < 251; ++i) wide += "\xC3\xA9";
    auto too_long = run("rename_file", {{"fileId", id}, {"newName", wide}});
    ASSERT_FALSE(too_long.ok());
    // 36 is ENAMETOOLONG on Linux, so the refusal here comes from the system call and not from the
    // name rules.
    EXPECT_EQ(too_long.error().message(), "File name too long (os error 36)");
    EXPECT_EQ(read_file(folder_ / "old.txt"), "old text");
    // A file that appears at the target after the check survives.
    auto raced = rename_indexed_file(*state_, id, "new",
                                     [&] { write_file(folder_ / "new.txt", "arrived first"); });
    ASSERT_FALSE(raced.ok());
    EXPECT_EQ(raced.error().message(), "A file named \"new.txt\" already exists in this folder");
    // Both contents are compared because a plain rename on Linux replaces an existing target
    // silently; that would lose the file that arrived first.
    EXPECT_EQ(read_file(folder_ / "new.txt"), "arrived first");
    EXPECT_EQ(read_file(folder_ / "old.txt"), "old text");
    // The second argument turns the Windows rules on. The control character stands earlier in the
    // name, yet the message is about '?'.
    EXPECT_EQ(validate_new_file_name("a\x01?", true), "filename can't contain '?' on Windows");
    // The part before the extension is compared with the device names. The same kind of name,
    // "con.txt", passes in RenameNames, where the command runs without these rules.
    EXPECT_EQ(validate_new_file_name("com3.txt", true),
              "\"com3\" is a device name reserved by Windows");
}

TEST_F(FileCommands, TheFirstSearchAfterTheReplyShowsTheNewPath) {
    const int64_t id = index_file("draft.txt", "quarterly zebra figures");
    // Fills the caches while they still hold draft.txt; with cold caches the search below would
    // read fresh rows and prove nothing about the rename.
    search::warm_search_caches(*state_->search_engine);
    ASSERT_TRUE(run("rename_file", {{"fileId", id}, {"newName", "final"}}).ok());
    // The caches were rebuilt before the reply: the first search needs no wait.
    auto engine = state_->search_engine->lock();
    // The word is in the file's text, which the rename doesn't touch, so the hit is found either
    // way and only its path and name can be stale.
    auto hits = engine->keyword_search("zebra", 5, search::SearchFilters{});
    ASSERT_TRUE(hits.ok() && !hits->empty());
    EXPECT_EQ((*hits)[0].file_path, (folder_ / "final.txt").string());
    EXPECT_EQ((*hits)[0].filename, "final.txt");
}

TEST_F(FileCommands, QuickLookChecksThePathAndHandsItToThePreviewer) {
    write_file(dir_ / "elsewhere.txt", "x");
    // The link itself exists but its target doesn't, so the check has to follow links to call it
    // not found.
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    struct Case {
        std::string path;
        std::string error;  // empty: shown
    };
    const Case cases[] = {
        {"   ", "quick_look: empty path"},
        {(dir_ / "nothing").string(), "quick_look: file not found"},
        {(dir_ / "dangling").string(), "quick_look: file not found"},
        {"  " + folder_.string() + " ", ""},
        {(dir_ / "elsewhere.txt").string(), ""},
    };
    // Unlike open_file, the previewer takes paths outside the index: elsewhere.txt lies beside the
    // indexed folder and is shown.
    for (const Case& c : cases) {
        auto r = run("quick_look", {{"path", c.path}});
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.path;
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // The folder was sent with spaces around it and arrives trimmed. The space at the end belongs
    // to the recorded text, as elsewhere.txt has it too without being sent with one.
    EXPECT_EQ(actions_->calls(),
              (std::vector<std::string>{"preview " + folder_.string() + " ",
                                        "preview " + (dir_ / "elsewhere.txt").string() + " "}));
    actions_->fail(dir_ / "elsewhere.txt", "Timeout was reached");
    auto r = run("quick_look", {{"path", (dir_ / "elsewhere.txt").string()}});
    // A previewer error gets the command's prefix, where open_file passes the desktop's message on
    // bare.
    EXPECT_EQ(r.error().message(), "quick_look: Timeout was reached");
}

}  // namespace
}  // namespace vantorel
