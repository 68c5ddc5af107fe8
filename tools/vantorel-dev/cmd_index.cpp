// `vantorel-dev index --data-dir DIR [--scope picked|home|whole_pc] [--embedder DIR] [--clip DIR]
// [--wait-jobs] FOLDER`: one folder run over the encrypted database and vector files of a data
// folder opened as the application opens them. Each progress record is printed as the event
// the front end would receive, then a summary line. The models go into the run's slots, so the
// run starts the text-vector heal and the image-vector back-fill; with --wait-jobs the tool
// waits for them, printing their log lines as {"level", "message"}. SIGINT stops the run,
// SIGUSR1 pauses or resumes it.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_state_builder.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "indexer/progress_relay.h"
#include "scope/walk_scope.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/dev_models.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

namespace fs = std::filesystem;

// Signals seen by the handlers below; lock-free atomics are safe to touch in a handler.
std::atomic<uint32_t> g_interrupts{0};
std::atomic<uint32_t> g_pause_toggles{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

extern "C" void on_run_signal(int sig) {
    if (sig == SIGINT) {
        g_interrupts.fetch_add(1);
    } else {
        g_pause_toggles.fetch_add(1);
    }
}

// Turns SIGINT into a stop request and SIGUSR1 into a pause toggle while it lives. Handlers
// (not a blocked mask) catch the signals, since threads that libraries start on their own may
// receive them too; a watcher thread applies them to the control every 50 ms.
class RunSignals {
  public:
    explicit RunSignals(IndexingControl control) : control_(std::move(control)) {
        struct sigaction action {};
        action.sa_handler = on_run_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &old_int_);
        sigaction(SIGUSR1, &action, &old_usr1_);
        thread_ = std::jthread([this](std::stop_token stop) {
            uint32_t toggles_seen = g_pause_toggles.load();
            while (!stop.stop_requested()) {
                if (g_interrupts.load() > 0) control_.state->store(kIndexingStopped);
                for (const uint32_t t = g_pause_toggles.load(); toggles_seen != t; ++toggles_seen) {
                    // The tray's toggle: paused becomes running, anything else paused.
                    uint8_t cur = control_.state->load();
                    while (!control_.state->compare_exchange_weak(
                        cur, cur == kIndexingPaused ? kIndexingRunning : kIndexingPaused)) {
                    }
                }
                sleep_for(stop, std::chrono::milliseconds(50));  // woken early at the end
            }
        });
    }
    ~RunSignals() {
        thread_.request_stop();
        thread_.join();
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGUSR1, &old_usr1_, nullptr);
    }
    RunSignals(const RunSignals&) = delete;
    RunSignals& operator=(const RunSignals&) = delete;

  private:
    IndexingControl control_;
    struct sigaction old_int_ {};
    struct sigaction old_usr1_ {};
    std::jthread thread_;
};

int run_index(const std::vector<std::string>& argv) {
    const char* usage =
        "usage: vantorel-dev index --data-dir DIR [--scope picked|home|whole_pc] [--embedder DIR] "
        "[--clip DIR] [--wait-jobs] FOLDER";
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult scope_flag = take_flag(args, "--scope");
    const bool wait_jobs = take_switch(args, "--wait-jobs");
    for (const FlagResult* f : {&dir, &scope_flag})
        if (!f->error.empty()) return fail(f->error);
    auto models = take_models(args, false);
    if (!models) return fail(models.error().message());
    if (!dir.present || args.size() != 1 || args[0].starts_with("--")) return fail(usage);
    if (scope_flag.present &&
        scope::stored_name(scope::walk_scope_from_stored(scope_flag.value)) != scope_flag.value)
        return fail("unknown scope \"" + scope_flag.value + "\" (picked, home or whole_pc)");

    std::error_code ec;
    if (!fs::is_directory(args[0], ec)) return fail("not a folder: " + args[0]);
    const std::string folder = folder_key(args[0]);

    HeadlessOptions options;
    if (wait_jobs) options.heal_log = json_line_heal_log();
    auto opened = open_headless(dir.value, DataFolderUse::Create, std::move(options));
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;
    AppState& state = *headless.state();
    const Database& db = *state.db;
    if (Status st = db.insert_folder(folder); !st) return fail(st.error().message());
    if (scope_flag.present) {
        if (Status st = db.set_folder_scope(folder, scope_flag.value); !st)
            return fail(st.error().message());
    }
    state.model_slots.set_embedder(models->embedder);
    state.model_slots.set_clip_embedder(models->clip);

    RunSignals signals(state.indexing_control);
    const indexer::ProgressCallback relay =
        indexer::progress_relay(state.indexing_control, state.last_progress, stdout_event_lines());
    const indexer::RunSummary run =
        state.pipeline->index_directory(folder, state.indexing_control, relay);
    if (wait_jobs) headless.heal_jobs().wait_idle();

    Json summary = Json::object();
    summary["folder"] = folder;
    summary["files_total"] = run.files_total;
    summary["files_processed"] = run.files_processed;
    summary["skipped"] = run.skipped;
    summary["unreadable"] = run.unreadable;
    summary["chunks_created"] = run.chunks_created;
    summary["elapsed_secs"] = run.elapsed_secs;
    summary["final_stage"] = indexer::progress_stage_name(run.final_stage);
    print_summary_line(summary);
    return 0;
}

const SubcommandRegistrar index_registrar(
    {"index",
     "index --data-dir DIR [--scope picked|home|whole_pc] [--embedder DIR] [--clip DIR]\n"
     "      [--wait-jobs] FOLDER\n"
     "                               one folder run; each progress event as a JSON line, then a\n"
     "                               summary (SIGINT stops, SIGUSR1 pauses/resumes); the models\n"
     "                               feed the jobs the run starts, --wait-jobs waits for them",
     run_index});
}  // namespace
}  // namespace vantorel::dev
