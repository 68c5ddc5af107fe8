// `vantorel-dev sweep --data-dir DIR FOLDER` and `vantorel-dev watch --data-dir DIR [--seconds N]
// FOLDER...`: the sweep of one completely indexed folder, and the file watcher over folders of
// a data folder, opened as the application opens them (keyword-only: no models are loaded).
// The sweep prints each progress record as its event line and then a summary; the watcher
// prints each "watcher-event" and each handled path as JSON lines until SIGINT or the given
// seconds, then a summary. SIGINT stops the sweep.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/app_state_builder.h"
#include "commands/app_discovery.h"
#include "db/database.h"
#include "discovery/file_watcher.h"
#include "discovery/sweep.h"
#include "tools/vantorel-dev/data_folder.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

namespace fs = std::filesystem;

std::atomic<uint32_t> g_watch_interrupts{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
extern "C" void on_interrupt(int) {
    g_watch_interrupts.fetch_add(1);
}

// Counts SIGINT while it lives.
class InterruptCounter {
  public:
    InterruptCounter() {
        g_watch_interrupts = 0;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &old_);
    }
    ~InterruptCounter() { sigaction(SIGINT, &old_, nullptr); }
    InterruptCounter(const InterruptCounter&) = delete;
    InterruptCounter& operator=(const InterruptCounter&) = delete;
    bool interrupted() const { return g_watch_interrupts.load() > 0; }

  private:
    struct sigaction old_ {};
};

// A data folder's shared state, opened as the application opens it; events as JSON lines.
Result<std::unique_ptr<HeadlessApp>> open_index(const std::string& data_dir) {
    HeadlessOptions options;
    options.events = stdout_event_lines();
    return open_headless(data_dir, DataFolderUse::NeedsIndex, std::move(options));
}

// The stored folder row of `folder`, or the message to fail with.
Result<FolderRecord> stored_folder(const Database& db, const std::string& folder,
                                   const std::string& data_dir) {
    VANTOREL_ASSIGN_OR_RETURN(std::vector<FolderRecord> folders, db.get_folders());
    for (FolderRecord& f : folders)
        if (f.path == folder) return std::move(f);
    return make_error("the data folder {} holds no folder {}", data_dir, folder);
}

int run_sweep(const std::vector<std::string>& argv) {
    const char* usage = "usage: vantorel-dev sweep --data-dir DIR FOLDER";
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    if (!dir.error.empty()) return fail(dir.error);
    if (!dir.present || args.size() != 1 || args[0].starts_with("--")) return fail(usage);
    auto index = open_index(dir.value);
    if (!index) return fail(index.error().message());
    const AppState& state = *(*index)->state();
    const std::string folder = folder_key(args[0]);
    auto row = stored_folder(*state.db, folder, dir.value);
    if (!row) return fail(row.error().message());
    if (!row->fully_indexed_at)
        return fail("the folder " + folder + " has not been indexed completely yet");

    InterruptCounter interrupts;
    std::jthread stopper([&](std::stop_token stop) {
        while (!stop.stop_requested() && !interrupts.interrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (interrupts.interrupted()) state.indexing_control.state->store(kIndexingStopped);
    });
    // Records come from the sweep's thread only; the summary follows its end.
    const discovery::SweepDeps deps = app_sweep_deps(state, (*index)->app());
    const discovery::SweepSummary s = discovery::sweep_folder(deps, folder);
    stopper.request_stop();
    Json summary = Json::object();
    summary["walked"] = s.walked;
    summary["reindexed"] = s.reindexed;
    summary["deleted"] = s.deleted;
    print_summary_line(summary);
    return 0;
}

int run_watch(const std::vector<std::string>& argv) {
    const char* usage = "usage: vantorel-dev watch --data-dir DIR [--seconds N] FOLDER...";
    std::vector<std::string> args = argv;
    FlagResult dir = take_flag(args, "--data-dir");
    FlagResult seconds_value = take_flag(args, "--seconds");
    for (const FlagResult* f : {&dir, &seconds_value})
        if (!f->error.empty()) return fail(f->error);
    if (!dir.present || args.empty()) return fail(usage);
    for (const std::string& a : args)
        if (a.starts_with("--")) return fail(usage);
    auto parsed = seconds_flag(seconds_value, "--seconds");
    if (!parsed) return fail(parsed.error().message());
    const std::optional<double> seconds = *parsed;
    auto index = open_index(dir.value);
    if (!index) return fail(index.error().message());
    const AppState& state = *(*index)->state();
    std::vector<FolderRecord> folders;
    for (const std::string& a : args) {
        auto row = stored_folder(*state.db, folder_key(a), dir.value);
        if (!row) return fail(row.error().message());
        folders.push_back(std::move(*row));
    }

    // Events and handled paths come from the watcher's loop thread only.
    discovery::WatcherDeps deps = app_watcher_deps(state, (*index)->app());
    deps.on_handled = [](const std::string& path, std::string_view action) {
        Json line = Json::object();
        line["path"] = path;
        line["action"] = std::string(action);
        print_json_line(line);
    };
    auto watcher = discovery::FileWatcher::create(std::move(deps));
    if (!watcher) return fail("cannot start the file watcher: " + watcher.error().message());
    for (const FolderRecord& f : folders) {
        (*watcher)->whole_pc_roots().note_folder_scope(f.path, f.scope == "whole_pc");
        if (Status st = (*watcher)->watch(f.path); !st)
            return fail("cannot watch " + f.path + ": " + st.error().message());
    }

    InterruptCounter interrupts;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds.value_or(0)));
    while (!interrupts.interrupted() && (!seconds || std::chrono::steady_clock::now() < until))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    Json summary = Json::object();
    Json watched = Json::array();
    for (const std::string& p : (*watcher)->watched_paths()) watched.push_back(p);
    Json partly = Json::array();
    for (const std::string& p : (*watcher)->partly_watched()) partly.push_back(p);
    summary["watched"] = watched;
    summary["partly_watched"] = partly;
    summary["batches"] = (*watcher)->batches();
    watcher->reset();
    print_summary_line(summary);
    return 0;
}

const SubcommandRegistrar sweep_registrar(
    {"sweep",
     "sweep --data-dir DIR FOLDER\n"
     "                               reconciles a completely indexed folder with the disk; each\n"
     "                               progress event as a JSON line, then a summary",
     run_sweep});
const SubcommandRegistrar watch_registrar(
    {"watch",
     "watch --data-dir DIR [--seconds N] FOLDER...\n"
     "                               watches indexed folders; each watcher event and handled\n"
     "                               path as a JSON line until SIGINT or N seconds, then a summary",
     run_watch});

}  // namespace
}  // namespace vantorel::dev
