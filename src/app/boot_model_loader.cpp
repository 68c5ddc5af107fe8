/*
 * Brings up the folder watcher and the AI models after start-up, in a fixed order on one task. It
 * waits for Gaming mode to end, starts the watcher and the jobs that need no model, then loads the
 * text embedder, CLIP and the captioner in turn. Constructors run on the blocking pool and hand
 * their outcome back through `PendingLoad`, while the loader waits in a way a stop can interrupt.
 * The text embedder is retried until it loads, and the later models wait for it; those get one
 * attempt each. A model goes into the shared slots before the jobs that use it are started.
 */
#include "app/boot_model_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "commands/app_discovery.h"
#include "commands/summaries.h"
#include "core/logging.h"
#include "core/panic.h"
#include "core/system_info.h"
#include "core/utf8.h"
#include "indexer/image_enrichment.h"
#include "indexer/text_vector_identity.h"
#include "ml/compute_device.h"
#include "search/engine_warm_up.h"

namespace vantorel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBootModelLoaderLogTarget = "app_lib";

// The waits on the real clock. `BootRun` goes through `BootWaits` for its delays, so another
// implementation can shorten them.
class RealBootWaits final : public BootWaits {
  public:
    bool sleep(std::stop_token stop, std::chrono::nanoseconds d) override {
        return sleep_for(std::move(stop), d);
    }
    // The loader takes true as "the load has ended" and false as "time ran out or a stop came",
    // and asks the stop token which of the two it was.
    bool wait_done(std::stop_token stop, std::chrono::nanoseconds d, LoadDone& done) override {
        return done.wait_for(std::move(stop), d);
    }
};

// One constructor call on the blocking pool: its result, or the text of the exception that
// ended it. Shared between the pool's job and the loader, which may stop waiting and leave.
template <typename T>
struct PendingLoad {
    // Set after the outcome is stored, so whoever sees it set finds either `result` or `panic`
    // filled.
    LoadDone done;
    std::mutex mutex;
    // Once the load has ended, exactly one of this and `panic` has a value; before that both are
    // empty.
    std::optional<Result<T>> result;   // guarded by mutex
    std::optional<std::string> panic;  // guarded by mutex
};

// Posts the constructor to the pool and returns at once. The job holds its own share of the
// pending load and its own copies of the constructor, path and stop token, so it can finish after
// the loader has left. The token is passed on so that the constructor can give up by itself.
template <typename T>
std::shared_ptr<PendingLoad<T>> start_load(ThreadPool& pool, const ModelConstructor<T>& ctor,
                                           const fs::path& models, bool force_cpu,
                                           std::stop_token stop) {
    auto pending = std::make_shared<PendingLoad<T>>();
    pool.post([pending, ctor, models, force_cpu, stop] {
        std::optional<Result<T>> result;
        std::optional<std::string> panic;
        try {
            if (!ctor) throw std::runtime_error("no model constructor");
            result.emplace(ctor(models, force_cpu, stop));
        } catch (...) {
            // The exception is kept as text instead of leaving the job: `done` must be set below
            // whatever happens, or the loader would go on waiting for a load that has ended.
            panic = panic_message(std::current_exception());
        }
        {
            // The constructor has already run by now, so the mutex is held just for two moves and
            // not for the length of a load.
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            pending->panic = std::move(panic);
        }
        pending->done.set();
    });
    return pending;
}

// Waits for a load with no time limit; none when a stop came first.
template <typename T>
bool wait_whole(BootWaits& waits, std::stop_token stop, PendingLoad<T>& pending) {
    // The 24 hours are no limit: when they run out without a stop, the loop simply waits again.
    while (!waits.wait_done(stop, std::chrono::hours(24), pending.done))
        if (stop.stop_requested()) return false;
    return true;
}

// A failed event is dropped: the front end asks for the state again when it loads.
void emit_quietly(EventSink& events, const char* event, const char* payload) {
    try {
        events.emit(event, Json(payload));
    } catch (...) {
    }
}

// A failed read counts as "not set", so the callers fall back on their defaults: GPU allowed, no
// custom model folder, watcher enabled.
std::optional<std::string> read_setting(const Database& db, std::string_view key) {
    auto value = db.get_setting(key);
    if (!value.ok()) return std::nullopt;
    return *value;
}

// The `models` folder, private to the user; an error leaves the loads to fail on it instead.
void create_models_folder(const fs::path& models) {
    std::error_code ec;
    if (models.has_parent_path()) fs::create_directories(models.parent_path(), ec);
    // An existing folder makes `mkdir` fail too, so its permissions are left as they are; the mode
    // is set only on a folder made here.
    if (::mkdir(models.c_str(), 0700) != 0) return;
    // mkdir's mode passes the umask; the folder must not be readable by others whatever it is.
    ::chmod(models.c_str(), 0700);
}

// One pass of the loader, meant for a single `run`. It borrows the deps, which must stay alive
// until `run` returns, and uses `waits`, `events`, `jobs` and `blocking` without a null check, so
// these must be set.
class BootRun {
  public:
    BootRun(const BootLoaderDeps& deps, std::stop_token stop)
        : d_(deps), stop_(std::move(stop)), waits_(*deps.waits), slots_(deps.slots) {}

    void run() {
        if (!wait_out_gaming()) return;
        // This pause comes even when the mode was not Gaming. A stop during it ends the run before
        // the watcher or a load has started.
        if (!waits_.sleep(stop_, kBootModePoll)) return;
        // Keyword-first indexing needs no model, and the text embedder may wait for a download
        // without end (offline): the watcher and the sweep start before any load.
        start_watcher_and_follow_ups();
        // Sent whether or not the model files are already on disk, as the loader does not check
        // for them.
        emit_quietly(*d_.events, "model-status", "downloading");
        create_models_folder(d_.models_dir);
        // Only the exact text "false" forces the CPU. The setting is read once, so a change made
        // while the models load does not affect this run.
        force_cpu_ = read_setting(d_.db, "gpu_enabled") == std::optional<std::string>("false");
        // The user's model folder, when one is chosen, is what the text embedder is built from.
        if (auto custom = read_setting(d_.db, "custom_model_path"); custom && !custom->empty())
            custom_folder_ = fs::path(*custom);
        auto embedder = load_text_embedder();
        // None comes back only after a stop, since a failed load is tried again without end. CLIP
        // and the captioner therefore never start before the text embedder is installed.
        if (!embedder) return;
        install_text_embedder(*embedder);
        // False here means a stop. A failed CLIP load returns true, so the captioner still gets
        // its turn.
        if (!load_clip()) return;
        if (!load_captioner()) return;
        start_clip_heal_when_asked();
    }

  private:
    bool wait_out_gaming() {
        if (d_.mode.load() != AppMode::Gaming) return true;
        VLOG_INFO(kBootModelLoaderLogTarget,
                  "[Vantorel] Booting in Gaming mode — deferring AI model + watcher init "
                  "(Phase 5.10)");
        // The mode is polled, so a switch out of Gaming and back between two polls goes unnoticed
        // and the wait goes on.
        AppMode mode = AppMode::Gaming;
        while (mode == AppMode::Gaming) {
            if (!waits_.sleep(stop_, kBootModePoll)) return false;
            mode = d_.mode.load();
        }
        VLOG_INFO(kBootModelLoaderLogTarget,
                  "[Vantorel] Mode left Gaming ({}) — proceeding with model init",
                  app_mode_title(mode));
        return true;
    }

    // Attempts until one succeeds. A stalled attempt is reported like a failed one, but no
    // second constructor starts while it runs (it would only queue on the load lane and hold
    // another blocking thread): the loader waits for the same attempt, takes its model when it
    // succeeds late, and backs off only after it fails.
    std::optional<LoadedEmbedder> load_text_embedder() {
        std::shared_ptr<PendingLoad<LoadedEmbedder>> pending;
        // The counter stays at its maximum instead of wrapping to 0, which would bring back the
        // short delays and the "downloading" status.
        for (uint32_t attempt = 1;; attempt = attempt == UINT32_MAX ? attempt : attempt + 1) {
            // Skipped after a stall, when `pending` still holds the running attempt. A custom
            // folder changes both the constructor and the path it is given.
            if (!pending)
                pending = custom_folder_ ? start_load(*d_.blocking, d_.constructors.custom_embedder,
                                                      *custom_folder_, force_cpu_, stop_)
                                         : start_load(*d_.blocking, d_.constructors.embedder,
                                                      d_.models_dir, force_cpu_, stop_);
            const auto delay = embedder_retry_delay(attempt);
            if (!waits_.wait_done(stop_, kEmbedderStallLimit, pending->done)) {
                if (stop_.stop_requested()) return std::nullopt;
                VLOG_WARN(kBootModelLoaderLogTarget,
                          "[Vantorel] Embedder load attempt {} failed ({}); retrying in {}s",
                          attempt,
                          fmt::format("model download stalled (no completion in {}s) — retrying",
                                      kEmbedderStallLimit.count()),
                          delay.count());
                // Tells the front end about a stall just as about a failure, by attempt number
                // alone.
                emit_quietly(*d_.events, "model-status", embedder_failure_status(attempt));
                // The same attempt may still end meanwhile; its result is taken at once.
                waits_.wait_done(stop_, delay, pending->done);
                if (stop_.stop_requested()) return std::nullopt;
                // `pending` is kept, so the next round waits on the same load. The attempt number
                // rises all the same: three stalled rounds report "downloading", and the fourth
                // reports "failed" although the first constructor may still be running.
                continue;
            }
            std::optional<Result<LoadedEmbedder>> result;
            std::optional<std::string> panic;
            {
                // The outcome is moved out so that `pending` can be dropped right after; an empty
                // `pending` is what makes the next round start a new constructor.
                std::lock_guard lock(pending->mutex);
                result = std::move(pending->result);
                panic = std::move(pending->panic);
            }
            pending.reset();
            if (result && result->ok()) return std::move(**result);
            // Without a panic text `result` must hold a value, as the job fills one of the two, so
            // the other branch may read its error.
            if (panic) {
                VLOG_WARN(kBootModelLoaderLogTarget,
                          "[Vantorel] Embedder load attempt {} panicked ({}); retrying in {}s",
                          attempt, *panic, delay.count());
            } else {
                VLOG_WARN(kBootModelLoaderLogTarget,
                          "[Vantorel] Embedder load attempt {} failed ({}); retrying in {}s",
                          attempt, result->error().message(), delay.count());
            }
            emit_quietly(*d_.events, "model-status", embedder_failure_status(attempt));
            // A plain sleep, unlike after a stall: no load is running whose end could cut the
            // delay short.
            if (!waits_.sleep(stop_, delay)) return std::nullopt;
        }
    }

    // The order matters: the stored vectors are checked first, then the engine and the slot get
    // the model, then "ready" goes out, and the heal jobs start last. Giving the engine the model
    // earlier would let a search compare its query vectors with those of another model.
    void install_text_embedder(const LoadedEmbedder& loaded) {
        embedder_ = loaded.model;
        // Before any search meets the store: vectors another model made are dropped here, and
        // the text heal started below embeds every chunk again.
        auto verdict =
            indexer::reconcile_text_vectors(d_.db, d_.vector_store, d_.database_key, *loaded.model);
        // A check that fails is only logged, and the embedder is installed all the same.
        if (!verdict.ok())
            VLOG_WARN(kBootModelLoaderLogTarget,
                      "[Vantorel] Could not check who made the text vectors: {}",
                      verdict.error().message());
        else if (*verdict == indexer::StoredVectors::Emptied)
            VLOG_WARN(kBootModelLoaderLogTarget,
                      "[Vantorel] The text vectors were made by another model: emptied, "
                      "re-embedding with {}",
                      loaded.model->identity());
        // What `lock()` returns lasts until the end of this statement, so the engine is not held
        // while the status is sent and the jobs are started.
        d_.engine.lock()->set_embedder(loaded.query);
        slots_.set_embedder(loaded.model);
        VLOG_WARN(kBootModelLoaderLogTarget, "[Vantorel] Emitting model-status: ready");
        // Unlike `emit_quietly`, this logs a failed event. The exception must still end here, or
        // the heal jobs below would not start.
        try {
            d_.events->emit("model-status", Json("ready"));
        } catch (const std::exception& e) {
            VLOG_WARN(kBootModelLoaderLogTarget, "[Vantorel] Failed to emit model-status: {}",
                      e.what());
        } catch (...) {
            VLOG_WARN(kBootModelLoaderLogTarget, "[Vantorel] Failed to emit model-status: {}",
                      panic_message(std::current_exception()));
        }
        d_.jobs->start_text_heal(
            indexer::TextHealStart{indexer::HealTrigger::Boot, d_.db, embedder_, d_.vector_store});
        d_.jobs->start_extraction_heal(d_.db, d_.vector_store, embedder_);
        d_.jobs->start_config_heal(d_.db, d_.vector_store, embedder_);
    }

    // Tried once; a failure leaves the slot empty until a model command loads it.
    bool load_clip() {
        // Goes to the standard models folder even when a custom one is set; that setting concerns
        // the text embedder alone.
        auto pending =
            start_load(*d_.blocking, d_.constructors.clip, d_.models_dir, force_cpu_, stop_);
        // On a stop the constructor may still be running. Its job owns a share of the pending
        // load, so leaving this function does not pull the storage from under it.
        if (!wait_whole(waits_, stop_, *pending)) return false;
        std::lock_guard lock(pending->mutex);
        if (pending->panic) {
            VLOG_WARN(kBootModelLoaderLogTarget, "[Vantorel] CLIP model task panicked: {}",
                      *pending->panic);
            emit_quietly(*d_.events, "clip-status", "failed");
            return true;
        }
        if (!pending->result->ok()) {
            VLOG_WARN(kBootModelLoaderLogTarget, "[Vantorel] CLIP model load error: {}",
                      pending->result->error().message());
            emit_quietly(*d_.events, "clip-status", "failed");
            return true;
        }
        // A reference into the pending load, whose mutex stays locked until the function returns.
        const LoadedClip& clip = **pending->result;
        d_.engine.lock()->set_clip_embedder(clip.query);
        slots_.set_clip_embedder(clip.model);
        VLOG_INFO(kBootModelLoaderLogTarget, "[Vantorel] CLIP model ready");
        emit_quietly(*d_.events, "clip-status", "ready");
        // Started after the slot is filled, and only on success; a failed load starts no
        // back-fill.
        d_.jobs->start_clip_backfill(
            indexer::ClipBackfillStart{d_.db, clip.model, d_.clip_vector_store});
        return true;
    }

    // An empty function in the deps means that the machine itself is asked; the same holds for the
    // memory size below.
    bool gpu_usable() const { return d_.gpu_usable ? d_.gpu_usable() : ml::metal_probe().ok; }
    uint64_t total_ram() const { return d_.total_ram_mb ? d_.total_ram_mb() : total_ram_mb(); }

    // Puts in a handle that loads the captioner when it is first needed. Without such a
    // constructor the slot is left as it was.
    void install_lazy_captioner() {
        if (d_.constructors.lazy_captioner)
            slots_.set_image_captioner(d_.constructors.lazy_captioner(d_.models_dir, force_cpu_));
    }

    // The tests run from the strictest down: Lite tier, no GPU and a mode without indexing each
    // leave the slot untouched, and only then does memory choose between a lazy handle and a full
    // load. A low-memory machine in Performance mode thus gets no handle at all. Only a stop
    // returns false.
    bool load_captioner() {
        // Read here and not at the start of the run, so a switch made during the earlier, possibly
        // very long loads counts.
        const AppMode mode = d_.mode.load();
        if (d_.boot_profile == "lite") {
            VLOG_INFO(kBootModelLoaderLogTarget,
                      "[Vantorel] Skipping Moondream on Lite tier (search-only)");
            return true;
        }
        if (!gpu_usable()) {
            VLOG_INFO(kBootModelLoaderLogTarget,
                      "[Vantorel] Skipping Moondream — no usable GPU; captions are CPU-gated off, "
                      "saves ~1.4 GB RAM");
            return true;
        }
        if (mode == AppMode::Performance || mode == AppMode::Gaming) {
            VLOG_INFO(kBootModelLoaderLogTarget,
                      "[Vantorel] Skipping Moondream — {} mode disables indexing (Phase 5.10)",
                      app_mode_title(mode));
            return true;
        }
        // The limit itself counts as low memory. This path sends no status event and starts no
        // caption back-fill.
        if (total_ram() <= kLowMemoryMb) {
            install_lazy_captioner();
            VLOG_INFO(kBootModelLoaderLogTarget,
                      "[Vantorel] Moondream captioner set LAZY (low-RAM): loads on first image "
                      "caption");
            return true;
        }
        auto pending =
            start_load(*d_.blocking, d_.constructors.captioner, d_.models_dir, force_cpu_, stop_);
        if (!wait_whole(waits_, stop_, *pending)) return false;
        std::lock_guard lock(pending->mutex);
        // If there is no panic text, `result` is set, so its error can be read both here and in
        // the message below.
        if (pending->panic || !pending->result->ok()) {
            const bool panicked = pending->panic.has_value();
            VLOG_WARN(kBootModelLoaderLogTarget,
                      "[Vantorel] Moondream model {} {} — installing a lazy handle so the next "
                      "image caption retries the load",
                      panicked ? "task panicked:" : "load error:",
                      panicked ? *pending->panic : pending->result->error().message());
            // The status says "failed" although a lazy handle follows, because no captioner is
            // loaded at this point.
            emit_quietly(*d_.events, "captioner-status", "failed");
            install_lazy_captioner();
            return true;
        }
        auto captioner = **pending->result;
        slots_.set_image_captioner(captioner);
        VLOG_INFO(kBootModelLoaderLogTarget, "[Vantorel] Moondream2 captioning model ready");
        emit_quietly(*d_.events, "captioner-status", "ready");
        // `d_.slots` shares its contents with `slots_`, so the embedders installed earlier in this
        // run are read back here. The CLIP one may be empty, as a failed CLIP load does not end
        // the run.
        d_.jobs->start_caption_backfill(indexer::CaptionBackfillStart{
            captioner, d_.slots.clip_embedder(), d_.clip_vector_store,
            indexer::caption_inline(d_.boot_profile, true, total_ram()), d_.db, d_.vector_store,
            d_.slots.embedder()});
        return true;
    }

    void attach(discovery::FileWatcher& watcher) {
        const std::string enabled = read_setting(d_.db, "watcher_enabled").value_or("true");
        // Any stored text other than "true" counts as disabled. The caller still stores the
        // watcher, only with no folder attached to it here.
        if (enabled != "true") {
            VLOG_INFO(kBootModelLoaderLogTarget,
                      "[Vantorel] File watcher globally disabled — skipping per-folder watch "
                      "attach");
            return;
        }
        watch_watchable_folders(watcher, d_.db);
    }

    // The image-vector repair, when the environment asks for it; it needs the loaded models.
    void start_clip_heal_when_asked() {
        const auto clip_heal =
            d_.env ? d_.env(kClipHealVariable) : []() -> std::optional<std::string> {
            const char* v = std::getenv(kClipHealVariable);
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        }();
        // The variable's presence is the request and its value is not compared: "0" starts the
        // heal just as "1" does. Text that is not valid UTF-8 is ignored.
        if (clip_heal && is_valid_utf8(*clip_heal)) d_.jobs->start_clip_heal();
    }

    // The sweep and the keyword warm-up.
    void follow_ups() {
        // The sweep is started first; the warm-up then runs on this thread, and the summaries
        // start once it has ended, whether it succeeded or not.
        d_.jobs->start_sweep();
        if (Status st = d_.jobs->warm_keyword_cache(); !st)
            VLOG_WARN(kBootModelLoaderLogTarget, "[Vantorel] BM25 warm-up failed: {}",
                      st.error().message());
        else
            VLOG_INFO(kBootModelLoaderLogTarget, "[Vantorel] BM25 cache warmed on startup");
        d_.jobs->start_background_summaries();
    }

    // Creates the watcher, attaches the folders, pauses it if the mode asks for that, and only
    // then hands it over, so whoever finds it in its slot sees it set up. The follow-up jobs run
    // on both paths, with a watcher or without.
    void start_watcher_and_follow_ups() {
        VLOG_INFO(kBootModelLoaderLogTarget, "[Vantorel] Starting file watcher...");
        auto watcher = d_.create_watcher();
        if (!watcher.ok()) {
            // Only the watcher's own steps end here: the sweep and the warm-up do not need it,
            // and without them keyword search would stay uncached.
            VLOG_WARN(kBootModelLoaderLogTarget, "Failed to create file watcher: {}",
                      watcher.error().message());
            follow_ups();
            return;
        }
        attach(**watcher);
        const AppMode mode = d_.mode.load();
        // Gaming is possible again here even though the run waited for it to end, since the mode
        // may have changed back in the meantime.
        if (mode == AppMode::Performance || mode == AppMode::Gaming) {
            (*watcher)->set_paused(true);
            VLOG_INFO(kBootModelLoaderLogTarget, "[Vantorel] File watcher started paused ({} mode)",
                      app_mode_title(mode));
        } else {
            VLOG_INFO(kBootModelLoaderLogTarget, "[Vantorel] File watcher started");
        }
        // The follow-ups are passed as a callback, so `store_watcher` decides when they run
        // relative to storing the watcher. The callback borrows this object and must not be kept
        // or called after the run has ended.
        d_.store_watcher(std::move(*watcher), [this] { follow_ups(); });
    }

    const BootLoaderDeps& d_;
    const std::stop_token stop_;
    BootWaits& waits_;
    indexer::ModelSlots slots_;  // shares the slots of `d_.slots`
    // Set in `run` before the first load and the same for each constructor call of this run.
    bool force_cpu_ = false;
    // None means that the text embedder is built from the standard models folder.
    std::optional<fs::path> custom_folder_;
    // Set by `install_text_embedder` and empty before it; the three text jobs it starts share this
    // model.
    std::shared_ptr<const indexer::TextEmbedder> embedder_;
};

}  // namespace

// Doubles from 2 seconds: attempt 1 gives 2, attempt 2 gives 4, attempt 8 gives 256, and from
// attempt 9 on it stays at 300. Returning early for large numbers also keeps the shift below the
// 64 bits of its operand, beyond which it would be undefined.
std::chrono::seconds embedder_retry_delay(uint32_t attempt) {
    if (attempt >= 9) return std::chrono::seconds(300);
    return std::chrono::seconds(std::min<uint64_t>(uint64_t{1} << attempt, 300));
}

// Attempts 1 to 3 still count as "downloading" and the fourth turns to "failed". That is not
// final: the loader keeps trying, and "ready" can follow.
const char* embedder_failure_status(uint32_t attempt) {
    return attempt <= 3 ? "downloading" : "failed";
}

std::shared_ptr<BootWaits> real_boot_waits() {
    return std::make_shared<RealBootWaits>();
}

// Runs the whole sequence on the calling thread and returns when it is through or a stop has ended
// it. With the text embedder failing for good, only a stop ends it.
void run_boot_model_loader(const BootLoaderDeps& deps, std::stop_token stop) {
    BootRun(deps, std::move(stop)).run();
}

TaskHandle spawn_boot_model_loader_task(TaskRuntime& runtime, BootLoaderDeps deps) {
    // The deps move into the task's function, which keeps them alive for the whole run; `BootRun`
    // holds only a reference to them.
    return runtime.spawn("boot-model-loader", [deps = std::move(deps)](std::stop_token stop) {
        run_boot_model_loader(deps, std::move(stop));
    });
}

namespace {

// The loader's jobs in the application: the heal jobs of the state, the sweep task over the
// state, and the start-up warm-up of the shared engine.
class AppBootJobs final : public BootJobs {
  public:
    // `heals` is kept by reference and must outlive the loader's task. The state and the handle
    // are held by value, so this object keeps its own share of the state.
    AppBootJobs(std::shared_ptr<AppState> state, AppHandle app, indexer::HealJobs& heals,
                std::function<void(const std::string&)> on_start)
        : state_(std::move(state)),
          app_(std::move(app)),
          heals_(heals),
          on_start_(std::move(on_start)) {}

    // The name is reported before the job is started, here and in the other starters, so a
    // listener hears of it even if the start itself does nothing.
    void start_text_heal(const indexer::TextHealStart& start) override {
        told("text-vector-heal");
        heals_.start_text_heal(start);
    }
    void start_extraction_heal(const Database& db, const ml::SharedVectorStore& store,
                               std::shared_ptr<const indexer::TextEmbedder> embedder) override {
        told("extraction-heal");
        heals_.start_extraction_heal(db, store, std::move(embedder));
    }
    void start_config_heal(const Database& db, const ml::SharedVectorStore& store,
                           std::shared_ptr<const indexer::TextEmbedder> embedder) override {
        told("config-heal");
        heals_.start_config_heal(db, store, std::move(embedder));
    }
    void start_clip_backfill(const indexer::ClipBackfillStart& start) override {
        told("clip-backfill");
        heals_.start_clip_backfill(start);
    }
    void start_caption_backfill(const indexer::CaptionBackfillStart& start) override {
        told("caption-backfill");
        heals_.start_caption_backfill(start);
    }
    void start_sweep() override {
        told("sweep-all-watched");
        spawn_sweep_all_watched(*state_, app_);
    }
    void start_clip_heal() override {
        told("clip-heal");
        heals_.start_clip_heal(indexer::ClipHealState{*state_->db,
                                                      *state_->vector_store,
                                                      *state_->clip_vector_store,
                                                      state_->model_slots,
                                                      state_->indexing_control,
                                                      {},
                                                      {}});
    }
    // Not reported through `on_start`: this is a direct call whose status goes back to the loader,
    // not a job started in the background.
    Status warm_keyword_cache() override {
        return search::build_and_install_warm_cache(*state_->search_engine);
    }
    void start_background_summaries() override {
        told("background-summary");
        // The qualifier is needed: inside the class the plain name finds this member, which takes
        // no arguments, and the call would not compile.
        vantorel::start_background_summaries(*state_, app_);
    }

  private:
    void told(const std::string& task) const {
        if (on_start_) on_start_(task);
    }

    const std::shared_ptr<AppState> state_;
    const AppHandle app_;
    indexer::HealJobs& heals_;
    const std::function<void(const std::string&)> on_start_;
};

}  // namespace

// Binds the loader to the application's state, handle and runtime, then starts it as a task.
// `heal_jobs` and the runtime are used from that task, so both must live until it has ended.
TaskHandle spawn_boot_model_loader(const std::shared_ptr<AppState>& state, const AppHandle& app,
                                   indexer::HealJobs& heal_jobs, BootLoaderOptions options) {
    BootLoaderDeps d{.models_dir = state->app_data_dir / "models",
                     .boot_profile = std::move(options.boot_profile),
                     .db = *state->db,
                     .engine = *state->search_engine,
                     .slots = state->model_slots,
                     .vector_store = *state->vector_store,
                     .clip_vector_store = *state->clip_vector_store,
                     .mode = state->app_mode,
                     .events = app.events,
                     .database_key = state->database_key};
    // The caller's constructors come first; the fallback is the application's own set, or the
    // hub's when the handle has none.
    d.constructors =
        with_defaults(std::move(options.constructors),
                      app.models ? *app.models : hub_model_constructors(state->model_source));
    // The probe is only wrapped here and runs when the captioner's turn comes. Without one in the
    // state, `BootRun` asks Metal directly.
    if (state->metal_probe) d.gpu_usable = [probe = state->metal_probe] { return probe().ok; };
    d.total_ram_mb = state->total_ram_mb;
    d.blocking = &app.runtime->blocking();
    d.jobs = std::make_shared<AppBootJobs>(state, app, heal_jobs, std::move(options.on_start));
    // The watcher's deps are made when the loader calls this, after any wait for Gaming mode to
    // end, and not when the task is spawned.
    d.create_watcher = [state, app] {
        return discovery::FileWatcher::create(app_watcher_deps(*state, app));
    };
    d.store_watcher = [slot = state->file_watcher](std::unique_ptr<discovery::FileWatcher> watcher,
                                                   const std::function<void()>& while_held) {
        slot.set_while_held(std::move(watcher), while_held);
    };
    return spawn_boot_model_loader_task(*app.runtime, std::move(d));
}

}  // namespace vantorel
