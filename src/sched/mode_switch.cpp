#include "sched/mode_switch.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "core/logging.h"

namespace vantorel {

namespace {

constexpr const char* kModeSwitchLogTarget = "app_lib";

// Runs `job` on the blocking pool and waits for it; inline without a pool.
template <typename F>
void on_blocking_pool(ThreadPool* pool, F job) {
    if (pool == nullptr) {
        job();
        return;
    }
    pool->submit(std::move(job)).get();
}

void leave_active(const ModeCascade& c, AppMode mode) {
    ModeSwitchTargets& t = *c.targets;
    c.control.backfill_cancel->store(true);

    const std::vector<QueueItem> items = c.queue.snapshot();
    const bool running = std::any_of(items.begin(), items.end(),
                                     [](const QueueItem& item) { return item.is_active(); });
    if (running) {
        c.control.stopped_by_mode->store(1);
        c.control.state->store(kIndexingStopped);
        t.emit_stopped_progress();
        // The steps below write to the database, free models and trim the heap: done while the
        // run winds down, they would hold up its last writes and allocations. Once the run has
        // handed its folder back, the trim also returns what the run let go. A worker parked
        // before its run (waiting for the embedder) parks the item itself at its next poll.
        if (t.folder_run_in_flight() && !c.queue.wait_until_none_active(c.run_handback_limit))
            VLOG_WARN(kModeSwitchLogTarget,
                      "[AppMode] the folder run did not end within {} ms; going on",
                      std::chrono::duration_cast<std::chrono::milliseconds>(c.run_handback_limit)
                          .count());
    }
    if (c.db) {
        // Marked so that the folders are resumed after a restart; a failed write costs only that.
        for (const QueueItem& item : items)
            (void)c.db->set_folder_indexing_in_progress(item.path, true);
    }
    t.set_watcher_paused(true);

    const std::string title(app_mode_title(mode));
    if (t.chat_loaded()) {
        on_blocking_pool(c.blocking, [&t] { t.unload_chat(); });
        VLOG_INFO(kModeSwitchLogTarget, "[AppMode] {} entered: chat LLM unloaded from VRAM", title);
    }
    if (t.summary_loaded()) {
        on_blocking_pool(c.blocking, [&t] { t.unload_summary(); });
        VLOG_INFO(kModeSwitchLogTarget, "[AppMode] {} entered: summary LLM unloaded from VRAM",
                  title);
    }
    if (t.has_captioner()) on_blocking_pool(c.blocking, [&t] { t.unload_captioner(); });
    if (mode == AppMode::Gaming && t.reranker_loaded()) {
        on_blocking_pool(c.blocking, [&t] { t.unload_reranker(); });
        VLOG_INFO(kModeSwitchLogTarget,
                  "[AppMode] Gaming entered \u2014 reranker unloaded from VRAM");
    }
    on_blocking_pool(c.blocking, [&t] { t.trim_memory(); });
    t.emit("app-mode", std::string(app_mode_name(mode)));
}

void return_to_active(const ModeCascade& c) {
    ModeSwitchTargets& t = *c.targets;
    c.queue.signal();
    c.control.backfill_cancel->store(false);
    t.set_watcher_paused(false);
    t.start_sweep();
    t.emit("app-mode", std::string(app_mode_name(AppMode::Active)));
}

}  // namespace

void trim_working_set() {
    malloc_trim(0);
}

void cancel_lanes_for_mode(ModeSwitchTargets& targets, AppMode mode) {
    if (mode == AppMode::Active) return;
    targets.cancel_summary_generation();
    targets.cancel_chat_answer();
    if (mode == AppMode::Gaming) targets.cancel_search_in_flight();
}

void cascade_on_change(const ModeCascade& cascade, AppMode old_mode, AppMode new_mode) {
    if (old_mode == new_mode) return;
    cancel_lanes_for_mode(*cascade.targets, new_mode);
    if (new_mode == AppMode::Active) {
        return_to_active(cascade);
    } else {
        leave_active(cascade, new_mode);
    }
}

ModeSwitcher::ModeSwitcher(AppModeState mode, std::shared_ptr<const ScheduleStore> db,
                           Cascade cascade)
    : mode_(std::move(mode)),
      db_(std::move(db)),
      cascade_(std::move(cascade)),
      worker_(std::make_unique<ThreadPool>("mode-switch", 1)) {}

ModeSwitcher::~ModeSwitcher() {
    close();
}

void ModeSwitcher::close() {
    std::unique_ptr<ThreadPool> worker;
    {
        std::lock_guard lock(order_);
        worker = std::move(worker_);
    }
    worker.reset();  // runs what was queued, then joins
}

void ModeSwitcher::queue_and_persist(AppMode previous, AppMode next) {
    if (!worker_) return;
    // The setting is written after the cascade, on the same worker: written first it could
    // wait behind a folder run's writes to the database and hold up the run's stop, and
    // written by the caller it would hold up the caller (the shell's hot key) as well.
    worker_->post([this, previous, next] { cascade_(previous, next); });
    if (db_) worker_->post([this, next] { app_mode::persist(*db_, next); });
}

AppMode ModeSwitcher::switch_to(AppMode next, const std::function<void(AppMode)>& on_stored) {
    std::lock_guard lock(order_);
    const AppMode previous = mode_.exchange(next);
    if (on_stored) on_stored(next);
    queue_and_persist(previous, next);
    return previous;
}

std::pair<AppMode, AppMode> ModeSwitcher::toggle(const std::function<void(AppMode)>& on_stored) {
    std::lock_guard lock(order_);
    const auto [previous, next] = mode_.toggle();
    if (on_stored) on_stored(next);
    queue_and_persist(previous, next);
    return {previous, next};
}

void ModeSwitcher::wait_idle() {
    std::future<void> done;
    {
        std::lock_guard lock(order_);
        if (!worker_) return;
        done = worker_->submit([] {});
    }
    done.get();
}

}  // namespace vantorel
