#include "app/startup.h"

#include <algorithm>
#include <utility>

#include "app/app_chat_worker.h"
#include "app/app_mode_targets.h"
#include "app/app_queue_worker.h"
#include "app/app_state_builder.h"
#include "app/diagnostics_tasks.h"
#include "app/window_actions.h"
#include "commands/model_constructors.h"
#include "commands/modes.h"
#include "commands/previews.h"
#include "core/debug_text.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/panic.h"
#include "core/settings_keys.h"
#include "discovery/file_watcher.h"
#include "indexer/queue_worker.h"
#include "platform/autostart.h"
#include "platform/notifier.h"
#include "platform/presence.h"
#include "sched/app_mode.h"
#include "sched/gpu_auto.h"
#include "sched/scheduled_start.h"
#include "scope/walk_scope.h"
#include "security/encryption_key.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStartupLogTarget = "app_lib";
using SteadyClock = std::chrono::steady_clock;

// A boot setting as the setup step reads it: the stored text, or nothing when it is absent
// or its read failed (the caller's default applies; no line is logged).
settings::Stored read_stored_setting(const Database& db, const char* key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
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
    // The cascades still queued run to their end while the windows exist; copies of the
    // application handle may hold the switcher a little longer, closed.
    if (modes_) modes_->close();
    modes_.reset();
    if (app_.tray) app_.tray->attach(nullptr);
}

// One run of the setup step on the calling thread: the stages in the order `run_setup` calls
// them, and what they share (the notes, the timed boot reads, the task starts, the window
// actions' queue). It lives for the step only; what it makes belongs to the `Startup`.
class StartupStages {
  public:
    StartupStages(StartupDeps& deps, Startup& s)
        : deps_(deps), s_(s), state_(s.state_), runtime_(*deps.runtime) {
        // First of all: the background summaries wait until start-up has settled.
        state_->summary_quiet->defer_startup(60);
        if (deps_.asset_scope) state_->asset_scope = deps_.asset_scope;
        // Every event of the handle passes the model-status board on its way to the pages.
        state_->model_status = std::make_shared<ModelStatusBoard>(deps_.events);
        s_.app_.events = state_->model_status;
        s_.app_.windows = deps_.windows;
        s_.app_.runtime = deps_.runtime;
        s_.actions_ = std::make_unique<ThreadPool>("shell-actions", 1);
    }

    // Early shell work, before the database. There is no application menu on this desktop
    // (the tray menu and the main window's accelerators stand in), and the Services provider
    // is the `--search TEXT` hand-off of a second launch, installed with the single-instance
    // rule. The overlay and the tray pop-up are created transparent by the shell.
    void prepare_overlay_and_tray();
    // The data folder (created private) and its encrypted database. A database that cannot be
    // opened shows the fatal notice and panics; a data folder that cannot be made is an error.
    Status open_database();
    // The whole-computer roots are logged once; the folder-id back-fill starts.
    void read_folders();
    // The boot flags, the hot-key gate, the main window shown or kept hidden, and on a first
    // launch the marker and the recommended profile.
    void apply_first_run_state();
    // Registers the search and mode hot keys over the mode switcher.
    void register_hotkeys();
    // Builds every shared handle of the state (the models, the vector stores, the queue).
    void build_shared_state();
    // The stored indexing-speed override, then the resource governor.
    void set_speed_and_governor();
    // The background tasks, in their order; none is waited for.
    void start_background_tasks();
    // The scripted performance audit of a `--perf-audit` launch, after everything else.
    void start_perf_audit_if_asked();

  private:
    // A boot read, its time added to the step's read total.
    template <class Read>
    auto timed_read(Read read) {
        const auto started = SteadyClock::now();
        auto value = read();
        s_.timings_.reads += SteadyClock::now() - started;
        return value;
    }
    settings::Stored timed_setting(const char* key) {
        return timed_read([&] { return read_stored_setting(*db_, key); });
    }
    void note(std::string entry) const {
        if (deps_.note) deps_.note(std::move(entry));
    }
    // Records a task started by its own component's spawner.
    void noted_start(std::string name) {
        note("start " + name);
        s_.started_.push_back(std::move(name));
    }
    void start(std::string name, std::function<void(std::stop_token)> body) {
        noted_start(name);
        runtime_.spawn(std::move(name), std::move(body));
    }
    std::function<void(std::function<void()>)> in_order() const {
        return [actions = s_.actions_.get()](std::function<void()> job) {
            actions->post(std::move(job));
        };
    }

    StartupDeps& deps_;
    Startup& s_;
    const std::shared_ptr<AppState>& state_;
    TaskRuntime& runtime_;
    // Set by open_database, for every later stage.
    fs::path data_dir_;
    std::optional<DatabaseKey> key_;
    std::optional<Database> db_;
    // A first launch's chosen profile, until its own task has stored it.
    std::optional<PerformanceProfile> chosen_;
};

void StartupStages::prepare_overlay_and_tray() {
    const std::shared_ptr<AppState>& state = state_;
    s_.app_.overlay = std::make_shared<OverlayController>(state, deps_.windows, deps_.events);
    s_.app_.overlay->pre_warm();
    s_.app_.tray = std::make_shared<TrayController>(
        [state] {
            TrayInputs in;
            in.mode = state->app_mode.load();
            in.indexing_paused = state->indexing_control.state->load() == kIndexingPaused;
            in.index_running = state->summary_activity->load();
            in.search_hotkey = search_hotkey_label(state->search_hotkeys);
            return in;
        },
        deps_.windows, deps_.post_to_ui);
    s_.app_.set_tray_theme = [tray = std::weak_ptr<TrayController>(s_.app_.tray)](uint8_t theme) {
        if (auto t = tray.lock()) {
            t->set_theme(theme);
            t->update();
        }
    };
    if (deps_.build_tray) {
        const auto overlay = s_.app_.overlay;
        const auto tray = s_.app_.tray;
        const auto windows = deps_.windows;
        const auto events = deps_.events;
        const auto queue = in_order();
        TrayActions actions;
        actions.search = [queue, overlay] { queue([overlay] { overlay->toggle(false); }); };
        actions.quick_controls = [queue, tray] { queue([tray] { (void)tray->show_popup({}); }); };
        actions.settings = [windows, events] {
            show_main_window(*windows);
            events->emit("navigate-to-settings", nullptr, std::string(kMainWindow));
        };
        actions.quit = [windows] { windows->request_exit(0); };
        if (Status st = deps_.build_tray(*s_.app_.tray, std::move(actions)); st) {
            note("tray icon");
        } else {
            VLOG_WARN(kStartupLogTarget, "[Vantorel] no tray icon: {}", st.error().message());
        }
    }
    // "hotkey-changed": the tooltip names the search hot key in effect.
    for (const char* e :
         {"app-mode", "indexing-progress", "background-summary-state", "hotkey-changed"})
        // Weak: the tray reads the shared state, whose queue holds these events.
        deps_.events->listen(e, [tray = std::weak_ptr<TrayController>(s_.app_.tray)](const Json&) {
            if (auto t = tray.lock()) t->update();
        });
}

Status StartupStages::open_database() {
    auto found = deps_.data_dir ? deps_.data_dir() : app_data_base_dir();
    if (!found) panic("Failed to get app data directory");
    data_dir_ = *found;
    VANTOREL_TRY(ensure_private_dir(data_dir_));
    const auto open_started = SteadyClock::now();
    auto key = deps_.key ? deps_.key(data_dir_) : current_encryption_key(data_dir_);
    Result<Database> opened =
        key ? Database::open(data_dir_ / kDatabaseFileName, *key) : Result<Database>(key.error());
    s_.timings_.database_open = SteadyClock::now() - open_started;
    if (!opened) {
        const std::string message = "Failed to initialize database: " + opened.error().message();
        if (deps_.fatal_notice) deps_.fatal_notice(message);
        panic(message);
    }
    key_ = *key;
    db_ = *opened;
    note("database");
    return {};
}

void StartupStages::read_folders() {
    std::vector<std::string> whole_pc_roots;
    if (auto folders = timed_read([&] { return db_->get_folders(); }); folders) {
        for (const FolderRecord& f : *folders)
            if (scope::walk_scope_from_stored(f.scope) == scope::WalkScope::WholePc)
                whole_pc_roots.push_back(f.path);
    }
    if (!whole_pc_roots.empty())
        VLOG_INFO(kStartupLogTarget, "[Vantorel] Whole-PC roots: {}", debug_list(whole_pc_roots));
    start("folder-id-backfill",
          [db = *db_](std::stop_token) { startup_tasks::backfill_folder_ids(db); });
}

void StartupStages::apply_first_run_state() {
    s_.flags_ = timed_read([&] { return read_boot_flags(*db_); });
    if (deps_.gate == nullptr) deps_.gate = state_->hotkey_gate.get();
    deps_.gate->set_setup_complete(s_.flags_.gate_open());
    note(s_.flags_.gate_open() ? "gate open" : "gate closed");
    if (s_.flags_.first_run_notice_due())
        VLOG_INFO(kStartupLogTarget,
                  "[hotkey-gate] first-run setup incomplete: search hotkey presses are counted but "
                  "will not open the overlay until the wizard finishes");
    const bool minimized =
        std::find(deps_.args.begin(), deps_.args.end(), "--minimized") != deps_.args.end();
    if (deps_.windows->exists(kMainWindow)) {
        if (minimized && s_.flags_.may_start_minimized()) {
            deps_.windows->hide(kMainWindow);
        } else {
            deps_.windows->show(kMainWindow);
            deps_.windows->focus(kMainWindow);
        }
    }
    if (!s_.flags_.first_launch) return;
    const Database db = *db_;
    start("launch-marker", [db](std::stop_token) { startup_tasks::mark_launched(db); });
    chosen_ = deps_.recommended_profile();
    const std::string recommended(performance_profile_name(*chosen_));
    start("first-profile", [db, recommended](std::stop_token) {
        startup_tasks::store_first_profile(db, recommended);
    });
    VLOG_INFO(kStartupLogTarget, "First launch: auto-selected Performance Profile = {}",
              recommended);
}

void StartupStages::register_hotkeys() {
    const std::string primary = settings::read_hotkey(timed_setting(settings::kHotkey));
    const std::string backup =
        settings::read_hotkey_secondary(timed_setting(settings::kHotkeySecondary), primary)
            .value_or("");
    const std::string toggle =
        settings::read_mode_toggle_hotkey(timed_setting(settings::kModeToggleHotkey));
    // Every mode switch goes through the switcher; its cascades run on its own worker, so a
    // slow unload never holds up the window actions.
    // The cascade's copy of the handle is taken before the switcher joins it, so the two never
    // hold each other.
    s_.modes_ = std::make_shared<ModeSwitcher>(state_->app_mode, schedule_store_of(*db_),
                                               app_mode_cascade(state_, s_.app_));
    s_.app_.modes = s_.modes_;
    s_.app_.hotkeys = deps_.hotkey_registrar
                          ? deps_.hotkey_registrar
                          : std::shared_ptr<HotkeyService>(deps_.hotkeys, [](HotkeyService*) {});
    HotkeyController::Deps hotkey_deps;
    hotkey_deps.state = state_;
    hotkey_deps.events = deps_.events;
    hotkey_deps.overlay = s_.app_.overlay;
    hotkey_deps.gate = deps_.gate;
    hotkey_deps.service = deps_.hotkeys;
    hotkey_deps.run_in_order = in_order();
    hotkey_deps.modes = s_.modes_;
    s_.hotkeys_ = std::make_unique<HotkeyController>(hotkey_deps);
    s_.hotkeys_->register_at_startup(primary, backup, toggle);
}

void StartupStages::build_shared_state() {
    AppStateInputs inputs(*db_, *key_, data_dir_, runtime_);
    inputs.events = deps_.events;
    inputs.state = state_;
    inputs.llm_loader = deps_.llm_loader;
    // A first launch stores the profile it chose in a task of its own: until that has run,
    // the models take the choice itself, so the first run uses the profile it chose.
    if (chosen_) {
        inputs.recommended_profile = [profile = *chosen_] { return profile; };
    } else {
        inputs.recommended_profile = deps_.recommended_profile;
    }
    BuiltAppState built = build_app_state(std::move(inputs));
    s_.heal_jobs_ = std::move(built.heal_jobs);
    s_.timings_.reads += built.reads;
    s_.timings_.vector_loads = built.vector_loads;
    s_.profile_ = state_->chat_llm->profile();
    s_.app_.models =
        std::make_shared<const ModelConstructors>(hub_model_constructors(state_->model_source));
    // The previews read the indexed files through the asset origin.
    refresh_asset_roots(*state_);
    start("data-folder-record", [db = *db_, data_dir = data_dir_](std::stop_token) {
        startup_tasks::record_data_dir(db, data_dir);
    });
    s_.boot_mode_ = state_->app_mode.load();
    VLOG_INFO(kStartupLogTarget, "[Vantorel] App mode at boot: {}", app_mode_title(s_.boot_mode_));
    note(std::string("app mode ") + std::string(app_mode_name(s_.boot_mode_)));
}

void StartupStages::set_speed_and_governor() {
    const auto stored = timed_setting(settings::kIndexingSpeed);
    const IndexingSpeed speed =
        stored ? indexing_speed::parse(*stored).value_or(IndexingSpeed::Auto) : IndexingSpeed::Auto;
    state_->throttle->set_speed(speed);
    s_.speed_override_ = speed;
    if (speed != IndexingSpeed::Auto)
        VLOG_INFO(kStartupLogTarget, "[governor] indexing speed override loaded: {}",
                  indexing_speed::name(speed));
    if (deps_.init_governor) {
        deps_.init_governor(runtime_);
    } else {
        (void)resource_governor::start_governor(runtime_, default_presence_source(),
                                                state_->throttle);
    }
    note("governor");
}

void StartupStages::start_background_tasks() {
    const Database db = *db_;
    const AppState& state = *state_;
    const AppHandle app = s_.app_;
    start("theme-reader", [db, app](std::stop_token) { startup_tasks::apply_theme(db, app); });
    app.tray->update();
    start("boot-notices", [app, mode = state.app_mode, due = s_.flags_.first_run_notice_due(),
                           delay = deps_.boot_notice_delay](std::stop_token stop) {
        startup_tasks::boot_notices(stop, app, mode, due, delay);
    });
    startup_tasks::ApplyLaunchAtStartup apply = deps_.apply_launch_at_startup;
    if (!apply) apply = [](bool on) { return apply_launch_at_startup(on); };
    start("launch-at-startup",
          [db, apply](std::stop_token) { startup_tasks::reconcile_launch_at_startup(db, apply); });
    noted_start("index-queue-worker");
    start_app_queue_worker(state, runtime_, deps_.events, deps_.notifier);
    VLOG_INFO(kStartupLogTarget, "[Vantorel] Index queue worker started");
    noted_start("chat-worker");
    if (Status st =
            start_app_chat_worker(state, app, deps_.notifier,
                                  [overlay = app.overlay] { return overlay && overlay->active(); });
        st) {
        VLOG_INFO(kStartupLogTarget, "[Vantorel] Chat job worker started");
    } else {
        VLOG_ERROR(kStartupLogTarget, "[Vantorel] Chat job worker not started: {}",
                   st.error().message());
    }
    start("interrupted-chat-jobs",
          [db](std::stop_token) { startup_tasks::mark_interrupted_chat_jobs(db); });
    start("resume-half-indexed", [db, queue = *state.index_queue, app](std::stop_token) {
        startup_tasks::resume_half_indexed(db, queue, app);
    });
    start("interrupted-summaries",
          [db, app](std::stop_token) { startup_tasks::reset_interrupted_summaries(db, app); });
    noted_start("scheduled-start");
    const auto schedule_rows = schedule_store_of(db);
    scheduled_start::spawn(runtime_, *state.index_queue, schedule_rows);
    VLOG_INFO(kStartupLogTarget, "[Vantorel] Initial-only scheduler started (Phase 5.9)");
    start("auto-report", [state = state_, app](std::stop_token stop) {
        diagnostics::run_auto_report_loop(auto_report_deps(state, app, stop));
    });
    noted_start("gpu-auto");
    gpu_auto::spawn(runtime_, schedule_rows, deps_.events,
                    [state = state_, app](std::string_view profile, std::string_view source) {
                        return apply_performance_profile(*state, app, profile, source);
                    });
    IdleUnloadTargets idle;
    idle.chat = unloadable_of(*state.chat_llm);
    idle.chat_held = [chat = *state.chat_llm] { return chat.is_held(); };
    idle.summary = unloadable_of(*state.summary_llm);
    idle.reranker = unloadable_of(*state.reranker);
    idle.slots = state.model_slots;
    idle.events = deps_.events;
    idle.index_run_active = state.summary_activity;
    noted_start("idle-unloader");
    spawn_idle_unloader(runtime_, std::move(idle), deps_.idle_timeout);
    if (deps_.start_boot_model_loader) {
        noted_start("boot-model-loader");
        deps_.start_boot_model_loader(state_, app, *s_.heal_jobs_, s_.profile_);
    }
}

void StartupStages::start_perf_audit_if_asked() {
    auto args = diagnostics::read_perf_audit_args(deps_.args);
    if (!args) return;
    noted_start("perf-audit");
    start_perf_audit(state_, s_.app_, std::move(*args));
}

Result<std::unique_ptr<Startup>> run_setup(StartupDeps deps) {
    const auto setup_started = SteadyClock::now();
    std::unique_ptr<Startup> up(new Startup());
    StartupStages stages(deps, *up);
    stages.prepare_overlay_and_tray();
    VANTOREL_TRY(stages.open_database());
    stages.read_folders();
    stages.apply_first_run_state();
    stages.register_hotkeys();
    stages.build_shared_state();
    stages.set_speed_and_governor();
    stages.start_background_tasks();
    VLOG_INFO(kStartupLogTarget, "Vantorel initialized successfully");
    stages.start_perf_audit_if_asked();
    up->timings_.total = SteadyClock::now() - setup_started;
    return up;
}

}  // namespace vantorel
