#include "app/startup.h"

#include <algorithm>
#include <utility>

#include "app/app_mode_targets.h"
#include "app/app_queue_worker.h"
#include "app/app_state_builder.h"
#include "app/profile_setter.h"
#include "app/window_actions.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/panic.h"
#include "db/settings_keys.h"
#include "discovery/file_watcher.h"
#include "indexer/queue_worker.h"
#include "ml/model_download.h"
#include "platform/autostart.h"
#include "platform/notifier.h"
#include "platform/presence.h"
#include "sched/app_mode.h"
#include "sched/gpu_auto.h"
#include "sched/scheduled_start.h"
#include "security/encryption_key.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib";
using SteadyClock = std::chrono::steady_clock;

// A boot setting as the setup step reads it: the stored text, or nothing when it is absent
// or its read failed (the caller's default applies; no line is logged).
settings::Stored read_setting(const Database& db, const char* key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += "\"" + log_escape(items[i]) + "\"";
    }
    return out + "]";
}

// Desktop notifications through the session's notification server.
class DesktopNotices final : public indexer::Notifier {
  public:
    Status notify(const std::string& title, const std::string& body) override {
        return notifier_.notify(title, body);
    }

  private:
    DesktopNotifier notifier_{"Vantorel"};
};

}  // namespace

std::shared_ptr<indexer::Notifier> desktop_notices() {
    return std::make_shared<DesktopNotices>();
}

BootFlags read_boot_flags(const Database& db) {
    BootFlags flags;
    auto launched = db.get_setting(settings::kHasLaunchedBefore);
    flags.first_launch = !launched.ok() || !launched->has_value();
    auto setup = db.get_setting(settings::kSetupCompleted);
    flags.setup_read_failed = !setup.ok();
    flags.setup_incomplete = flags.setup_read_failed || !settings::read_setup_completed(*setup);
    return flags;
}

Startup::~Startup() {
    shutdown();
}

void Startup::run_in_order(std::function<void()> job) const {
    actions_->post(std::move(job));
}

void Startup::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // Every task and every wait ends first; nothing emits into the windows after this.
    if (app_.runtime) app_.runtime->shutdown();
    // The watcher's loop uses the pipeline and the runtime's pools: it ends before them.
    state_->file_watcher.take().reset();
    hotkeys_.reset();
    // The cascades still queued run to their end while the windows exist.
    modes_.reset();
    if (app_.tray) app_.tray->attach(nullptr);
}

Result<std::unique_ptr<Startup>> run_setup(StartupDeps deps) {
    const auto setup_started = SteadyClock::now();
    std::unique_ptr<Startup> up(new Startup());
    Startup& s = *up;
    if (deps.asset_scope) s.state_->asset_scope = deps.asset_scope;
    // Time spent waiting on the boot reads, summed over the step.
    auto timed_read = [&s](auto read) {
        const auto started = SteadyClock::now();
        auto value = read();
        s.timings_.reads += SteadyClock::now() - started;
        return value;
    };
    auto note = [&deps](std::string entry) {
        if (deps.note) deps.note(std::move(entry));
    };
    s.app_.events = deps.events;
    s.app_.windows = deps.windows;
    s.app_.runtime = deps.runtime;
    s.actions_ = std::make_unique<ThreadPool>("shell-actions", 1);
    const std::shared_ptr<AppState>& state = s.state_;
    TaskRuntime& runtime = *deps.runtime;
    auto start = [&](std::string name, std::function<void(std::stop_token)> body) {
        note("start " + name);
        s.started_.push_back(name);
        runtime.spawn(std::move(name), std::move(body));
    };
    auto in_order = [actions = s.actions_.get()](std::function<void()> job) {
        actions->post(std::move(job));
    };

    // ---- Early shell work, before the database --------------------------------------------
    // Model downloads report their progress through the application's events.
    ml::model_download::set_app(deps.events);
    // There is no application menu on this desktop (the tray menu and the main window's
    // accelerators stand in), and the Services provider is the `--search TEXT` hand-off of a
    // second launch, installed with the single-instance rule. The overlay and the tray
    // pop-up are created transparent by the shell.
    s.app_.overlay =
        std::make_shared<OverlayController>(state, deps.windows, deps.events, deps.schedule_on_ui);
    s.app_.overlay->pre_warm();
    s.app_.tray = std::make_shared<TrayController>(
        [state] {
            TrayInputs in;
            in.mode = state->app_mode.load();
            in.indexing_paused = state->indexing_control.state->load() == kIndexingPaused;
            in.index_running = state->summary_activity->load();
            in.search_hotkey = search_hotkey_label(state->search_hotkeys);
            return in;
        },
        deps.windows, deps.post_to_ui);
    if (deps.build_tray) {
        const auto overlay = s.app_.overlay;
        const auto tray = s.app_.tray;
        const auto windows = deps.windows;
        const auto events = deps.events;
        TrayActions actions;
        actions.search = [in_order, overlay] { in_order([overlay] { overlay->toggle(false); }); };
        actions.quick_controls = [in_order, tray] {
            in_order([tray] { (void)tray->show_popup({}); });
        };
        actions.settings = [windows, events] {
            show_main_window(*windows);
            events->emit("navigate-to-settings", nullptr, std::string(kMainWindow));
        };
        actions.quit = [windows] { windows->request_exit(0); };
        if (Status st = deps.build_tray(*s.app_.tray, std::move(actions)); st) {
            note("tray icon");
        } else {
            VLOG_WARN(kTarget, "[Vantorel] no tray icon: {}", st.error().message());
        }
    }
    // "hotkey-changed": the tooltip names the search hot key in effect.
    for (const char* e :
         {"app-mode", "indexing-progress", "background-summary-state", "hotkey-changed"})
        // Weak: the tray reads the shared state, whose queue holds these events.
        deps.events->listen(e, [tray = std::weak_ptr<TrayController>(s.app_.tray)](const Json&) {
            if (auto t = tray.lock()) t->update();
        });

    // ---- Data folder and database ---------------------------------------------------------
    auto found = deps.data_dir ? deps.data_dir() : app_data_base_dir();
    if (!found) panic("Failed to get app data directory");
    const fs::path data_dir = *found;
    VANTOREL_TRY(ensure_private_dir(data_dir));
    const auto open_started = SteadyClock::now();
    auto key = deps.key ? deps.key(data_dir) : current_encryption_key(data_dir);
    Result<Database> opened =
        key ? Database::open(data_dir / kDatabaseFileName, *key) : Result<Database>(key.error());
    s.timings_.database_open = SteadyClock::now() - open_started;
    if (!opened) {
        const std::string message = "Failed to initialize database: " + opened.error().message();
        if (deps.fatal_notice) deps.fatal_notice(message);
        panic(message);
    }
    const Database db = *opened;
    note("database");

    // ---- Folders ----------------------------------------------------------------------------
    std::vector<std::string> whole_pc_roots;
    if (auto folders = timed_read([&] { return db.get_folders(); }); folders) {
        for (const FolderRecord& f : *folders)
            if (f.scope == "whole_pc") whole_pc_roots.push_back(f.path);
    }
    if (!whole_pc_roots.empty())
        VLOG_INFO(kTarget, "[Vantorel] Whole-PC roots: {}", debug_list(whole_pc_roots));
    discovery::set_whole_pc_roots(whole_pc_roots);
    start("folder-id-backfill", [db](std::stop_token) { startup_tasks::backfill_folder_ids(db); });

    // ---- First-run state and the main window ------------------------------------------------
    s.flags_ = timed_read([&] { return read_boot_flags(db); });
    deps.gate->set_setup_complete(s.flags_.gate_open());
    note(s.flags_.gate_open() ? "gate open" : "gate closed");
    if (s.flags_.first_run_notice_due())
        VLOG_INFO(kTarget,
                  "[hotkey-gate] first-run setup incomplete: search hotkey presses are counted but "
                  "will not open the overlay until the wizard finishes");
    const bool minimized =
        std::find(deps.args.begin(), deps.args.end(), "--minimized") != deps.args.end();
    if (deps.windows->exists(kMainWindow)) {
        if (minimized && s.flags_.may_start_minimized()) {
            deps.windows->hide(kMainWindow);
        } else {
            deps.windows->show(kMainWindow);
            deps.windows->focus(kMainWindow);
        }
    }
    std::optional<PerformanceProfile> chosen;
    if (s.flags_.first_launch) {
        start("launch-marker", [db](std::stop_token) { startup_tasks::mark_launched(db); });
        chosen = deps.recommended_profile();
        const std::string recommended(performance_profile_name(*chosen));
        start("first-profile", [db, recommended](std::stop_token) {
            startup_tasks::store_first_profile(db, recommended);
        });
        VLOG_INFO(kTarget, "First launch: auto-selected Performance Profile = {}", recommended);
    }

    // ---- Hot keys ---------------------------------------------------------------------------
    {
        auto read = [&](const char* key) {
            return timed_read([&] { return read_setting(db, key); });
        };
        const std::string primary = settings::read_hotkey(read(settings::kHotkey));
        const std::string backup =
            settings::read_hotkey_secondary(read(settings::kHotkeySecondary), primary).value_or("");
        const std::string toggle =
            settings::read_mode_toggle_hotkey(read(settings::kModeToggleHotkey));
        // Every mode switch goes through the switcher; its cascades run on its own worker, so a
        // slow unload never holds up the window actions.
        s.modes_ =
            std::make_shared<ModeSwitcher>(state->app_mode, db, app_mode_cascade(state, s.app_));
        HotkeyController::Deps hotkey_deps;
        hotkey_deps.state = state;
        hotkey_deps.events = deps.events;
        hotkey_deps.overlay = s.app_.overlay;
        hotkey_deps.gate = deps.gate;
        hotkey_deps.service = deps.hotkeys;
        hotkey_deps.run_in_order = in_order;
        hotkey_deps.modes = s.modes_;
        s.hotkeys_ = std::make_unique<HotkeyController>(hotkey_deps);
        s.hotkeys_->register_at_startup(primary, backup, toggle);
    }

    // ---- Shared state -----------------------------------------------------------------------
    {
        AppStateInputs inputs(db, *key, data_dir, runtime);
        inputs.events = deps.events;
        inputs.state = state;
        inputs.llm_loader = deps.llm_loader;
        // A first launch stores the profile it chose in a task of its own: until that has
        // run, the models take the choice itself, so the first run uses the profile it chose.
        if (chosen) {
            inputs.recommended_profile = [profile = *chosen] { return profile; };
        } else {
            inputs.recommended_profile = deps.recommended_profile;
        }
        BuiltAppState built = build_app_state(std::move(inputs));
        s.heal_jobs_ = std::move(built.heal_jobs);
        s.timings_.reads += built.reads;
        s.timings_.vector_loads = built.vector_loads;
    }
    s.profile_ = state->chat_llm->profile();
    start("data-folder-record",
          [db, data_dir](std::stop_token) { startup_tasks::record_data_dir(db, data_dir); });
    s.boot_mode_ = state->app_mode.load();
    VLOG_INFO(kTarget, "[Vantorel] App mode at boot: {}", app_mode_title(s.boot_mode_));
    note(std::string("app mode ") + std::string(app_mode_name(s.boot_mode_)));

    // ---- Speed override and governor -------------------------------------------------------
    {
        const auto stored = timed_read([&] { return read_setting(db, settings::kIndexingSpeed); });
        const IndexingSpeed speed =
            stored ? indexing_speed::parse(*stored).value_or(IndexingSpeed::Auto)
                   : IndexingSpeed::Auto;
        resource_governor::set_speed_override(speed);
        s.speed_override_ = speed;
        if (speed != IndexingSpeed::Auto)
            VLOG_INFO(kTarget, "[governor] indexing speed override loaded: {}",
                      indexing_speed::name(speed));
    }
    if (deps.init_governor) {
        deps.init_governor(runtime);
    } else {
        resource_governor::init_global(runtime, default_presence_source());
    }
    note("governor");

    // ---- Background tasks, in order ---------------------------------------------------------
    const AppHandle app = s.app_;
    start("theme-reader", [db, app](std::stop_token) { startup_tasks::apply_theme(db, app); });
    app.tray->update();
    start("boot-notices", [app, mode = s.boot_mode_, due = s.flags_.first_run_notice_due(),
                           delay = deps.boot_notice_delay](std::stop_token stop) {
        startup_tasks::boot_notices(stop, app, mode, due, delay);
    });
    {
        startup_tasks::ApplyLaunchAtStartup apply = deps.apply_launch_at_startup;
        if (!apply) apply = [](bool on) { return apply_launch_at_startup(on); };
        start("launch-at-startup", [db, apply](std::stop_token) {
            startup_tasks::reconcile_launch_at_startup(db, apply);
        });
    }
    {
        indexer::IndexQueueDeps worker = app_queue_worker_deps(*state);
        worker.notifier = deps.notifier;
        note("start index-queue-worker");
        s.started_.push_back("index-queue-worker");
        indexer::spawn_worker(
            runtime, *state->index_queue, deps.events,
            [events = deps.events](std::string event, std::function<void(const Json&)> fn) {
                events->listen(std::move(event), std::move(fn));
            },
            std::move(worker));
        VLOG_INFO(kTarget, "[Vantorel] Index queue worker started");
    }
    start("interrupted-chat-jobs",
          [db](std::stop_token) { startup_tasks::mark_interrupted_chat_jobs(db); });
    start("resume-half-indexed", [db, queue = *state->index_queue, app](std::stop_token) {
        startup_tasks::resume_half_indexed(db, queue, app);
    });
    start("interrupted-summaries",
          [db, app](std::stop_token) { startup_tasks::reset_interrupted_summaries(db, app); });
    note("start scheduled-start");
    s.started_.push_back("scheduled-start");
    scheduled_start::spawn(runtime, *state->index_queue, db);
    VLOG_INFO(kTarget, "[Vantorel] Initial-only scheduler started (Phase 5.9)");
    note("start gpu-auto");
    s.started_.push_back("gpu-auto");
    gpu_auto::spawn(
        runtime, db, deps.events,
        make_profile_setter(db, *state->reranker, *state->chat_llm, *state->summary_llm));
    {
        IdleUnloadTargets idle;
        idle.chat = unloadable_of(*state->chat_llm);
        idle.chat_held = [chat = *state->chat_llm] { return chat.is_held(); };
        idle.summary = unloadable_of(*state->summary_llm);
        idle.reranker = unloadable_of(*state->reranker);
        idle.slots = state->model_slots;
        idle.events = deps.events;
        idle.index_run_active = state->summary_activity;
        note("start idle-unloader");
        s.started_.push_back("idle-unloader");
        spawn_idle_unloader(runtime, std::move(idle), deps.idle_timeout);
    }
    if (deps.start_boot_model_loader) {
        note("start boot-model-loader");
        s.started_.push_back("boot-model-loader");
        deps.start_boot_model_loader(state, app, *s.heal_jobs_, s.profile_);
    }

    VLOG_INFO(kTarget, "Vantorel initialized successfully");
    s.timings_.total = SteadyClock::now() - setup_started;
    return up;
}

}  // namespace vantorel
