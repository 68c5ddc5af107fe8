// The setup step: the one function that turns a built shell into the running system. On the
// main thread, before the event loop runs, it prepares the overlay and the tray, opens the
// data folder and the encrypted database, reads the boot settings, decides whether the main
// window is shown, registers the global hot keys, builds every shared handle of `AppState`,
// sets the indexing-speed override and the resource governor, and starts the background
// tasks on the one task runtime. "Waits" are blocking calls on the calling thread; "starts"
// are tasks on the runtime, never waited for. It loads no model: that is the boot model
// loader's task.
//
// `Startup` owns what the step made for the life of the process; the application handle it
// hands out carries the mode switcher and the hot-key registrar. Its `shutdown` stops the
// runtime first (every task and wait wakes and ends), then the hot keys, the queued mode
// cascades and the tray's view; the caller then lets the shell and the database go.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_event_sink.h"
#include "app/hotkey_controller.h"
#include "app/idle_unloader.h"
#include "app/overlay_controller.h"
#include "app/startup_tasks.h"
#include "app/tray_controller.h"
#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "indexer/first_index_notice.h"
#include "indexer/heal_jobs.h"
#include "llm/llm_handle.h"
#include "platform/global_hotkeys.h"
#include "sched/hotkey_gate.h"
#include "sched/mode_switch.h"
#include "sched/performance_profile.h"
#include "sched/resource_governor.h"
#include "security/database_key.h"

namespace vantorel {

// The boot flags, from `has_launched_before` and `setup_completed` read at start.
struct BootFlags {
    bool first_launch = false;       // absent, or its read failed
    bool setup_incomplete = false;   // anything but exactly "1", absent, or its read failed
    bool setup_read_failed = false;  // the read of `setup_completed` failed

    // A failed read opens the gate and sends no notice, yet the main window is still shown.
    bool gate_open() const { return !(setup_incomplete && !setup_read_failed); }
    bool first_run_notice_due() const { return setup_incomplete && !setup_read_failed; }
    bool may_start_minimized() const { return !first_launch && !setup_incomplete; }
};
BootFlags read_boot_flags(const Database& db);

// Where the setup step's time on the calling thread went.
struct StartupTimings {
    std::chrono::nanoseconds total{};
    std::chrono::nanoseconds database_open{};  // the key and the database
    std::chrono::nanoseconds reads{};          // the folder list and the boot settings
    std::chrono::nanoseconds vector_loads{};   // both vector files
    // Building the handles, the windows, the hot keys and starting the tasks.
    std::chrono::nanoseconds rest() const { return total - database_open - reads - vector_loads; }
};

// What the tray icon's menu does; handed to the icon's builder.
struct TrayActions {
    std::function<void()> search;
    std::function<void()> quick_controls;
    std::function<void()> settings;
    std::function<void()> quit;
};

struct StartupDeps {
    // The page channel and the backend's listeners (the tray listens to three events).
    std::shared_ptr<AppEventSink> events;
    std::shared_ptr<WindowHost> windows;
    std::shared_ptr<TaskRuntime> runtime;
    HotkeyService* hotkeys = nullptr;
    // What commands re-register hot keys through (calls hopped to the UI thread); empty: the
    // commands call `hotkeys` on their own threads (fakes only).
    std::shared_ptr<HotkeyService> hotkey_registrar;
    // The local files the pages may load; the page server already serves through it.
    std::shared_ptr<AssetScope> asset_scope;
    HotkeyGate* gate = nullptr;  // empty: the state's
    // Every process argument, the program path included; "--minimized" is matched exactly.
    std::vector<std::string> args;

    std::function<Result<std::filesystem::path>()> data_dir;  // empty: app_data_base_dir
    // The key of the data folder's database; empty: that folder's key (keyring, key file).
    std::function<Result<DatabaseKey>(const std::filesystem::path& data_dir)> key;
    // Shown before the process ends because the database cannot be opened; empty: nothing.
    std::function<void(const std::string& message)> fatal_notice;
    // Builds the tray icon over the controller (attaching its view); a failure is a warning.
    // Empty: no tray icon.
    std::function<Status(TrayController& tray, TrayActions actions)> build_tray;
    // Where the tray's redraws run: the UI thread.
    TrayController::Poster post_to_ui;

    RecommendedProfile recommended_profile = hardware_recommended_profile;
    llm::LlmLoader llm_loader;  // empty: LlmEngine::load through the state's model source
    startup_tasks::ApplyLaunchAtStartup apply_launch_at_startup;  // empty: the autostart entry
    // Starts the resource governor; empty: one over the desktop's presence source feeding
    // the state's throttle.
    std::function<void(TaskRuntime&)> init_governor;
    std::shared_ptr<indexer::Notifier> notifier;  // the first-index notice; null: none
    IdleTimeout idle_timeout = idle_timeout_from_environment();
    std::chrono::nanoseconds boot_notice_delay = std::chrono::seconds(2);
    // Starts the boot model loader (models, file watcher, heal jobs) at its place in the task
    // order, given the heal jobs the setup step built and the profile the models were given.
    // Empty: no model is loaded at start (the headless tests and `vantorel-dev app boot`).
    std::function<void(const std::shared_ptr<AppState>&, const AppHandle&, indexer::HealJobs&,
                       const std::string& profile)>
        start_boot_model_loader;
    // Receives the setup step's own side effects in order ("start NAME", "gate open", ...);
    // the recording shell writes into the same log. Empty: nothing is noted.
    std::function<void(std::string)> note;
};

class Startup {
  public:
    ~Startup();
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    const std::shared_ptr<AppState>& state() const { return state_; }
    // The application handle with the overlay and the tray.
    const AppHandle& app() const { return app_; }
    HotkeyController& hotkeys() const { return *hotkeys_; }
    const BootFlags& flags() const { return flags_; }
    AppMode boot_mode() const { return boot_mode_; }
    // The profile the models were given, and the indexing-speed override set.
    const std::string& profile() const { return profile_; }
    IndexingSpeed speed_override() const { return speed_override_; }
    // The names of the started tasks, in the order they were started.
    const std::vector<std::string>& started() const { return started_; }
    const StartupTimings& timings() const { return timings_; }
    // Runs window actions one at a time in order (the tray menu, the hot keys).
    void run_in_order(std::function<void()> job) const;

    // Stops the runtime, then the hot keys, the queued mode cascades and the tray's view.
    // Idempotent.
    void shutdown();

  private:
    friend Result<std::unique_ptr<Startup>> run_setup(StartupDeps deps);
    friend class StartupStages;  // fills these members, one stage at a time
    Startup() = default;

    std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
    AppHandle app_;
    BootFlags flags_;
    AppMode boot_mode_ = AppMode::Active;
    std::string profile_;
    IndexingSpeed speed_override_ = IndexingSpeed::Auto;
    std::vector<std::string> started_;
    StartupTimings timings_;
    std::shared_ptr<indexer::HealJobs> heal_jobs_;
    std::shared_ptr<ModeSwitcher> modes_;
    std::unique_ptr<HotkeyController> hotkeys_;
    // The window actions' serial worker; jobs queued when it goes still run.
    std::unique_ptr<ThreadPool> actions_;
    bool shut_down_ = false;
};

// The first-index notice through the session's notification server, if there is one.
std::shared_ptr<indexer::Notifier> desktop_notices();

// Runs the setup step. Errors stop the start: the data folder cannot be created. A database
// that cannot be opened shows `fatal_notice`, then panics with "Failed to initialize
// database: ..." (exit code 101).
Result<std::unique_ptr<Startup>> run_setup(StartupDeps deps);

}  // namespace vantorel
