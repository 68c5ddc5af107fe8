// `FileWatcher`: keeps the index current between folder runs. It holds one recursive tree
// watch per watched folder (a whole-computer root is watched through its everyday folders),
// gathers the paths the notifier reports into batches of one window (2 s) from the first
// path, and handles each batch: vanished paths leave the index with their vectors, existing
// files are re-indexed one by one, directories that appeared are walked. After a batch it
// saves both vector files, emits "watcher-event" and starts the search-cache refresh.
//
// One watcher per index, owned by the application's shared state. Its process loop runs on
// its own thread; `register_watch`, `watch`, `unwatch`, `unwatch_all` and the queries may be
// called from any thread. The watch map has its own short-held lock; its whole-computer roots
// have another, never held together with it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/event_sink.h"
#include "core/json.h"
#include "core/task_runtime.h"
#include "discovery/discovery_hooks.h"
#include "discovery/notice_channel.h"
#include "discovery/tree_notifier.h"
#include "indexer/indexing_pipeline.h"
#include "scope/file_walker.h"
#include "scope/system_exclusions.h"

namespace vantorel::discovery {

struct WatchEntry {
    std::string folder;     // the folder as the user added it (a whole-computer root for its
                            // everyday folders)
    bool whole_pc = false;  // one of a whole-computer root's everyday folders

    bool operator==(const WatchEntry&) const = default;
};
// Watched path (the root of one tree watch) -> its entry.
using WatchMap = std::map<std::string, WatchEntry>;

// The payload of "watcher-event".
struct WatcherEvent {
    std::string event_type;  // "reindexing" or "reindexed"
    std::optional<std::string> path;
    uint64_t files_processed = 0;

    Json to_json() const;  // keys event_type, path, files_processed
};
inline constexpr const char* kWatcherEventName = "watcher-event";

// The folder roots indexed with the whole-computer scope, matched exactly as stored. Any
// thread; one short lock.
class WholePcRoots {
  public:
    void set(std::vector<std::string> roots);
    // Adds `path` when it is indexed with the whole-computer scope, else removes it.
    void note_folder_scope(const std::string& path, bool whole_pc);
    bool contains(const std::string& path) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string> roots_;  // guarded by mutex_
};

enum class ChangeType { Changed, Deleted };
using PendingBatch = std::map<std::string, ChangeType>;
// Changed when the path's status can be read now (links followed), else deleted.
void classify_change(const std::string& path, PendingBatch& batch);

// The deepest watched root that is `path` or contains it; none when no root does.
std::optional<std::pair<std::string, WatchEntry>> containing_root(std::string_view path,
                                                                  const WatchMap& map);

// Whether a reported path goes on to be handled: not a dot or tilde name, inside a watched
// root, no ignored folder name between the root and the path, not private (hidden folders,
// credential files), and under an everyday folder of a whole-computer root neither system-
// excluded nor of an unsupported type.
bool is_indexable_path(std::string_view path, bool is_directory, const WatchMap& map,
                       std::span<const std::string> user_names,
                       const std::optional<std::filesystem::path>& home);

// Whether the notifier puts a watch on a directory below a root: the walker's rules for
// folders (ignored names, hidden names, whole-computer exclusions).
bool should_watch_dir(std::string_view root, std::string_view dir, const WatchEntry& entry,
                      std::span<const std::string> user_names,
                      const std::optional<std::filesystem::path>& home);

struct WatcherDeps {
    const indexer::IndexingPipeline* pipeline = nullptr;  // db, model slots, stores, save
    TaskRuntime* runtime = nullptr;                       // runs the cache refresh and sweeps
    std::shared_ptr<EventSink> events;                    // empty: nothing is emitted
    ReindexFile reindex;                                  // required
    CacheRefresh refresh_search_cache;                    // empty: no refresh
    // Sweeps one watched folder; run for every watched folder after a batch in which the
    // kernel's event queue overflowed.
    std::function<void(const std::string& folder)> sweep_folder;
    indexer::GpuProbe gpu_usable;              // empty: the system's probe
    std::function<uint64_t()> total_ram_mb;    // empty: the machine's memory
    scope::DirectoryLister lister;             // empty: scope::list_subdirectories
    std::optional<scope::WalkHost> walk_host;  // moved-in trees; empty: the current user's
    std::chrono::nanoseconds window = std::chrono::seconds(2);
    // The batching window is timed on its monotonic time.
    std::shared_ptr<const Clock> clock = system_clock();
    NotifierCalls notifier_calls;
    // Told each notice the process loop takes, before it joins a batch, and each close of a
    // batching window, handled or dropped (tests wait on both).
    std::function<void(const Notice& notice)> on_notice;
    std::function<void()> on_window_closed;
    // Told each handled path with "reindexed", "deleted" or "failed" (the dev tool prints it).
    std::function<void(const std::string& path, std::string_view action)> on_handled;
};

class FileWatcher {
  public:
    // Starts the process loop and the notifier; an error when the notifier cannot be made.
    static Result<std::unique_ptr<FileWatcher>> create(WatcherDeps deps);
    ~FileWatcher();  // stops the loop (a batch in hand ends after its current file)
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    Status register_watch(const std::string& path, const WatchEntry& entry);
    // The folder through its everyday folders when it is a whole-computer root, else whole.
    Status watch(const std::string& path);
    Status watch_scoped(const std::string& root, bool whole_pc);
    void unwatch(const std::string& folder);
    void unwatch_all();
    std::set<std::string> watched_paths() const;
    // Watched folders below which the watch limit left directories unwatched.
    std::vector<std::string> partly_watched() const;

    // Paused: reports are dropped until resumed (the sweep reconciles them later).
    void set_paused(bool paused) { paused_->store(paused); }
    bool paused() const { return paused_->load(); }

    // Batches handled so far (those with at least one path left after the filter).
    uint64_t batches() const { return batches_.load(); }
    // A copy of the watch map.
    WatchMap watch_map() const;
    // Read from the pipeline's folder rows when the watcher is made; the folder commands note
    // every change of a folder's scope here.
    WholePcRoots& whole_pc_roots() { return whole_pc_roots_; }
    const WholePcRoots& whole_pc_roots() const { return whole_pc_roots_; }

  private:
    explicit FileWatcher(WatcherDeps deps);

    void process_loop();
    void handle_batch(const PendingBatch& batch, bool overflow);
    void handle_deleted(const std::string& path, const WatchMap& snapshot);
    void handle_directory(const std::string& path, const WatchMap& snapshot,
                          const BatchModels& models, std::set<std::string>& done,
                          uint64_t& handled);
    bool reindex_one(const std::string& path, const BatchModels& models);
    void emit(const WatcherEvent& event) const;
    void told(const std::string& path, std::string_view action) const;

    const WatcherDeps deps_;
    NoticeChannel channel_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<uint64_t> batches_{0};

    mutable std::mutex map_mutex_;
    WatchMap map_;  // guarded by map_mutex_
    WholePcRoots whole_pc_roots_;

    std::unique_ptr<TreeNotifier> notifier_;  // set once in create, before any caller
    std::thread loop_;
};

}  // namespace vantorel::discovery
