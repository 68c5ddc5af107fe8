// The watcher commands with a real inotify watcher over temporary folders: the global and the
// per-folder switch, the status with whole-computer roots counted once, and a sweep whose task
// is stopped.
#include <gtest/gtest.h>

#include "commands/app_discovery.h"
#include "commands/command_harness.h"
#include "discovery/file_watcher.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;

// root is initialised from h.temp(), so h has to stay declared before it: members are built in
// declaration order. No watcher exists until a test calls start_watcher(), which lets the same
// commands be tried with and without one.
struct WatcherCommands : ::testing::Test {
    CommandHarness h;
    fs::path root = h.temp() / "folders";

    // A folder row with a directory behind it; `indexed` stamps fully_indexed_at.
    std::string add(const std::string& name, bool indexed) {
        const fs::path dir = root / name;
        fs::create_directories(dir);
        testing::write_file(dir / "note.txt", "a note");
        const std::string path = dir.string();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // compiles only in functions returning void. A failed insert is reported, but the path
        // still comes back to the test.
        EXPECT_TRUE(h.db().insert_folder(path));
        if (indexed) {
            EXPECT_TRUE(h.db().mark_folder_fully_indexed(path));
        }
        return path;
    }
    // Builds the watcher from the harness's own state and moves it into the slot the commands
    // read. A failed ASSERT here leaves only this helper; the calling test goes on without a
    // watcher.
    void start_watcher() {
        auto watcher = discovery::FileWatcher::create(app_watcher_deps(h.state(), h.app()));
        ASSERT_TRUE(watcher.ok()) << watcher.error().message();
        h.state().file_watcher.set(std::move(watcher).value());
    }
    // Gives the same empty set when no watcher is installed as when one watches nothing, so an
    // empty result does not show that a watcher is there.
    std::set<std::string> watched() const {
        return h.state().file_watcher.with([](discovery::FileWatcher* w) {
            return w ? w->watched_paths() : std::set<std::string>{};
        });
    }
    // Whether a sweep reported itself ("sweeping") since event position `from`.
    bool swept_since(size_t from) const {
        for (size_t at = from;;) {
            // The ten seconds bound each wait, not the whole loop. An event with another stage
            // moves the search one past its position; without that step the same event would be
            // found again and again.
            auto found = h.events().wait_for("indexing-progress", at, std::chrono::seconds(10));
            if (!found) return false;
            if (found->second.payload["stage"] == "sweeping") return true;
            at = found->first + 1;
        }
    }
};

// With no watcher in the state, both switches still answer null and write their value: the global
// one as the text "false" in the settings, the folder one in its row.
TEST_F(WatcherCommands, WithoutAWatcherTheSwitchesAreOnlyStored) {
    const std::string a = add("a", true);
    EXPECT_EQ(h.text("get_watcher_status"),
              R"({"active":false,"watched_folders":0,"partly_watched":[]})");
    EXPECT_EQ(h.text("set_app_watcher_enabled", {{"enabled", false}}), "null");
    EXPECT_EQ(*h.db().get_setting("watcher_enabled"), "false");
    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", a}, {"enabled", false}}), "null");
    EXPECT_FALSE((*h.db().get_folders())[0].watcher_enabled);
    // A path without a row gets the same null answer as a stored change, so the reply alone does
    // not tell a caller whether the folder exists.
    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", "/no/row"}, {"enabled", true}}),
              "null");
}

TEST_F(WatcherCommands, TheGlobalSwitchRestoresExactlyTheWatchableFolders) {
    const std::string a = add("a", true);
    const std::string own_off = add("own-off", true);
    const std::string unindexed = add("unindexed", false);
    const std::string disabled = add("disabled", true);
    const std::string gone = add("gone", true);
    ASSERT_TRUE(h.db().set_folder_watcher_enabled(own_off, false));
    ASSERT_TRUE(h.db().execute("UPDATE folders SET enabled = 0 WHERE path = ?", {disabled}));
    // The directory goes after its row was stamped, so the database still calls the folder fully
    // indexed and only the disk says otherwise.
    fs::remove_all(gone);
    start_watcher();
    // Each other folder misses exactly one condition: own-off has its own switch off, unindexed
    // has no fully-indexed stamp, disabled has enabled = 0, and gone has no directory.
    const std::set<std::string> expected = {a};

    EXPECT_EQ(h.text("set_app_watcher_enabled", {{"enabled", true}}), "null");
    EXPECT_EQ(watched(), expected);
    // Switching on twice must give the same set: no duplicates and nothing dropped.
    EXPECT_EQ(h.text("set_app_watcher_enabled", {{"enabled", true}}), "null");
    EXPECT_EQ(watched(), expected);
    EXPECT_EQ(h.text("set_app_watcher_enabled", {{"enabled", false}}), "null");
    // Switching off empties the watch set but keeps the watcher object, so active stays true with
    // zero folders.
    EXPECT_EQ(h.text("get_watcher_status"),
              R"({"active":true,"watched_folders":0,"partly_watched":[]})");
    EXPECT_EQ(h.text("set_app_watcher_enabled", {{"enabled", true}}), "null");
    EXPECT_EQ(watched(), expected);
    EXPECT_EQ(h.text("get_watcher_status"),
              R"({"active":true,"watched_folders":1,"partly_watched":[]})");
    const std::vector<FolderRecord> folders = *h.db().get_folders();
    // The global switch must not write the per-folder column. After on, on, off, on, four of the
    // five rows still read true, even those that were never watched.
    for (const FolderRecord& f : folders)
        EXPECT_EQ(f.watcher_enabled, f.path != own_off) << f.path;  // own-off keeps its switch
}

// Walks one folder through the conditions in turn: global switch off, then on, then its directory
// gone. The steps build on each other, so their order matters.
TEST_F(WatcherCommands, TheFolderSwitchActsOnlyForAFullyIndexedFolderWithWatchingOn) {
    const std::string a = add("a", true);
    const std::string unindexed = add("unindexed", false);
    start_watcher();
    ASSERT_EQ(h.text("set_app_watcher_enabled", {{"enabled", false}}), "null");

    // The global switch is off: the column only.
    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", a}, {"enabled", true}}), "null");
    EXPECT_TRUE(watched().empty());
    // Written straight to the settings rather than through the command, which would restore the
    // watchable folders itself. The watch set therefore stays empty, and a later change comes from
    // the folder switch.
    ASSERT_TRUE(h.db().set_setting("watcher_enabled", "true"));

    // Not fully indexed: the column only, no sweep.
    size_t from = h.events().size();
    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", unindexed}, {"enabled", true}}),
              "null");
    EXPECT_TRUE(watched().empty());

    // Fully indexed: watched, and swept at once.
    from = h.events().size();
    // The event position is taken before the command, so a sweep that reports itself before
    // swept_since() starts looking is still found.
    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", a}, {"enabled", true}}), "null");
    EXPECT_EQ(watched(), std::set<std::string>{a});
    EXPECT_TRUE(swept_since(from));
    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", a}, {"enabled", false}}), "null");
    EXPECT_TRUE(watched().empty());
    // Row 0 is a whether the rows come back in insertion order or by path.
    EXPECT_FALSE((*h.db().get_folders())[0].watcher_enabled);

    // Its directory removed: unwatched, and the sweep still starts.
    ASSERT_EQ(h.text("set_folder_watcher_enabled", {{"path", a}, {"enabled", true}}), "null");
    ASSERT_EQ(watched(), std::set<std::string>{a});
    fs::remove_all(a);
    from = h.events().size();
    // The switch was already on, so this call changes no stored value; it still has to bring the
    // watch set in line with the missing directory.
    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", a}, {"enabled", true}}), "null");
    EXPECT_TRUE(watched().empty());
    EXPECT_TRUE(swept_since(from));

    EXPECT_EQ(h.text("set_folder_watcher_enabled", {{"path", "/no/row"}, {"enabled", true}}),
              "null");
}

// The scope is set before the watcher is switched on, so the folder is registered as a
// whole-computer root from the start.
TEST_F(WatcherCommands, AWholeComputerRootCountsOnce) {
    const fs::path pc = h.temp() / "pc";
    for (const char* d : {"projects", "photos", "music"}) fs::create_directories(pc / d);
    ASSERT_TRUE(h.db().insert_folder(pc.string()));
    ASSERT_TRUE(h.db().mark_folder_fully_indexed(pc.string()));
    ASSERT_TRUE(h.db().set_folder_scope(pc.string(), "whole_pc"));
    start_watcher();
    ASSERT_EQ(h.text("set_app_watcher_enabled", {{"enabled", true}}), "null");
    const size_t watches = h.state().file_watcher.with(
        [](discovery::FileWatcher* w) { return w->watch_map().size(); });
    // Three watches, as many as the directories made under pc, yet the status below reports one
    // watched folder: it counts roots, not watches.
    EXPECT_EQ(watches, 3u);
    EXPECT_EQ(h.text("get_watcher_status"),
              R"({"active":true,"watched_folders":1,"partly_watched":[]})");
}

TEST_F(WatcherCommands, RegistrationKeepsTheWatchersWholeComputerRoots) {
    start_watcher();
    // Asks the installed watcher for its own set of roots instead of reading the scope from the
    // database, since the two must agree after each registration.
    auto is_root = [&](const std::string& path) {
        return h.state().file_watcher.with(
            [&](discovery::FileWatcher* w) { return w->whole_pc_roots().contains(path); });
    };
    ASSERT_EQ(h.text("add_whole_pc", {{"groups", Json::array()}}), "1");
    EXPECT_TRUE(is_root("/"));
    ASSERT_EQ(h.text("add_folder_scoped", {{"path", "/"}, {"scope", "picked"}}), "1");
    EXPECT_TRUE(is_root("/"));
    // Registering the same path again with the home scope takes it out of the set, while picked
    // above left it in. The set follows the latest scope and does not merely grow.
    ASSERT_EQ(h.text("add_folder_scoped", {{"path", "/"}, {"scope", "home"}}), "1");
    EXPECT_FALSE(is_root("/"));
}

TEST_F(WatcherCommands, ASweepWhoseTaskIsStoppedEndsBeforeItsNextFile) {
    const fs::path dir = root / "many";
    // Nothing creates dir first, so this relies on write_file making the missing parent folders.
    for (int i = 0; i < 5; ++i)
        testing::write_file(dir / ("f" + std::to_string(i) + ".txt"), "text");
    ASSERT_TRUE(h.db().insert_folder(dir.string()));
    ASSERT_TRUE(h.db().mark_folder_fully_indexed(dir.string()));
    // Real application dependencies with two replaced: the stop token, so the test can end the
    // sweep, and the reindex step, so no file is actually indexed.
    discovery::SweepDeps deps = app_sweep_deps(h.state(), h.app());
    std::stop_source task;
    deps.stop = task.get_token();
    int reindexed = 0;
    deps.reindex = [&](const std::string&, const discovery::BatchModels&) -> Status {
        ++reindexed;
        task.request_stop();  // the task's stop lands while the first file is handled
        return {};
    };
    const discovery::SweepSummary summary = discovery::sweep_folder(deps, dir.string());
    // All five files are walked before the first is handled, so walked is 5. The stop requested
    // during file one is seen before file two, which leaves processed and the callback count at 1.
    EXPECT_EQ(summary.walked, 5u);
    EXPECT_EQ(summary.processed, 1u);
    EXPECT_EQ(reindexed, 1);
}

}  // namespace
}  // namespace vantorel
