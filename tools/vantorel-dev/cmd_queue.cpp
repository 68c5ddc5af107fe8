// `vantorel-dev queue --data-dir DIR [--embedder DIR] [--clip DIR] [--promote FOLDER]
// [--timeout SECS] FOLDER...`: the index queue and its worker over a data folder opened as the
// application opens it. Missing folder rows are added, the folders are queued (the promoted
// one first), and the worker runs until the queue is empty. Every "index-queue-state" and
// "indexing-progress" event is printed as a JSON line, then a summary. Without a text
// embedder the worker parks; after SECS seconds (default 10) without a run the tool gives up
// with exit code 2.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/app_event_sink.h"
#include "app/app_queue_worker.h"
#include "app/app_state_builder.h"
#include "app/startup.h"
#include "core/settings_keys.h"
#include "db/database.h"
#include "indexer/queue_worker.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

namespace fs = std::filesystem;

// Which runs ended complete and which did not, in order; filled on the worker's thread.
class RunLedger {
  public:
    void record(const std::string& path, bool complete) {
        std::lock_guard lock(mutex_);
        (complete ? completed_ : failed_).push_back(path);
    }
    Json completed() const {
        std::lock_guard lock(mutex_);
        return Json(completed_);
    }
    Json failed() const {
        std::lock_guard lock(mutex_);
        return Json(failed_);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> completed_;  // guarded by mutex_
    std::vector<std::string> failed_;     // guarded by mutex_
};

int run_queue(const std::vector<std::string>& argv) {
    const char* usage =
        "usage: vantorel-dev queue --data-dir DIR [--embedder DIR] [--clip DIR] "
        "[--promote FOLDER] [--timeout SECS] FOLDER...";
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult promote = take_flag(args, "--promote");
    FlagResult timeout_flag = take_flag(args, "--timeout");
    for (const FlagResult* f : {&dir, &promote, &timeout_flag})
        if (!f->error.empty()) return fail(f->error);
    auto models = take_models(args, false);
    if (!models) return fail(models.error().message());
    if (!dir.present || args.empty()) return fail(usage);
    auto timeout_value = seconds_flag(timeout_flag, "--timeout");
    if (!timeout_value) return fail(timeout_value.error().message());
    const double timeout_secs = timeout_value->value_or(10.0);

    if (promote.present) args.push_back(promote.value);
    std::vector<std::string> folders;
    for (const std::string& a : args) {
        if (a.starts_with("--")) return fail(usage);
        std::error_code ec;
        if (!fs::is_directory(a, ec)) return fail("not a folder: " + a);
        const std::string key = folder_key(a);
        if (std::find(folders.begin(), folders.end(), key) == folders.end()) folders.push_back(key);
    }

    auto events = std::make_shared<AppEventSink>(stdout_event_lines());
    HeadlessOptions options;
    options.events = events;
    auto opened = open_headless(dir.value, DataFolderUse::Create, std::move(options));
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;
    AppState& state = *headless.state();
    const Database& db = *state.db;
    for (const std::string& f : folders)
        if (Status st = db.insert_folder(f); !st) return fail(st.error().message());
    state.model_slots.set_embedder(models->embedder);
    state.model_slots.set_clip_embedder(models->clip);

    const IndexQueue& queue = *state.index_queue;
    for (const std::string& f : folders) queue.enqueue_at(f, std::nullopt);
    if (promote.present) {
        std::vector<QueueItem> copy;
        {
            IndexQueue::Items items = queue.lock();
            for (QueueItem& item : *items)
                if (item.path == folder_key(promote.value)) item.jump = true;
            copy = *items;
        }
        queue.emit_state(copy);
    }

    auto ledger = std::make_shared<RunLedger>();
    indexer::IndexQueueDeps deps = app_queue_worker_deps(state);
    deps.notifier = desktop_notices();
    deps.run = [pipeline = state.pipeline, ledger](
                   const std::string& path, const IndexingControl& control,
                   const indexer::ProgressCallback& on_progress, std::stop_token stop) -> Status {
        const indexer::RunSummary run = pipeline->index_directory(path, control, on_progress, stop);
        ledger->record(path, run.final_stage == indexer::ProgressStage::Complete);
        return Status();
    };
    indexer::spawn_worker(
        headless.runtime(), queue, events,
        [events](std::string event, std::function<void(const Json&)> fn) {
            events->listen(std::move(event), std::move(fn));
        },
        deps);

    // Done once the queue is empty; given up after `timeout` with no run in flight.
    const auto timeout = std::chrono::duration<double>(timeout_secs);
    auto idle_since = std::chrono::steady_clock::now();
    bool timed_out = false;
    for (;;) {
        if (queue.is_empty() && !state.indexer_activity->run_in_flight.load()) break;
        const auto now = std::chrono::steady_clock::now();
        if (state.indexer_activity->run_in_flight.load()) {
            idle_since = now;
        } else if (now - idle_since > timeout) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    headless.runtime().shutdown();

    auto stamp = db.get_setting(settings::kFirstIndexNotified);
    Json summary = Json::object();
    summary["completed"] = ledger->completed();
    summary["failed"] = ledger->failed();
    summary["first_index_notified"] = stamp.ok() && stamp->has_value();
    print_summary_line(summary);
    return timed_out ? 2 : 0;
}

const SubcommandRegistrar queue_registrar(
    {"queue",
     "queue --data-dir DIR [--embedder DIR] [--clip DIR] [--promote FOLDER] [--timeout SECS]\n"
     "      FOLDER...\n"
     "                               queue the folders and run the queue worker until the queue\n"
     "                               is empty; each queue and progress event as a JSON line, then\n"
     "                               a summary (exit 2 when it stays parked SECS seconds, "
     "default 10)",
     run_queue});

}  // namespace
}  // namespace vantorel::dev
