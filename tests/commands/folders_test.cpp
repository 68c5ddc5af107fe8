// The folder commands: registration (rows, scope, whole-computer roots, start time, queue
// position), the refused paths, the listings, the file-type groups and the stored disabled
// extensions, and the per-extension statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/command_harness.h"
#include "core/time_format.h"
#include "discovery/file_watcher.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using ::testing::HasSubstr;

// Drives the folder and file-type commands through a CommandHarness and checks what they leave in
// three places: the folder rows, the index queue and the settings. folder() and queue_text() read
// the first two back, so a test can tell a stored value from a queued one; the two differ on
// purpose in several cases. Most refusals are followed by a check that nothing was written, which
// relies on the state having been cleared or reset beforehand. A failed listing reads as no
// folders here, so folder() returns nothing for it as for an unknown path.
std::optional<FolderRecord> folder(const CommandHarness& h, const std::string& path) {
    for (const FolderRecord& f : h.db().get_folders().value_or({}))
        if (f.path == path) return f;
    return std::nullopt;
}

// "path:status[@scheduled]" for each item, in queue order.
std::string queue_text(const CommandHarness& h) {
    std::string out;
    for (const QueueItem& item : h.queue().snapshot()) {
        if (!out.empty()) out += " ";
        out += item.path + ":" + std::string(queue_status_name(item.status));
        // Tests whether a time is present, not whether it is non-zero, so a start at the epoch
        // prints as "@0".
        if (item.scheduled_at_ms) out += "@" + std::to_string(*item.scheduled_at_ms);
    }
    return out;
}

// Makes the item of `path` the active one, as the worker's pick does.
void activate(const CommandHarness& h, const std::string& path) {
    // Holds the queue's lock until the function returns, so the items can be changed in place.
    // Calling another queue method in here could wait on that same lock.
    IndexQueue::Items items = h.queue().lock();
    for (QueueItem& item : *items)
        if (item.path == path) item.status = QueueStatus::Active;
}

// Reads the column with its own statement. If no row matches, the callback never runs and the
// result is an empty string.
std::string created_at(const CommandHarness& h, const std::string& path) {
    std::string out;
    EXPECT_TRUE(h.db().query("SELECT created_at FROM folders WHERE path = ?", {path},
                             [&](RowReader& r) -> Status {
                                 out = r.text();
                                 return {};
                             }));
    return out;
}

// One row of the table: before prepares the harness, the command runs once, and result and queue
// are compared before check looks at the rows. Both functions may be null. Setup commands add to
// the same queue, so the expected queue text includes their items.
struct Registration {
    const char* name;
    std::function<void(CommandHarness&)> before;
    const char* command;
    Json args;
    std::string result;
    std::string queue;  // queue_text afterwards
    std::function<void(CommandHarness&)> check;
};

// The row and the queue keep the start time separately, and the cases pin down where they part.
// The largest 64-bit value, for example, stays in the queue as given, while the row, which can't
// hold such a time, gets none.
TEST(FolderRegistration, RowsScopesStartTimesAndQueuePositions) {
    const uint64_t later = 4102444800000ULL;  // 2100-01-01
    const std::vector<Registration> cases = {
        {"a new path on an empty queue",
         nullptr,
         "add_folder",
         {{"path", "/d/a"}},
         "1",
         "/d/a:pending",
         [](CommandHarness& h) {
             // An ASSERT in here leaves only this function, not the test, but it does protect the
             // dereferences that follow.
             auto f = folder(h, "/d/a");
             ASSERT_TRUE(f);
             EXPECT_TRUE(f->enabled);
             EXPECT_EQ(f->priority, 0);
             EXPECT_EQ(f->file_count, 0);
             EXPECT_EQ(f->scope, "picked");
             auto created = parse_rfc3339(created_at(h, "/d/a"));
             ASSERT_TRUE(created.ok());
             // The creation time is the moment of the command, so it is compared with the clock
             // and given a minute of slack on either side.
             EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *created),
                       std::chrono::minutes(1));
         }},
        {"the same path twice",
         [](CommandHarness& h) {
             // Registers the path once so that the command under test is the second time: same
             // answer, one row, one queue item.
             ASSERT_EQ(h.text("add_folder", {{"path", "/d/b"}}), "1");
         },
         "add_folder",
         {{"path", "/d/b"}},
         "1",
         "/d/b:pending",
         [](CommandHarness& h) { EXPECT_EQ(h.db().get_folders()->size(), 1u); }},
        {"the folder whose run is in progress",
         [](CommandHarness& h) {
             // /d/x goes in first to put /d/a second, so the answer "2" shows the place of an item
             // that stays where it is. Re-adding must neither queue the running folder again nor
             // turn it back to pending, and its priority of 5 must survive.
             ASSERT_EQ(h.text("add_folder", {{"path", "/d/x"}}), "1");
             ASSERT_EQ(h.text("add_folder", {{"path", "/d/a"}}), "2");
             ASSERT_TRUE(h.db().update_folder_priority("/d/a", 5));
             activate(h, "/d/a");
         },
         "add_folder",
         {{"path", "/d/a"}},
         "2",
         "/d/x:pending /d/a:active",
         [](CommandHarness& h) { EXPECT_EQ(folder(h, "/d/a")->priority, 5); }},
        {"a pending item waiting for a later start",
         [&](CommandHarness& h) {
             // Adding the folder plainly afterwards makes it due now: the queue text loses its "@"
             // part, though the item is not duplicated.
             ASSERT_EQ(h.text("add_folder_scheduled", {{"path", "/d/a"}, {"scheduledAtMs", later}}),
                       "1");
         },
         "add_folder",
         {{"path", "/d/a"}},
         "1",
         "/d/a:pending",
         [](CommandHarness& h) {
             // The row still has the old start time, so the queue and not the row tells whether
             // the folder is waiting.
             EXPECT_EQ(folder(h, "/d/a")->scheduled_at, "2100-01-01T00:00:00+00:00");
         }},
        {"a start in the past",
         nullptr,
         "add_folder_scheduled",
         {{"path", "/d/a"}, {"scheduledAtMs", 1500}},
         "1",
         "/d/a:pending@1500",
         [](CommandHarness& h) {
             // 1500 ms is one and a half seconds after the epoch; the fraction is kept.
             EXPECT_EQ(folder(h, "/d/a")->scheduled_at, "1970-01-01T00:00:01.500+00:00");
         }},
        {"the epoch",
         nullptr,
         "add_folder_scheduled",
         {{"path", "/d/a"}, {"scheduledAtMs", 0}},
         "1",
         "/d/a:pending@0",
         [](CommandHarness& h) {
             // Zero is a real start time and must not be taken for "no schedule", in the row or in
             // the queue.
             EXPECT_EQ(folder(h, "/d/a")->scheduled_at, "1970-01-01T00:00:00+00:00");
         }},
        {"a start past what a stored time can hold",
         nullptr,
         "add_folder_scheduled",
         {{"path", "/d/a"}, {"scheduledAtMs", 18446744073709551615ULL}},
         "1",
         "/d/a:pending@18446744073709551615",
         [](CommandHarness& h) { EXPECT_EQ(folder(h, "/d/a")->scheduled_at, std::nullopt); }},
        {"picked over a stored home scope",
         [](CommandHarness& h) {
             // A picked folder is the weaker claim: choosing a home folder by hand later leaves
             // its stored scope alone.
             ASSERT_EQ(h.text("add_folder_scoped", {{"path", "/d/h"}, {"scope", "home"}}), "1");
         },
         "add_folder_scoped",
         {{"path", "/d/h"}, {"scope", "picked"}},
         "1",
         "/d/h:pending",
         [](CommandHarness& h) { EXPECT_EQ(folder(h, "/d/h")->scope, "home"); }},
        {"home for a whole-computer root",
         [](CommandHarness& h) {
             // The other direction does write: "home" replaces the whole_pc scope already stored
             // for "/".
             ASSERT_EQ(h.text("add_whole_pc", {{"groups", Json::array()}}), "1");
         },
         "add_folder_scoped",
         {{"path", "/"}, {"scope", "home"}},
         "1",
         "/:pending",
         [](CommandHarness& h) { EXPECT_EQ(folder(h, "/")->scope, "home"); }},
        {"the whole computer, twice",
         [](CommandHarness& h) {
             ASSERT_EQ(h.text("add_whole_pc", {{"groups", Json::array()}}), "1");
         },
         "add_whole_pc",
         {{"groups", Json::array()}},
         "1",
         "/:pending",
         [](CommandHarness& h) {
             EXPECT_EQ(h.db().get_folders()->size(), 1u);
             EXPECT_EQ(folder(h, "/")->scope, "whole_pc");
             auto stored = h.call("get_disabled_extensions");
             ASSERT_TRUE(stored.ok());
             // With no group chosen everything is disabled: the 87 extensions of the groups and
             // the 15 that belong to none, 102 in all, as the FileTypes test counts them.
             EXPECT_EQ(stored->size(), 102u);
         }},
        {"a trailing separator makes another folder",
         [](CommandHarness& h) {
             // Paths are compared as given, so "/d/a" and "/d/a/" become two rows and two queue
             // items.
             ASSERT_EQ(h.text("add_folder", {{"path", "/d/a"}}), "1");
         },
         "add_folder",
         {{"path", "/d/a/"}},
         "2",
         "/d/a:pending /d/a/:pending",
         [](CommandHarness& h) {
             auto listed = h.call("get_folders");
             ASSERT_TRUE(listed.ok());
             ASSERT_EQ(listed->size(), 2u);
             EXPECT_EQ((*listed)[0]["path"], "/d/a");
             EXPECT_EQ((*listed)[1]["path"], "/d/a/");
         }},
    };
    for (const Registration& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness for each case, so the queue starts empty and the expected numbers don't
        // depend on the order of the table.
        CommandHarness h;
        if (c.before) c.before(h);
        EXPECT_EQ(h.text(c.command, c.args), c.result);
        EXPECT_EQ(queue_text(h), c.queue);
        if (c.check) c.check(h);
    }
}

TEST(FolderRegistration, RefusedPathsAndScopesWriteNothing) {
    CommandHarness h;
    // One slash and 4096 letters are 4097 bytes, one more than is allowed; cutting the text to
    // 4096 below gives the longest accepted path.
    const std::string long_path = "/" + std::string(4096, 'a');
    struct Case {
        Json path;
        // The path as the message prints it. It differs from the input only for the zero byte,
        // which must appear as the visible text \x00 and not cut the message short.
        std::string shown;
    };
    const std::vector<Case> paths = {{"", ""},
                                     {"relative/folder", "relative/folder"},
                                     {long_path, long_path},
                                     {std::string("/a\0b", 4), "/a\\x00b"},
                                     {"~/Documents", "~/Documents"}};
    for (const Case& c : paths) {
        const std::string expected = "error: not an absolute folder path: " + c.shown;
        EXPECT_EQ(h.text("add_folder", {{"path", c.path}}), expected);
        // Each of the four commands has to refuse by itself, since the check that nothing was
        // written comes once at the end for all of them.
        EXPECT_EQ(h.text("add_folder_scheduled", {{"path", c.path}, {"scheduledAtMs", 5}}),
                  expected);
        EXPECT_EQ(h.text("add_folder_scoped", {{"path", c.path}, {"scope", "home"}}), expected);
        EXPECT_EQ(h.text("index_directory", {{"path", c.path}}), expected);
    }
    // The longest path still allowed.
    EXPECT_EQ(h.text("add_folder", {{"path", long_path.substr(0, 4096)}}), "1");
    // The accepted path left a row and a queue item; both must go, or the empty listing and queue
    // expected at the end would fail.
    ASSERT_TRUE(h.db().delete_folder(long_path.substr(0, 4096)));
    ASSERT_TRUE(h.queue().remove(long_path.substr(0, 4096)));

    // The scope must match exactly, including case and spaces. "whole_pc" is a scope that rows do
    // carry, but this command doesn't accept it.
    for (const char* scope : {"whole_pc", "HOME", "Home", "", "picked "})
        EXPECT_EQ(h.text("add_folder_scoped", {{"path", "/d/a"}, {"scope", scope}}),
                  std::string("error: unknown folder scope: ") + scope);
    EXPECT_EQ(h.text("get_folders"), "[]");
    EXPECT_EQ(queue_text(h), "");
}

TEST(FolderRegistration, AFailingStatementStopsWhereItFails) {
    {
        CommandHarness h;
        // Makes INSERT statements on folders fail. The item must be queued only after its row is
        // stored, so the queue stays empty.
        h.fail_statements("no_insert", "INSERT", "folders");
        EXPECT_THAT(h.text("add_folder", {{"path", "/d/a"}}), HasSubstr("refused by test"));
        EXPECT_EQ(queue_text(h), "");
    }
    {
        // The scope write fails: the row stays, nothing is queued.
        CommandHarness h;
        // Only UPDATE is refused, so the row is inserted and the failure hits the write of the
        // scope that follows it.
        h.fail_statements("no_update", "UPDATE", "folders");
        EXPECT_THAT(h.text("add_folder_scoped", {{"path", "/d/h"}, {"scope", "home"}}),
                    HasSubstr("refused by test"));
        // "picked" is what the row has before the scope is written, so a failed scope write leaves
        // a folder that looks hand-picked.
        EXPECT_EQ(folder(h, "/d/h")->scope, "picked");
        EXPECT_EQ(queue_text(h), "");
        // The start-time write fails: ignored, the queue still gets the time.
        EXPECT_EQ(h.text("add_folder_scheduled", {{"path", "/d/s"}, {"scheduledAtMs", 7}}), "1");
        // The row of /d/h is still there but was never queued, so the answer "1" just above counts
        // places in the queue and is not a row number.
        EXPECT_EQ(queue_text(h), "/d/s:pending@7");
        EXPECT_EQ(folder(h, "/d/s")->scheduled_at, std::nullopt);
    }
    {
        // The disabled-extensions write fails: no root is registered.
        CommandHarness h;
        h.fail_statements("no_setting", "INSERT", "settings");
        EXPECT_THAT(h.text("add_whole_pc", {{"groups", Json::array({"documents"})}}),
                    HasSubstr("refused by test"));
        // The list is stored before the root is registered. In the other order a failure would
        // leave the whole computer registered without its file-type choice.
        EXPECT_EQ(h.text("get_folders"), "[]");
    }
}

TEST(FolderRegistration, HomeFolderRootsFollowTheUserDirsAndTheMediaGroup) {
    CommandHarness h;
    const fs::path home = h.temp() / "home";
    for (const char* d : {"Desktop", "Docs", "Pictures", "Videos", "Music"})
        fs::create_directories(home / d);
    // Points the documents folder at "Docs", which isn't the usual name, so finding it proves that
    // this file was read.
    testing::write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // setenv may invalidate the pointer from getenv, so the text is copied at once. Later the
    // pointer is only tested for null, to know whether the variable was set.
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_config = old_config ? old_config : "";
    setenv("HOME", home.c_str(), 1);
    // Both variables belong to the whole process and would leak into later tests, so they are put
    // back at the end. The checks in between use EXPECT, which lets the test run on to that point;
    // an ASSERT would skip it.
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    const std::string h_ = home.string();
    // Left without its closing bracket so that the media folders can be appended.
    const std::string base = "[\"" + h_ + "/Desktop\",\"" + h_ + "/Docs\",\"" + h_ + "/Pictures\"";
    EXPECT_EQ(h.text("get_home_folder_roots", {{"groups", Json::array({"documents"})}}),
              base + "]");
    EXPECT_EQ(h.text("get_home_folder_roots", {{"groups", Json::array()}}), base + "]");
    // Group names are matched with their case: "Media" adds nothing, and "images" doesn't change
    // the roots either, as Pictures is there anyway.
    EXPECT_EQ(h.text("get_home_folder_roots", {{"groups", Json::array({"Media", "images"})}}),
              base + "]");
    EXPECT_EQ(h.text("get_home_folder_roots", {{"groups", Json::array({"media"})}}),
              base + ",\"" + h_ + "/Videos\",\"" + h_ + "/Music\"]");
    setenv("HOME", old_home.c_str(), 1);
    if (old_config)
        setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

std::vector<std::string> strings(const Json& j) {
    std::vector<std::string> out;
    for (const Json& e : j) out.push_back(e.get<std::string>());
    return out;
}

// The counts fit together: 87 grouped extensions and 15 others make 102. Adding an extension to a
// group or to the rest changes several of the numbers below.
TEST(FileTypes, GroupsAndTheDisabledListsTheyStore) {
    CommandHarness h;
    auto groups = h.call("get_type_groups");
    ASSERT_TRUE(groups.ok());
    std::vector<std::string> ids;
    size_t exts = 0;
    for (const Json& g : *groups) {
        ids.push_back(g["id"]);
        exts += g["exts"].size();
        // The same three groups are the first case below, where they leave 75 disabled.
        EXPECT_EQ(g["default_on"],
                  g["id"] == "documents" || g["id"] == "images" || g["id"] == "mail_books");
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"documents", "images", "mail_books", "code_config",
                                             "media"}));
    EXPECT_EQ(exts, 87u);
    EXPECT_EQ(
        dump_json((*groups)[2]),
        R"({"id":"mail_books","label":"Email and ebooks","exts":["eml","msg","epub"],"default_on":true})");

    struct Case {
        Json groups;
        size_t disabled;
    };
    const Json all = {"documents", "images", "mail_books", "code_config", "media"};
    // Choosing a group takes its extensions off the 102. The default three hold 27, which leaves
    // 75. In the third case "Documents" fails on case, "nope" is unknown and the second "images"
    // changes nothing, so only the 10 image extensions come off: 92.
    for (const Case& c : {Case{{"documents", "images", "mail_books"}, 75}, Case{Json::array(), 102},
                          Case{{"Documents", "nope", "images", "images"}, 92}, Case{all, 15}}) {
        SCOPED_TRACE(dump_json(c.groups));
        auto applied = h.call("apply_type_groups", {{"groups", c.groups}});
        ASSERT_TRUE(applied.ok());
        std::vector<std::string> list = strings(*applied);
        EXPECT_EQ(list.size(), c.disabled);
        // Sorted output keeps the stored text the same for the same choice, whatever order the
        // groups were given in.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        EXPECT_EQ(h.text("get_disabled_extensions"), dump_json(*applied));
        // The answer, the read command and the raw setting must agree as text, so the reply can be
        // shown without reading the list again.
        EXPECT_EQ(*h.db().get_setting("disabled_extensions"), dump_json(*applied));
    }
    // The last case chose all five groups, so the stored list now holds just the 15 extensions
    // that no group contains. Moving that case from the end would break this check.
    EXPECT_EQ(
        h.text("get_disabled_extensions"),
        R"(["aac","arw","cr2","flv","graphql","hcl","less","log","nef","opus","proto","raw","tf","wma","wmv"])");

    // Kept exactly as given: order, case and repeats.
    EXPECT_EQ(h.text("set_disabled_extensions", {{"extensions", {"TXT", "pdf", "txt", "pdf"}}}),
              "null");
    EXPECT_EQ(h.text("get_disabled_extensions"), R"(["TXT","pdf","txt","pdf"])");
    // Any stored value that isn't a list of strings reads as empty. One wrong element is enough:
    // in ["pdf",3] the valid "pdf" is dropped as well.
    for (const char* stored : {"not json", "{\"a\":1}", "[\"pdf\",3]", ""}) {
        ASSERT_TRUE(h.db().set_setting("disabled_extensions", stored));
        EXPECT_EQ(h.text("get_disabled_extensions"), "[]") << stored;
    }
}

TEST(FileTypes, SetDisabledExtensionsRefusesOversizedListsAndChangesNothing) {
    CommandHarness h;
    ASSERT_EQ(h.text("set_disabled_extensions", {{"extensions", {"pdf"}}}), "null");
    Json many = Json::array();
    // Numbers 0 to 1000 make 1001 entries, one too many; erasing the last one below gives exactly
    // 1000, which is accepted.
    for (int i = 0; i < 1001; ++i) many.push_back("e" + std::to_string(i));
    EXPECT_EQ(h.text("set_disabled_extensions", {{"extensions", many}}),
              "error: too many extensions: 1001 given, at most 1000");
    many.erase(many.end() - 1);
    EXPECT_EQ(h.text("set_disabled_extensions", {{"extensions", many}}), "null");
    ASSERT_EQ(h.text("set_disabled_extensions", {{"extensions", {"pdf"}}}), "null");
    const std::string long_ext(65, 'x');
    // The valid "txt" before it doesn't help: one long entry refuses the whole list. The message
    // shows the first 64 of the 65 bytes and then "...".
    EXPECT_EQ(h.text("set_disabled_extensions", {{"extensions", {"txt", long_ext}}}),
              "error: extension longer than 64 bytes: " + std::string(64, 'x') + "...");
    EXPECT_EQ(h.text("set_disabled_extensions", {{"extensions", {std::string(64, 'x')}}}), "null");
    // Puts a known value back, since the accepted call above replaced it. The last check compares
    // with this list after two failed writes.
    ASSERT_EQ(h.text("set_disabled_extensions", {{"extensions", {"pdf"}}}), "null");
    h.fail_statements("no_setting", "INSERT", "settings");
    EXPECT_THAT(h.text("set_disabled_extensions", {{"extensions", {"doc"}}}),
                HasSubstr("refused by test"));
    // Choosing groups stores the same setting, so it must fail in the same way and not return a
    // list that was never saved.
    EXPECT_THAT(h.text("apply_type_groups", {{"groups", {"documents"}}}),
                HasSubstr("refused by test"));
    EXPECT_EQ(h.text("get_disabled_extensions"), R"(["pdf"])");
}

// Sets the extension and folder id with separate updates after the insert, so the row has exactly
// the ownership the caller asked for, whatever insert_file gave it. A missing ext becomes NULL in
// the database and not just an empty string.
int64_t folders_add_file(const CommandHarness& h, const std::string& path,
                         std::optional<std::string> ext, int64_t size,
                         std::optional<int64_t> folder_id) {
    FileRecord f;
    f.path = path;
    f.filename = fs::path(path).filename();
    f.extension = ext.value_or("");
    f.size_bytes = size;
    auto id = h.db().insert_file(f);
    EXPECT_TRUE(id.ok());
    if (!ext) (void)h.db().execute("UPDATE files SET extension = NULL WHERE id = ?", {*id});
    if (folder_id)
        (void)h.db().execute("UPDATE files SET folder_id = ? WHERE id = ?", {*folder_id, *id});
    else
        (void)h.db().execute("UPDATE files SET folder_id = NULL WHERE id = ?", {*id});
    return *id;
}

// The rows of a statistics answer, equal counts put in extension order (the statement orders
// by count only).
std::string rows_text(const Result<Json>& rows, const char* count_key) {
    // An error becomes text, so a failed command shows its message in the comparison and isn't
    // dereferenced.
    if (!rows.ok()) return "error: " + rows.error().message();
    std::vector<Json> list(rows->begin(), rows->end());
    std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
        // Larger counts come first; the extension decides only between equal ones.
        if (a[count_key] != b[count_key]) return a[count_key] > b[count_key];
        return a["extension"] < b["extension"];
    });
    return dump_json(Json(list));
}

// The sizes are chosen so that a total shows which rows went into it: a wrongly counted look-alike
// adds 1000 or 2000 bytes.
TEST(FileTypes, ExtensionStatisticsOfTheIndexAndOfOneFolder) {
    CommandHarness h;
    EXPECT_EQ(h.text("get_extension_counts"), "[]");
    ASSERT_TRUE(h.db().insert_folder("/h/a/Photos"));
    ASSERT_TRUE(h.db().insert_folder("/h/a/Photos/raw"));
    const int64_t photos = h.db().folder_id_by_path("/h/a/Photos").value().value();
    const int64_t raw = h.db().folder_id_by_path("/h/a/Photos/raw").value().value();
    folders_add_file(h, "/h/a/Photos/1.jpg", "jpg", 10, photos);
    folders_add_file(h, "/h/a/Photos/2.jpg", "jpg", 20, std::nullopt);
    folders_add_file(h, "/h/a/Photos/Makefile", std::nullopt, 5, std::nullopt);
    folders_add_file(h, "/h/a/Photos/README", std::nullopt, 7, photos);
    folders_add_file(h, "/h/a/Photos/raw/3.cr2", "cr2", 100, raw);        // another folder's id
    folders_add_file(h, "/h/a/photos/4.jpg", "jpg", 1000, std::nullopt);  // differs only in case
    folders_add_file(h, "/h/a/Photos-old/5.jpg", "jpg", 2000, std::nullopt);  // a sibling prefix
    folders_add_file(h, "/elsewhere/6.txt", "txt", 1, std::nullopt);

    // Over the whole index ownership plays no part: jpg is 10 + 20 + 1000 + 2000 = 3030. The two
    // rows with a NULL extension come out as one group named "".
    EXPECT_EQ(rows_text(h.call("get_extension_counts"), "count"),
              R"([{"count":4,"extension":"jpg","total_size_bytes":3030},)"
              R"({"count":2,"extension":"","total_size_bytes":12},)"
              R"({"count":1,"extension":"cr2","total_size_bytes":100},)"
              R"({"count":1,"extension":"txt","total_size_bytes":1}])");
    // A folder counts the rows with its id and those below its path with none: jpg is 10 + 20 and
    // the nameless group 5 + 7. The cr2 file lies below the path too but carries the inner
    // folder's id, so it is left to that folder.
    EXPECT_EQ(h.text("get_folder_extension_breakdown", {{"path", "/h/a/Photos"}}),
              R"([{"extension":"jpg","file_count":2,"total_size_bytes":30},)"
              R"({"extension":"","file_count":2,"total_size_bytes":12}])");
    // Not registered: the rows without a folder id below the path.
    EXPECT_EQ(h.text("get_folder_extension_breakdown", {{"path", "/h/a/photos"}}),
              R"([{"extension":"jpg","file_count":1,"total_size_bytes":1000}])");
    // The whole-computer root: every row without a folder id, and the root's own.
    ASSERT_TRUE(h.db().insert_folder("/"));
    // The one row here that carries the root's id; the others counted for "/" have none.
    folders_add_file(h, "/root-own.pdf", "pdf", 3, h.db().folder_id_by_path("/").value().value());
    // The jpg total is 20 + 1000 + 2000 = 3020, without the 10 bytes that Photos owns. Of the two
    // files without an extension only Makefile counts, as README has the Photos id, and cr2 is
    // missing because its folder owns it.
    EXPECT_EQ(rows_text(h.call("get_folder_extension_breakdown", {{"path", "/"}}), "file_count"),
              R"([{"extension":"jpg","file_count":3,"total_size_bytes":3020},)"
              R"({"extension":"","file_count":1,"total_size_bytes":5},)"
              R"({"extension":"pdf","file_count":1,"total_size_bytes":3},)"
              R"({"extension":"txt","file_count":1,"total_size_bytes":1}])");
}

}  // namespace
}  // namespace vantorel
