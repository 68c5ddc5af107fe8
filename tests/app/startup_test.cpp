// The setup step headless over a temporary data folder, with the recording window host and
// hot-key service: what a start decides from the stored settings, the order of its side
// effects, and the tasks it starts.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "app/app_queue_worker.h"
#include "app/recording_shell.h"
#include "commands/app_discovery.h"
#include "discovery/file_watcher.h"
#include "ml/vector_store.h"
#include "startup_fixture.h"
#include "support/log_capture.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::add_folder;
using testing::LogCapture;
using testing::make_setting_unreadable;
using testing::ok_or_fail;
using testing::TempDir;

// One start over `dir`: each test seeds the database first (through `seed`), then boots.
struct Boot {
    // The window host, the hot-key service and the start's own notes write to this one log, so
    // positions found with index_of can be compared across them. It is declared before `windows`,
    // whose initializer reads it.
    std::shared_ptr<SideEffectLog> log = std::make_shared<SideEffectLog>();
    std::shared_ptr<RecordingEventSink> pages = std::make_shared<RecordingEventSink>();
    std::shared_ptr<RecordingWindowHost> windows = std::make_shared<RecordingWindowHost>(log);
    // Combinations another client holds (grab-layer texts, "<Alt>space"); set before `run`.
    std::set<std::string> held_hotkeys;
    // Owned here and handed to the start as a raw pointer, as is the gate; the tray gets the bare
    // pointer of `tray_view`. `startup` is the last member, so it is destroyed first, while these
    // still exist.
    std::unique_ptr<RecordingHotkeyService> hotkeys;
    HotkeyGate gate;
    std::shared_ptr<TrayView> tray_view;  // attached to the tray when set before `run`
    // One entry per call of the apply callback. An empty vector means that the login entry was
    // left untouched, which differs from {false}.
    std::vector<bool> launch_applied;
    std::unique_ptr<Startup> startup;

    // Fills the dependencies with recorders and fixed answers, then runs the setup step. Whatever
    // the start should find, such as seeded rows, has to be in place before this call. ASSERT_TRUE
    // needs a function that returns void, and `startup` is set only when setup succeeded.
    void run(const fs::path& dir, std::vector<std::string> args = {"vantorel"}) {
        StartupDeps deps;
        deps.events = std::make_shared<AppEventSink>(pages);
        deps.windows = windows;
        TaskRuntime::Options small;
        small.blocking_threads = 2;
        small.background_threads = 1;
        deps.runtime = std::make_shared<TaskRuntime>(small);
        hotkeys = std::make_unique<RecordingHotkeyService>(log, held_hotkeys);
        deps.hotkeys = hotkeys.get();
        // With no view set, build_tray keeps its default value and no tooltip is recorded. The
        // lambda holds its own shared_ptr to the view, since attach is given the bare pointer.
        if (tray_view)
            deps.build_tray = [view = tray_view](TrayController& tray, TrayActions) {
                tray.attach(view.get());
                return Status();
            };
        deps.gate = &gate;
        deps.args = std::move(args);
        deps.data_dir = [dir]() -> Result<fs::path> { return dir; };
        deps.key = [](const fs::path&) -> Result<DatabaseKey> {
            return testing::startup_test_key();
        };
        // Runs UI work at once on whichever thread posts it, so no event loop is needed and the
        // work is done when the post returns.
        deps.post_to_ui = [](std::function<void()> f) { f(); };
        deps.recommended_profile = [] { return PerformanceProfile::Lite; };
        deps.apply_launch_at_startup = [this](bool on) {
            launch_applied.push_back(on);
            return Status();
        };
        deps.init_governor = [](TaskRuntime&) {};
        deps.boot_notice_delay = 0ns;
        deps.note = [log = log](std::string e) { log->note(std::move(e)); };
        auto started = run_setup(std::move(deps));
        ASSERT_TRUE(started.ok()) << started.error().message();
        startup = std::move(started).value();
    }
    // Stops the start. The boot notices are a task that a loaded machine may not have run yet,
    // and the stop would cancel it: wait for its first event ("app-mode", always sent) first.
    void finish() {
        // The deadline keeps a missing event from hanging the test: after 20 seconds the wait
        // gives up, the start is still stopped, and a test that checks the event reports it
        // missing.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pages->named("app-mode").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        startup->shutdown();
    }

    const AppState& state() const { return *startup->state(); }
    std::optional<std::string> setting(const char* key) const {
        return state().db->get_setting(key).value();
    }
};

// Uses the file name and key that the start will use under Boot::run, so the start finds the
// seeded rows. The folder is created first because no start has made it yet. Callers let the
// returned object go out of scope before they boot.
Database seed_database(const fs::path& dir) {
    fs::create_directories(dir);
    return Database::open(dir / "vantorel.db", testing::startup_test_key()).value();
}

struct StartupTest : ::testing::Test {
    TempDir tmp;
    // Only a path: the fixture does not create it, so a test that seeds nothing makes the start
    // create the folder itself.
    fs::path dir = tmp / "com.vantorel.app";
};

TEST_F(StartupTest, AFreshDataFolderIsAFirstLaunchWithTheGateClosed) {
    LogCapture log;
    Boot boot;
    boot.run(dir, {"vantorel", "--minimized"});
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(dir / "vantorel.db"));

    // A missing setup row counts as incomplete but not as a failed read. The two are kept apart
    // because they treat the gate differently: a missing row leaves it closed, a failed read opens
    // it.
    const BootFlags& flags = boot.startup->flags();
    EXPECT_TRUE(flags.first_launch);
    EXPECT_TRUE(flags.setup_incomplete);
    EXPECT_FALSE(flags.setup_read_failed);
    EXPECT_FALSE(boot.gate.setup_complete());
    // Shown and focused even with --minimized.
    EXPECT_TRUE(boot.windows->visible("main"));
    EXPECT_GE(boot.log->index_of("window main focus"), 0);
    EXPECT_FALSE(boot.windows->visible("search"));  // parked off screen

    // The first run uses the profile it chose, whether or not its task has run yet.
    EXPECT_EQ(boot.startup->profile(), "lite");
    EXPECT_EQ(boot.state().summary_llm->profile(), "lite");
    EXPECT_EQ(log.count("First launch: auto-selected Performance Profile = lite"), 1u);
    EXPECT_EQ(boot.state().vector_store->lock()->dimension, 384u);
    EXPECT_EQ(boot.state().clip_vector_store->lock()->dimension, 512u);
    // Both the loaded line and the failure line contain these words, so a count of zero shows that
    // absent files are neither loaded nor reported as damaged.
    EXPECT_EQ(log.count("vector store"), 0u);
    EXPECT_EQ(boot.state().app_mode.load(), AppMode::Active);
    EXPECT_GE(boot.log->index_of("hotkey register <Alt>space"), 0);
    EXPECT_GE(boot.log->index_of("hotkey register <Alt><Shift>space"), 0);

    // Rows written by tasks, such as the chosen profile, are checked after the stop rather than
    // right after run, when those tasks may not have run yet.
    boot.finish();
    EXPECT_EQ(boot.setting("has_launched_before"), "1");
    EXPECT_EQ(boot.setting("performance_profile"), "lite");
    EXPECT_EQ(boot.setting("performance_profile_source"), "auto");
    EXPECT_EQ(boot.setting("app_data_dir"), dir.string());
    const auto seen = boot.pages->events();
    auto mode = boot.pages->named("app-mode");
    ASSERT_FALSE(mode.empty());
    EXPECT_EQ(mode[0].payload, Json("active"));
    EXPECT_EQ(boot.pages->named("first-run-setup-incomplete").size(), 1u);
    EXPECT_EQ(log.count("Vantorel initialized successfully"), 1u);
}

// The tooltips the tray was given, from whichever thread updated it.
class TooltipRecord final : public TrayView {
  public:
    void set_tooltip(const std::string& text) override {
        std::lock_guard lock(mutex_);
        tooltips_.push_back(text);
    }
    void set_image(const std::string&, const std::string&) override {}
    std::optional<std::string> last() const {
        std::lock_guard lock(mutex_);
        if (tooltips_.empty()) return std::nullopt;
        return tooltips_.back();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> tooltips_;  // guarded by mutex_
};

// A desktop that holds Alt+Space: the start registers the next fallback, leaves the stored
// setting alone, and the tray and the first-index notice name the key that works.
TEST_F(StartupTest, ADesktopHoldingAltSpaceGetsTheNextFallbackNamedWhereTheUserLooks) {
    struct Case {
        std::set<std::string> held;
        std::optional<std::string> label;
        const char* tooltip;
    };
    // With just Alt+Space held, the next candidate, Ctrl+Alt+Space, is free and becomes the label.
    // With the three listed combinations held no candidate is left, so the label is nullopt and
    // the tooltip sends the user to Settings.
    const Case cases[] = {
        {{"<Alt>space"}, "Ctrl+Alt+Space", "Vantorel · Active · Ctrl+Alt+Space to search"},
        {{"<Alt>space", "<Control><Alt>space", "<Alt><Super>space"},
         std::nullopt,
         "Vantorel · Active · no search hot key: set one in Settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tooltip);
        TempDir t;
        Boot boot;
        boot.held_hotkeys = c.held;
        auto view = std::make_shared<TooltipRecord>();
        boot.tray_view = view;
        boot.run(t / "data");
        EXPECT_GE(boot.log->index_of("hotkey refused <Alt>space"), 0);
        EXPECT_EQ(search_hotkey_label(boot.state().search_hotkeys), c.label);
        EXPECT_EQ(view->last(), c.tooltip);
        EXPECT_EQ(app_queue_worker_deps(boot.state()).search_hotkey(), c.label);
        boot.finish();
        EXPECT_EQ(boot.setting("hotkey"), std::nullopt);
    }
}

TEST_F(StartupTest, MinimizedHoldsOnlyOnceSetupIsCompleteAndReadable) {
    struct Case {
        std::optional<std::string> setup;  // nullopt: the read fails
        bool minimized;
        bool main_shown;
        bool gate_open;
        bool notice;
    };
    // The value "1" alone means complete: "true", "0" and "" leave the gate closed, show the main
    // window despite --minimized and send the notice. A failed read is the mixed case: the gate
    // opens and no notice is sent, yet the window is still shown.
    const Case cases[] = {
        {"1", true, false, true, false},   {"1", false, true, true, false},
        {"true", true, true, false, true}, {"0", true, true, false, true},
        {"", true, true, false, true},     {std::nullopt, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup.value_or("(read fails)") + (c.minimized ? " --minimized" : ""));
        TempDir t;
        const fs::path d = t / "data";
        {
            Database db = seed_database(d);
            // The marker rules out a first launch, so what the window and the gate do here comes
            // from the setup row and the flag alone.
            ok_or_fail(db.set_setting("has_launched_before", "true"));
            if (c.setup) {
                ok_or_fail(db.set_setting("setup_completed", *c.setup));
            } else {
                make_setting_unreadable(db, "setup_completed");
            }
        }
        Boot boot;
        std::vector<std::string> args = {"vantorel"};
        if (c.minimized) args.push_back("--minimized");
        boot.run(d, args);
        EXPECT_EQ(boot.windows->visible("main"), c.main_shown);
        EXPECT_EQ(boot.log->index_of("window main focus") >= 0, c.main_shown);
        EXPECT_EQ(boot.gate.setup_complete(), c.gate_open);
        EXPECT_FALSE(boot.startup->flags().first_launch);
        boot.finish();
        EXPECT_EQ(boot.pages->named("first-run-setup-incomplete").size(), c.notice ? 1u : 0u);
    }
}

TEST_F(StartupTest, AnyStoredLaunchMarkerMeansTheProgramHasRunBefore) {
    {
        Database db = seed_database(dir);
        // Although "0" looks like a no, the start asks whether the row exists, not what it holds.
        ok_or_fail(db.set_setting("has_launched_before", "0"));
    }
    LogCapture log;
    Boot boot;
    boot.run(dir);
    EXPECT_FALSE(boot.startup->flags().first_launch);
    const auto& started = boot.startup->started();
    // The list holds the names of launched tasks, so zero counts show that the tasks for the
    // marker and the first profile did not start at all. The stored "0" checked below stays for
    // the same reason.
    EXPECT_EQ(std::count(started.begin(), started.end(), "launch-marker"), 0);
    EXPECT_EQ(std::count(started.begin(), started.end(), "first-profile"), 0);
    EXPECT_EQ(log.count("First launch"), 0u);
    boot.finish();
    EXPECT_EQ(boot.setting("has_launched_before"), "0");
}

TEST_F(StartupTest, OnlyFalseForcesTheCpu) {
    for (const char* stored : {"False", "0", "false"}) {
        TempDir t;
        {
            Database db = seed_database(t / "d");
            ok_or_fail(db.set_setting("gpu_enabled", stored));
        }
        Boot boot;
        boot.run(t / "d");
        // The comparison is exact: "False" and "0" leave force_cpu off, and lowercase "false"
        // turns it on for both the chat and the summary model.
        const bool forced = std::string(stored) == "false";
        EXPECT_EQ(boot.state().chat_llm->force_cpu(), forced) << stored;
        EXPECT_EQ(boot.state().summary_llm->force_cpu(), forced) << stored;
    }
}

TEST_F(StartupTest, TheIndexingSpeedOverrideTakesOnlySpeedNames) {
    struct Case {
        const char* stored;
        IndexingSpeed speed;
        bool logged;
    };
    // Surrounding spaces are trimmed, so " quiet " gives Quiet. An unknown name such as "turbo"
    // falls back to Auto, and because Auto is no override, neither it nor "auto" writes the log
    // line.
    const Case cases[] = {{"auto", IndexingSpeed::Auto, false},
                          {"fast", IndexingSpeed::Fast, true},
                          {" quiet ", IndexingSpeed::Quiet, true},
                          {"turbo", IndexingSpeed::Auto, false}};
    for (const Case& c : cases) {
        TempDir t;
        {
            Database db = seed_database(t / "d");
            ok_or_fail(db.set_setting("indexing_speed", c.stored));
        }
        LogCapture log;
        Boot boot;
        boot.run(t / "d");
        EXPECT_EQ(boot.startup->speed_override(), c.speed) << c.stored;
        EXPECT_EQ(boot.startup->state()->throttle->speed(), c.speed) << c.stored;
        EXPECT_EQ(log.count("[governor] indexing speed override loaded: "), c.logged ? 1u : 0u);
        if (c.speed == IndexingSpeed::Fast) {
            EXPECT_EQ(log.count("[governor] indexing speed override loaded: fast"), 1u);
        }
    }
}

TEST_F(StartupTest, TheStoredModeIsInPlaceBeforeTheTasksThatReadItStart) {
    {
        Database db = seed_database(dir);
        ok_or_fail(db.set_setting("app_mode", "gaming"));
    }
    LogCapture log;
    Boot boot;
    boot.run(dir);
    EXPECT_EQ(boot.state().app_mode.load(), AppMode::Gaming);
    EXPECT_EQ(log.count("[Vantorel] App mode at boot: Gaming"), 1u);
    const long stored = boot.log->index_of("app mode gaming");
    // Stops here when the entry is missing: a negative index would be less than both task
    // positions and let the order checks below pass.
    ASSERT_GE(stored, 0);
    EXPECT_LT(stored, boot.log->index_of("start theme-reader"));
    EXPECT_LT(stored, boot.log->index_of("start index-queue-worker"));
    boot.finish();
    auto mode = boot.pages->named("app-mode");
    ASSERT_FALSE(mode.empty());
    EXPECT_EQ(mode[0].payload, Json("gaming"));
}

TEST_F(StartupTest, WholeComputerRootsAreLoggedAndKnownToTheWatcherOfTheState) {
    // The watcher the boot loader makes over the state reads the roots from its rows.
    const auto watcher_of = [](const Boot& boot) {
        auto watcher = discovery::FileWatcher::create(
            app_watcher_deps(*boot.startup->state(), boot.startup->app()));
        // ASSERT_TRUE cannot be used in a lambda that returns a value. A failed creation is
        // therefore reported here and returned as null, and the ASSERT_TRUE after each call ends
        // the test before the pointer is used.
        EXPECT_TRUE(watcher.ok()) << (watcher.ok() ? "" : watcher.error().message());
        return watcher.ok() ? std::move(watcher).value() : nullptr;
    };
    {
        Database db = seed_database(dir);
        // The kind "whole_pc" makes "/" a root. The second folder is added without it, so it must
        // stay out of both the log line and the watcher's set.
        add_folder(db, "/", false, true, false, "whole_pc");
        add_folder(db, "/home/u/Documents", false);
    }
    {
        LogCapture log;
        Boot boot;
        boot.run(dir);
        EXPECT_EQ(log.count("[Vantorel] Whole-PC roots: [\"/\"]"), 1u);
        // Declared after `boot`, so it is destroyed before the state it was built over.
        const auto watcher = watcher_of(boot);
        ASSERT_TRUE(watcher);
        EXPECT_TRUE(watcher->whole_pc_roots().contains("/"));
        EXPECT_FALSE(watcher->whole_pc_roots().contains("/home/u/Documents"));
    }
    {
        TempDir t;
        // Creates a database without folders and closes it at once, since the returned object is
        // dropped. Running this second start in the same process shows that the roots belong to
        // the state given to the watcher and do not linger from the first.
        seed_database(t / "d");
        LogCapture log;
        Boot boot;
        boot.run(t / "d");
        EXPECT_EQ(log.count("Whole-PC roots"), 0u);
        const auto watcher = watcher_of(boot);
        ASSERT_TRUE(watcher);
        EXPECT_FALSE(watcher->whole_pc_roots().contains("/"));  // another folder's roots
    }
}

TEST_F(StartupTest, ADamagedTextVectorFileIsSetAsideAndTheImageStoreStillLoads) {
    {
        Database db = seed_database(dir);
        ml::VectorStore clip(512);
        clip.entries.push_back({0, 1, std::vector<float>(512, 0.5f)});
        ok_or_fail(clip.save(dir / "clip_vectors.bin", testing::startup_test_key()));
    }
    // The length is passed because of the embedded zero byte: built from the pointer alone, the
    // string would end after "VNE1". The 4 + 1 + 18 bytes make 23.
    testing::write_file(dir / "vectors.bin", std::string("VNE1\0garbage-not-a-blob", 23));
    LogCapture log;
    Boot boot;
    boot.run(dir);
    EXPECT_EQ(log.count("Failed to load vector store, creating new: "), 1u);
    EXPECT_EQ(log.count("Loaded CLIP vector store: 1 vectors"), 1u);
    EXPECT_EQ(boot.state().vector_store->lock()->entries.size(), 0u);
    EXPECT_EQ(boot.state().vector_store->lock()->dimension, 384u);
    EXPECT_EQ(boot.state().clip_vector_store->lock()->entries.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "vectors.bin"));  // moved aside, kept for recovery
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir))
        kept = kept || e.path().filename().string().starts_with("vectors.bin.unreadable-");
    EXPECT_TRUE(kept);
}

TEST_F(StartupTest, SideEffectsAndTasksComeInTheirOrder) {
    Boot boot;
    boot.run(dir);
    // Compared whole, so an added, dropped or moved task fails here and the list has to be changed
    // together with the start.
    const std::vector<std::string> expected_tasks = {
        "folder-id-backfill",    "launch-marker",       "first-profile",
        "data-folder-record",    "theme-reader",        "boot-notices",
        "launch-at-startup",     "index-queue-worker",  "chat-worker",
        "interrupted-chat-jobs", "resume-half-indexed", "interrupted-summaries",
        "scheduled-start",       "auto-report",         "gpu-auto",
        "idle-unloader"};
    EXPECT_EQ(boot.startup->started(), expected_tasks);

    // The overlay is pre-warmed and the tray listens before the database is opened; the gate
    // is set before any hot key is registered; the state is complete before the first task
    // that reads it starts.
    const auto& log = *boot.log;
    const std::vector<long> order = {log.index_of("window search show-unmanaged -32000,-32000"),
                                     log.index_of("database"),
                                     log.index_of("start folder-id-backfill"),
                                     log.index_of("gate closed"),
                                     log.index_of("window main show"),
                                     log.index_of("start launch-marker"),
                                     log.index_of("hotkey register <Alt>space"),
                                     log.index_of("hotkey register <Alt><Shift>space"),
                                     log.index_of("start data-folder-record"),
                                     log.index_of("app mode active"),
                                     log.index_of("governor"),
                                     log.index_of("start theme-reader"),
                                     log.index_of("start idle-unloader")};
    // Each entry must exist and come after the one before it, which orders the whole list. EXPECT
    // rather than ASSERT lets the loop go on after a failure, and the printed index tells which
    // entry is out of place.
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_GE(order[i], 0) << i;
        if (i > 0) {
            EXPECT_LT(order[i - 1], order[i]) << i;
        }
    }
}

TEST_F(StartupTest, ASecondStartResumesWhatThePreviousProcessLeft) {
    {
        Database db = seed_database(dir);
        ok_or_fail(db.set_setting("has_launched_before", "1"));
        ok_or_fail(db.set_setting("setup_completed", "1"));
        add_folder(db, "/data/a", true);
        // A disabled folder is resumed too, so the queue and the event both count three.
        add_folder(db, "/data/b", true, /*enabled=*/false);
        add_folder(db, "/data/c", true);
    }
    LogCapture log;
    Boot boot;
    boot.run(dir, {"vantorel", "--minimized"});
    EXPECT_FALSE(boot.windows->visible("main"));
    boot.finish();
    std::vector<std::string> queued;
    for (const auto& item : boot.state().index_queue->snapshot()) queued.push_back(item.path);
    EXPECT_EQ(queued, (std::vector<std::string>{"/data/a", "/data/b", "/data/c"}));
    auto resumed = boot.pages->named("indexing-resumed-on-launch");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].payload, Json(3));
    EXPECT_TRUE(boot.pages->named("first-run-setup-incomplete").empty());
    EXPECT_EQ(boot.launch_applied, std::vector<bool>{false});
}

TEST_F(StartupTest, TheLoginEntryFollowsTheSettingAndSurvivesAFailedRead) {
    struct Case {
        bool failed_read;
        std::vector<bool> applied;
    };
    // With a readable row the callback runs once, and the stored "1" is applied as false. With an
    // unreadable row it does not run at all, so a login entry that is already there stays as it
    // is.
    for (const Case& c : {Case{false, {false}}, Case{true, {}}}) {
        TempDir t;
        {
            Database db = seed_database(t / "d");
            ok_or_fail(db.set_setting("launch_at_startup", "1"));
            if (c.failed_read) make_setting_unreadable(db, "launch_at_startup");
        }
        Boot boot;
        boot.run(t / "d");
        boot.finish();
        EXPECT_EQ(boot.launch_applied, c.applied) << c.failed_read;
    }
}

}  // namespace
}  // namespace vantorel
