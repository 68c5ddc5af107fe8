#include "app/app_mode_targets.h"

#include <optional>
#include <utility>

#include "commands/app_discovery.h"
#include "core/logging.h"
#include "indexer/progress_relay.h"
#include "indexer/queue_worker.h"

namespace vantorel {

namespace {

class AppModeTargets final : public ModeSwitchTargets {
  public:
    AppModeTargets(std::shared_ptr<AppState> state, AppHandle app)
        : state_(std::move(state)), app_(std::move(app)), events_(app_.events) {}

    void cancel_summary_generation() override {
        if (state_->summary_llm) state_->summary_llm->cancel_active_summary();
    }
    void cancel_chat_answer() override {
        if (state_->chat_llm) state_->chat_llm->cancel_active_qa();
    }
    void cancel_search_in_flight() override {
        state_->search_cancel.with([](const std::optional<search::SearchCancel>& cancel) {
            if (cancel) cancel->raise();
        });
    }
    // Before the watcher exists (or when it could not be made) there is none to pause.
    void set_watcher_paused(bool paused) override {
        state_->file_watcher.with([paused](discovery::FileWatcher* watcher) {
            if (watcher) watcher->set_paused(paused);
        });
    }
    // The sweep reconciles what the paused watcher dropped; it needs the pipeline.
    void start_sweep() override {
        if (state_->pipeline && app_.runtime) spawn_sweep_all_watched(*state_, app_);
    }
    void emit_stopped_progress() override {
        indexer::emit_synthetic_progress(indexer::ProgressStage::Stopped, state_->last_progress,
                                         *events_);
    }
    bool folder_run_in_flight() const override {
        return state_->indexer_activity->run_in_flight.load();
    }
    bool chat_loaded() const override { return state_->chat_llm && state_->chat_llm->is_loaded(); }
    void unload_chat() override { state_->chat_llm->unload(); }
    bool summary_loaded() const override {
        return state_->summary_llm && state_->summary_llm->is_loaded();
    }
    void unload_summary() override { state_->summary_llm->unload(); }
    bool has_captioner() const override { return state_->model_slots.image_captioner() != nullptr; }
    void unload_captioner() override {
        if (auto captioner = state_->model_slots.image_captioner()) captioner->unload();
    }
    bool reranker_loaded() const override {
        return state_->reranker && state_->reranker->is_loaded();
    }
    void unload_reranker() override { state_->reranker->unload(); }
    void trim_memory() override { trim_working_set(); }
    void emit(const std::string& event, const Json& payload) override {
        try {
            events_->emit(event, payload);
        } catch (...) {
            // A window that is gone misses the announcement; the switch itself stands.
        }
    }

  private:
    std::shared_ptr<AppState> state_;
    AppHandle app_;
    std::shared_ptr<EventSink> events_;
};

}  // namespace

std::shared_ptr<ModeSwitchTargets> app_mode_targets(std::shared_ptr<AppState> state,
                                                    AppHandle app) {
    return std::make_shared<AppModeTargets>(std::move(state), std::move(app));
}

ModeSwitcher::Cascade app_mode_cascade(std::shared_ptr<AppState> state, AppHandle app) {
    // The switcher is made with the hot keys, before the shared state holds the index queue, so
    // the cascade is put together at the first switch. Every call runs on the switcher's one
    // worker, which alone touches `cascade`.
    std::optional<ModeCascade> cascade;
    // The cascade runs inside the switcher: a handle that held the switcher would keep it alive.
    app.modes.reset();
    return [state = std::move(state), app = std::move(app), cascade](AppMode old_mode,
                                                                     AppMode new_mode) mutable {
        if (!cascade) {
            if (!state->index_queue) {
                // Nothing runs or is loaded yet: the mode itself is stored by the switcher.
                VLOG_WARN("app_lib::mode",
                          "mode switch before the shared state was ready: "
                          "nothing to stop or unload");
                return;
            }
            ThreadPool* blocking = &app.runtime->blocking();
            cascade.emplace(ModeCascade{app_mode_targets(state, app), *state->index_queue,
                                        state->indexing_control, schedule_store_of(state->db),
                                        blocking});
        }
        cascade_on_change(*cascade, old_mode, new_mode);
    };
}

}  // namespace vantorel
