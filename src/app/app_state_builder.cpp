#include "app/app_state_builder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "app/app_chat_worker.h"
#include "app/app_mode_targets.h"
#include "app/app_queue_worker.h"
#include "core/logging.h"
#include "core/settings_keys.h"
#include "ml/vector_store.h"
#include "platform/global_hotkeys.h"
#include "sched/mode_switch.h"
#include "search/engine_warm_up.h"
#include "security/encryption_key.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppStateBuilderLogTarget = "app_lib";
using SteadyClock = std::chrono::steady_clock;

// Makes each missing folder down to `dir` mode 0700; what exists is left as it is.
Status make_private_folders(const fs::path& dir) {
    std::error_code ec;
    fs::path p = fs::absolute(dir, ec);
    if (ec) return make_error("cannot create folder {}: {}", dir.string(), ec.message());
    std::vector<fs::path> missing;
    while (fs::symlink_status(p, ec).type() == fs::file_type::not_found) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return make_error("cannot create folder {}: {}", it->string(), std::strerror(errno));
    }
    return {};
}

// The start-up's lines about each vector file: a store read from its file with its size, or
// why the file was set aside for an empty store. A missing file is no news.
enum class StoreKind { Text, Image };
ml::VectorStore open_store(const fs::path& path, const DatabaseKey& key, StoreKind kind) {
    const bool text = kind == StoreKind::Text;
    ml::OpenedVectorStore opened = ml::open_vector_store_reporting(
        path, text ? ml::kTextVectorDimension : ml::kImageVectorDimension, key);
    const size_t n = opened.store.entries.size();
    if (opened.failure && text) {
        VLOG_WARN(kAppStateBuilderLogTarget, "Failed to load vector store, creating new: {}",
                  *opened.failure);
    } else if (opened.failure) {
        VLOG_WARN(kAppStateBuilderLogTarget, "Failed to load CLIP vector store, creating new: {}",
                  *opened.failure);
    } else if (opened.from_file && text) {
        VLOG_INFO(kAppStateBuilderLogTarget, "Loaded existing vector store: {} vectors", n);
    } else if (opened.from_file) {
        VLOG_INFO(kAppStateBuilderLogTarget, "Loaded CLIP vector store: {} vectors", n);
    }
    return std::move(opened.store);
}

}  // namespace

Result<Database> open_data_folder_database(const fs::path& data_dir, MissingDataFolder missing) {
    if (missing == MissingDataFolder::Create) VANTOREL_TRY(make_private_folders(data_dir));
    std::error_code ec;
    if (!fs::is_directory(data_dir, ec)) return make_error("{} is not a folder", data_dir.string());
    auto db = Database::open(data_dir / kDatabaseFileName);
    if (!db)
        return std::move(db).error().context("cannot open the database in " + data_dir.string());
    return db;
}

BuiltAppState build_app_state(AppStateInputs in) {
    std::shared_ptr<AppState> state = std::move(in.state);
    state->db = in.db;
    state->app_data_dir = in.data_dir;
    if (in.recommended_profile) state->recommended_profile = in.recommended_profile;
    state->database_key = in.key;
    if (!state->file_actions) state->file_actions = make_desktop_file_actions();
    // Model downloads report their progress through the application's events.
    state->model_source.sink = in.events;

    const fs::path text_path = in.data_dir / ml::kTextVectorFile;
    const fs::path image_path = in.data_dir / ml::kImageVectorFile;
    BuiltAppState built;
    const auto loads_started = SteadyClock::now();
    state->vector_store.emplace(open_store(text_path, in.key, StoreKind::Text), text_path);
    state->clip_vector_store.emplace(open_store(image_path, in.key, StoreKind::Image), image_path);
    built.vector_loads = SteadyClock::now() - loads_started;

    search::SearchEngine engine(in.db, *state->vector_store);
    engine.set_clip_store(*state->clip_vector_store);
    if (in.search_diagnostics) engine.set_diagnostic_sink(std::move(in.search_diagnostics));
    state->search_engine.emplace(std::move(engine));

    // The pipeline, its jobs and (through the state) the queue worker share the activity, the
    // write locks and the throttle of this index.
    const auto write_locks = std::make_shared<indexer::PathWriteLocks>();
    const auto throttle = state->throttle;

    // The jobs a finished run starts; after a pass that re-indexed files they refresh the
    // search caches.
    indexer::HealHost heal_host = std::move(in.heal_host);
    heal_host.key = in.key;
    heal_host.activity = state->indexer_activity;
    heal_host.control = state->indexing_control;
    heal_host.reindex.write_locks = write_locks;
    if (!heal_host.yield_factor)
        heal_host.yield_factor = [throttle] { return throttle->knobs().yield; };
    heal_host.refresh_search_cache = [engine = *state->search_engine] {
        search::warm_search_caches(engine);
    };
    auto jobs = std::make_shared<indexer::HealJobs>(*in.runtime, std::move(heal_host));
    indexer::PipelineHost pipeline_host = std::move(in.pipeline_host);
    pipeline_host.jobs = jobs;
    pipeline_host.activity = state->indexer_activity;
    pipeline_host.write_locks = write_locks;
    pipeline_host.throttle = throttle;
    state->pipeline = std::make_shared<indexer::IndexingPipeline>(
        in.db, state->model_slots, *state->vector_store, *state->clip_vector_store, in.key,
        *in.runtime, std::move(pipeline_host));

    // Each boot setting is one short read; a failed read counts as absent.
    auto timed = [&built](auto read) {
        const auto started = SteadyClock::now();
        auto value = read();
        built.reads += SteadyClock::now() - started;
        return value;
    };
    auto setting = [&in, &timed](const char* key) -> settings::Stored {
        return timed([&] {
            auto v = in.db.get_setting(key);
            return v.ok() ? *v : std::nullopt;
        });
    };
    const bool force_cpu = !settings::read_gpu_enabled(setting(settings::kGpuEnabled));
    const std::string profile(performance_profile_name(
        timed([&] { return effective_profile(in.db, in.recommended_profile); })));
    const fs::path models = in.data_dir / "models";
    const llm::LlmLoader llm_loader =
        in.llm_loader ? in.llm_loader : llm::default_llm_loader(state->model_source);
    state->chat_llm.emplace(models, force_cpu, profile, llm_loader);
    state->summary_llm.emplace(models, force_cpu, llm::summary_profile_for(profile), llm_loader);
    state->reranker.emplace(models, force_cpu, profile,
                            ml::default_reranker_loader(state->model_source));
    state->overlay_monitor.set(setting("overlay_monitor").value_or(""));
    state->index_queue.emplace(in.events);
    state->reset_summary_counts = [summaries = state->summary_state](const AppHandle& app) {
        chat::reset_counts_with_emit(app.events, summaries);
    };
    state->app_mode.exchange(timed([&] { return app_mode::load_persisted(in.db); }));
    state->heal_jobs = jobs;
    built.state = state;
    built.heal_jobs = jobs;
    return built;
}

Result<std::unique_ptr<HeadlessApp>> HeadlessApp::open(const fs::path& data_dir,
                                                       HeadlessOptions options) {
    VANTOREL_ASSIGN_OR_RETURN(Database db, open_data_folder_database(data_dir, options.missing));
    VANTOREL_ASSIGN_OR_RETURN(DatabaseKey key, current_encryption_key(data_dir));
    std::unique_ptr<HeadlessApp> app(new HeadlessApp());
    app->key_ = key;
    app->events_ = std::make_shared<AppEventSink>(options.events);
    app->app_.events = app->events_;
    app->app_.runtime = std::make_shared<TaskRuntime>(options.runtime);
    AppStateInputs inputs(db, key, data_dir, *app->app_.runtime);
    inputs.events = app->events_;
    inputs.pipeline_host = std::move(options.pipeline_host);
    inputs.heal_host.log = std::move(options.heal_log);
    inputs.search_diagnostics = std::move(options.search_diagnostics);
    inputs.recommended_profile = std::move(options.recommended_profile);
    inputs.llm_loader = std::move(options.llm_loader);
    BuiltAppState built = build_app_state(std::move(inputs));
    app->state_ = std::move(built.state);
    app->heal_jobs_ = std::move(built.heal_jobs);
    app->state_->model_status = std::make_shared<ModelStatusBoard>(app->events_);
    app->app_.events = app->state_->model_status;
    app->app_.models = std::make_shared<const ModelConstructors>(with_defaults(
        std::move(options.models), hub_model_constructors(app->state_->model_source)));
    // Mode switches go through one switcher, as in the application; no key is grabbed.
    app->app_.modes = std::make_shared<ModeSwitcher>(app->state_->app_mode, schedule_store_of(db),
                                                     app_mode_cascade(app->state_, app->app_));
    app->app_.hotkeys =
        options.hotkeys ? std::move(options.hotkeys) : std::make_shared<AcceptingHotkeys>();
    app->app_.set_tray_theme = std::move(options.set_tray_theme);
    // Chat jobs are answered as in the application (no windows: the overlay is never shown).
    VANTOREL_TRY(start_app_chat_worker(*app->state_, app->app_, std::move(options.notifier), {}));
    return app;
}

void HeadlessApp::start_queue_worker(const std::function<void(indexer::IndexQueueDeps&)>& adjust,
                                     std::shared_ptr<indexer::Notifier> notifier) {
    if (worker_started_.exchange(true)) return;
    start_app_queue_worker(*state_, *app_.runtime, events_, std::move(notifier), adjust);
}

HeadlessApp::~HeadlessApp() {
    if (app_.runtime) app_.runtime->shutdown();
    // The watcher's loop uses the pipeline and the runtime: it ends before either goes.
    if (state_) state_->file_watcher.take().reset();
    // The cascades still queued run before the state goes.
    if (app_.modes) app_.modes->close();
    heal_jobs_.reset();
    state_.reset();
}

}  // namespace vantorel
