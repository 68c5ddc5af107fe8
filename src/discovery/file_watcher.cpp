/*
 * Turns raw change notices into index updates. The notifier's callback puts notices into a
 * channel, and a loop thread gathers them for a fixed window, keeps one entry per path, filters
 * the paths against a snapshot of the watch map and then re-indexes or removes them. Watching and
 * unwatching happen outside that loop and share the map with it under a mutex. A lost-events
 * notice asks for a sweep of the watched folders instead of naming paths. Shutdown depends on
 * order: stop flag, notifier, channel, then the join.
 */
#include "discovery/file_watcher.h"

#include <sys/stat.h>

#include "core/logging.h"
#include "core/settings_keys.h"
#include "core/system_info.h"
#include "discovery/index_calls.h"
#include "sched/gpu_permit.h"
#include "scope/walk_scope.h"

namespace vantorel::discovery {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileWatcherLogTarget = "app_lib::watcher";

// The path's last component; "" for "/" or an empty path.
std::string_view final_name(std::string_view path) {
    path = trim_trailing_slashes(path);
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Both sides are trimmed before the comparison, so "/data/" and "/data" count as the same root.
bool same_or_below(std::string_view path, std::string_view root) {
    return trim_trailing_slashes(path) == trim_trailing_slashes(root) || path_is_under(path, root);
}

// Every component of `path` strictly between `root` and its final name.
std::vector<std::string_view> middle_components(std::string_view root, std::string_view path) {
    std::vector<std::string_view> out;
    root = trim_trailing_slashes(root);
    if (!path_is_under(path, root)) return out;
    // For root "/data" and path "/data/a/b/c.txt" the rest is "a/b/c.txt" and the result is "a",
    // "b"; the final name has no slash after it and so stays out.
    std::string_view rest = path.substr(root.size() + 1);
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
        // A doubled slash gives an empty component, which is skipped.
        if (slash > 0) out.push_back(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// A setting that cannot be read gives the empty set, so no extension is then treated as disabled.
scope::ExtensionSet read_disabled(const Database& db) {
    scope::ExtensionSet disabled;
    if (auto stored = db.get_setting(settings::kDisabledExtensions); stored)
        disabled = scope::extension_set(settings::read_disabled_extensions(*stored));
    return disabled;
}

}  // namespace

Json WatcherEvent::to_json() const {
    Json j = Json::object();
    j["event_type"] = event_type;
    // The key is present even without a path, with null as its value.
    j["path"] = path ? Json(*path) : Json(nullptr);
    j["files_processed"] = files_processed;
    return j;
}

void WholePcRoots::set(std::vector<std::string> roots) {
    std::lock_guard lock(mutex_);
    roots_ = std::set<std::string>(roots.begin(), roots.end());
}

// Either call can be repeated without effect. Paths are compared here and in `contains` as exact
// text, so callers must use one spelling for a folder.
void WholePcRoots::note_folder_scope(const std::string& path, bool whole_pc) {
    std::lock_guard lock(mutex_);
    if (whole_pc) {
        roots_.insert(path);
    } else {
        roots_.erase(path);
    }
}

bool WholePcRoots::contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return roots_.contains(path);
}

// The disk's state at this moment decides, not the kind of event reported. A later notice for the
// same path overwrites the entry: a file created and then deleted within one window ends as
// Deleted.
void classify_change(const std::string& path, PendingBatch& batch) {
    struct stat st {};
    batch[path] = ::stat(path.c_str(), &st) == 0 ? ChangeType::Changed : ChangeType::Deleted;
}

// The deepest root wins. With "/data" and "/data/photos" both watched, "/data/photos/a.jpg"
// belongs to "/data/photos" and follows that entry's rules. Lengths are compared without trailing
// slashes, so a differently written key gains no advantage.
std::optional<std::pair<std::string, WatchEntry>> containing_root(std::string_view path,
                                                                  const WatchMap& map) {
    std::optional<std::pair<std::string, WatchEntry>> best;
    for (const auto& [root, entry] : map) {
        if (!same_or_below(path, root)) continue;
        if (!best || trim_trailing_slashes(root).size() > trim_trailing_slashes(best->first).size())
            best = {root, entry};
    }
    return best;
}

// Decides whether a reported path may reach the index. The rules depend on the root that holds the
// path, so the name test, which needs no root, comes first. `handle_directory` uses this test
// again for the files its walk finds.
bool is_indexable_path(std::string_view path, bool is_directory, const WatchMap& map,
                       std::span<const std::string> user_names,
                       const std::optional<fs::path>& home) {
    const std::string_view name = final_name(path);
    if (!name.empty() && (name.front() == '.' || name.front() == '~')) return false;
    // A path no watched root holds comes from a folder unwatched since the report.
    const auto root = containing_root(path, map);
    if (!root) return false;
    for (std::string_view component : middle_components(root->first, path))
        if (scope::is_ignored_dir_name(component)) return false;
    if (scope::is_private_path(root->first, path, is_directory)) return false;
    if (root->second.whole_pc) {
        // The exclusion is measured from the whole-PC root in `folder`, not from the everyday
        // folder that is the map's key.
        if (scope::is_system_excluded(root->second.folder, fs::path(path), user_names, home))
            return false;
        // This extension test applies to whole-PC roots; below an explicitly chosen folder other
        // file types pass here. Directories are exempt because their contents are judged one by
        // one after a walk.
        if (!is_directory && !scope::has_supported_extension(fs::path(path))) return false;
    }
    return true;
}

// The directory filter given to the notifier with a tree. It is separate from `is_indexable_path`,
// which still has to judge the files reported from inside a directory accepted here.
bool should_watch_dir(std::string_view root, std::string_view dir, const WatchEntry& entry,
                      std::span<const std::string> user_names,
                      const std::optional<fs::path>& home) {
    const std::string_view name = final_name(dir);
    if (scope::FileWalker::is_ignored_dir(name, true)) return false;
    if (scope::is_private_path(root, dir, true)) return false;
    if (entry.whole_pc) {
        // An unknown home directory is passed on as empty text.
        const std::string home_text = home ? home->string() : std::string();
        if (scope::is_system_excluded_entry(entry.folder, dir, user_names, home_text, false))
            return false;
    }
    return true;
}

// The whole-PC roots are loaded before the object is handed out, so that `watch` can already tell
// the two scopes apart. The loop thread starts before the notifier exists, which means the first
// notice already has a receiver. Both hold a raw pointer, which stays valid because the object
// lives on the heap and its destructor ends them.
Result<std::unique_ptr<FileWatcher>> FileWatcher::create(WatcherDeps deps) {
    std::unique_ptr<FileWatcher> w(new FileWatcher(std::move(deps)));
    if (w->deps_.pipeline != nullptr) {
        // An unreadable folder list leaves the set empty: those roots are then watched whole.
        if (auto folders = w->deps_.pipeline->db().get_folders(); folders) {
            std::vector<std::string> roots;
            for (const FolderRecord& f : *folders)
                if (scope::walk_scope_from_stored(f.scope) == scope::WalkScope::WholePc)
                    roots.push_back(f.path);
            w->whole_pc_roots_.set(std::move(roots));
        }
    }
    FileWatcher* raw = w.get();
    w->loop_ = std::thread([raw] { raw->process_loop(); });
    auto notifier = TreeNotifier::create([raw](Notice n) { raw->channel_.send(std::move(n)); },
                                         raw->deps_.notifier_calls);
    if (!notifier) {
        // The loop finds its channel closed and ends with its exit line.
        w->channel_.close();
        // Returning destroys `w`, whose destructor joins the loop thread; closing the channel is
        // what lets that join finish.
        return std::move(notifier).error();
    }
    w->notifier_ = std::move(notifier).value();
    return w;
}

FileWatcher::FileWatcher(WatcherDeps deps) : deps_(std::move(deps)), channel_(deps_.clock) {}

// The flag comes first so that a running batch or walk stops early. The notifier goes before the
// channel closes, and the join comes last, while the members the loop uses still exist.
FileWatcher::~FileWatcher() {
    stop_->store(true);
    notifier_.reset();  // the only sender
    channel_.close();
    if (loop_.joinable()) loop_.join();
}

Status FileWatcher::register_watch(const std::string& path, const WatchEntry& entry) {
    {
        std::lock_guard lock(map_mutex_);
        if (auto it = map_.find(path); it != map_.end()) {
            // An explicit choice replaces a whole-PC entry on the same path, but never the
            // reverse. Registering an already watched path otherwise changes nothing, so repeated
            // calls are harmless.
            if (!entry.whole_pc && it->second.whole_pc) {
                it->second = entry;
                VLOG_INFO(kFileWatcherLogTarget,
                          "Watch on {} is now explicit (was a whole-PC everyday root)", path);
            }
            return {};
        }
    }
    const std::vector<std::string> names = scope::current_user_names();
    const std::optional<fs::path> home = scope::current_home_dir();
    // The filter owns copies of everything it needs, so it can outlive this call and takes no lock
    // on the map.
    DirFilter filter = [path, entry, names, home](std::string_view dir) {
        return should_watch_dir(path, dir, entry, names, home);
    };
    // The map is written after the tree has been added: a failure here leaves no entry for a
    // folder that is not watched. The mutex is not held during the call.
    VANTOREL_TRY(notifier_->add_tree(path, std::move(filter)));
    {
        std::lock_guard lock(map_mutex_);
        map_[path] = entry;
    }
    VLOG_INFO(kFileWatcherLogTarget, "Watching folder: {}", path);
    return {};
}

// The recorded scope decides, so a change of scope must be noted in `whole_pc_roots_` before the
// folder is watched.
Status FileWatcher::watch(const std::string& path) {
    return watch_scoped(path, whole_pc_roots_.contains(path));
}

// An explicit folder is registered as its own root. A whole-PC root is replaced by its everyday
// folders, and a failure on one of them is logged without stopping the others or failing the call.
Status FileWatcher::watch_scoped(const std::string& root, bool whole_pc) {
    if (!whole_pc) return register_watch(root, WatchEntry{root, false});
    const std::vector<std::string> names = scope::current_user_names();
    const scope::DirectoryLister lister =
        deps_.lister ? deps_.lister : scope::DirectoryLister(scope::list_subdirectories);
    const std::vector<fs::path> everyday =
        scope::everyday_watch_roots(root, names, scope::current_home_dir(), lister);
    if (everyday.empty()) {
        VLOG_WARN(kFileWatcherLogTarget,
                  "Whole-PC root {} has no everyday folders to watch (drive offline?)", root);
        return {};
    }
    size_t ok = 0;
    for (const fs::path& f : everyday) {
        // The everyday folder becomes the key while the entry keeps the whole-PC root. `unwatch`
        // can thus find these watches by that root, and `watched_paths` reports it once.
        if (Status st = register_watch(f.string(), WatchEntry{root, true}); !st) {
            VLOG_WARN(kFileWatcherLogTarget, "Whole-PC {}: could not watch {}: {}", root,
                      f.string(), st.error().message());
        } else {
            ++ok;
        }
    }
    VLOG_INFO(kFileWatcherLogTarget, "Whole-PC root {}: watching {} of {} everyday folders", root,
              ok, everyday.size());
    return {};
}

// The folder may be a key itself or the whole-PC root behind several keys. The keys are collected
// first, so the map is not changed while it is iterated and the notifier is called without the
// mutex.
void FileWatcher::unwatch(const std::string& folder) {
    std::vector<std::string> keys;
    {
        std::lock_guard lock(map_mutex_);
        for (const auto& [key, entry] : map_)
            if (fs::path(key) == fs::path(folder) || fs::path(entry.folder) == fs::path(folder))
                keys.push_back(key);
    }
    for (const std::string& key : keys) {
        notifier_->remove_tree(key);
        {
            std::lock_guard lock(map_mutex_);
            // Once the entry is gone, notices still waiting for this tree fail the root test in
            // the next batch, unless another root holds them.
            map_.erase(key);
        }
        VLOG_INFO(kFileWatcherLogTarget, "Unwatched folder: {}", key);
    }
}

void FileWatcher::unwatch_all() {
    WatchMap taken;
    {
        std::lock_guard lock(map_mutex_);
        // The swap empties the map in one step, so a batch that takes its snapshot afterwards
        // finds no roots, even while the trees are still being removed.
        taken.swap(map_);
    }
    for (const auto& [key, entry] : taken) notifier_->remove_tree(key);
}

std::set<std::string> FileWatcher::watched_paths() const {
    std::lock_guard lock(map_mutex_);
    std::set<std::string> out;
    for (const auto& [key, entry] : map_) out.insert(entry.folder);
    return out;
}

std::vector<std::string> FileWatcher::partly_watched() const {
    return notifier_ ? notifier_->partly_watched() : std::vector<std::string>{};
}

// Returns a copy, which lets a batch work on one fixed view without holding the mutex.
WatchMap FileWatcher::watch_map() const {
    std::lock_guard lock(map_mutex_);
    return map_;
}

void FileWatcher::emit(const WatcherEvent& event) const {
    if (deps_.events) deps_.events->emit(kWatcherEventName, event.to_json());
}

void FileWatcher::told(const std::string& path, std::string_view action) const {
    if (deps_.on_handled) deps_.on_handled(path, action);
}

// The window runs from the first notice and later ones do not extend it, so steady activity cannot
// postpone a batch forever. With a window of 2 s, notices at 0 s and 1.5 s are handled together at
// 2 s, and one at 2.1 s opens the next window.
void FileWatcher::process_loop() {
    using TimePoint = NoticeChannel::TimePoint;
    const auto window = std::chrono::duration_cast<TimePoint::duration>(deps_.window);
    const auto took = [this](const Notice& n) {
        if (deps_.on_notice) deps_.on_notice(n);
    };
    while (!stop_->load()) {
        std::optional<Notice> first = channel_.receive();
        if (!first || stop_->load()) break;
        took(*first);
        const TimePoint deadline = channel_.now() + window;
        // The pause is read once per window: pausing after this point does not discard the batch
        // being gathered, and resuming takes effect with the next window.
        if (paused_->load()) {
            // Lost, not deferred: the sweep reconciles what a pause missed.
            while (channel_.now() < deadline && !stop_->load()) {
                bool closed = false;
                if (std::optional<Notice> n = channel_.receive_until(deadline, &closed)) {
                    took(*n);
                } else if (closed) {
                    break;
                }
            }
            if (deps_.on_window_closed) deps_.on_window_closed();
            continue;
        }
        PendingBatch batch;
        bool overflow = false;
        const auto add = [&](const Notice& n) {
            if (n.kind == Notice::Kind::Overflow) {
                // The flag is kept beside the batch, so paths gathered in the same window are
                // still handled before the sweep is started.
                overflow = true;
            } else {
                classify_change(n.path, batch);
            }
        };
        add(*first);
        while (channel_.now() < deadline && !stop_->load()) {
            bool closed = false;
            if (std::optional<Notice> n = channel_.receive_until(deadline, &closed)) {
                took(*n);
                add(*n);
            } else if (closed) {
                // Closed by the watcher's end: nothing is handled any more, so no waiting for
                // the window (on a clock that only moves when told, that wait never ended).
                if (stop_->load()) break;
                // Closed otherwise: the batch still closes at its deadline.
                channel_.wait_until(std::min(deadline, channel_.now() + window / 20));
            }
        }
        // After a stop the gathered paths are dropped, not handled late.
        if (stop_->load()) break;
        handle_batch(batch, overflow);
        if (deps_.on_window_closed) deps_.on_window_closed();
    }
    VLOG_INFO(kFileWatcherLogTarget, "Watcher process loop exited");
}

void FileWatcher::handle_batch(const PendingBatch& batch, bool overflow) {
    // One snapshot serves the whole batch, so a folder unwatched meanwhile does not change the
    // rules halfway through.
    const WatchMap snapshot = watch_map();
    const std::vector<std::string> names = scope::current_user_names();
    const std::optional<fs::path> home = scope::current_home_dir();
    std::vector<std::pair<std::string, ChangeType>> kept;
    for (const auto& [path, kind] : batch) {
        std::error_code ec;
        // A deleted path can no longer be asked for its type and counts as a file. The error code
        // keeps a path that vanishes at this moment from throwing.
        const bool is_dir = kind == ChangeType::Changed && fs::is_directory(path, ec);
        if (is_indexable_path(path, is_dir, snapshot, names, home)) kept.emplace_back(path, kind);
    }
    if (!kept.empty()) {
        batches_.fetch_add(1);
        VLOG_INFO(kFileWatcherLogTarget, "File watcher: processing {} changed files", kept.size());
        // This event counts kept paths, while the closing one counts handled files. One new
        // directory with 40 files that are all re-indexed reports 1 here and 40 at the end.
        emit({"reindexing", std::nullopt, kept.size()});

        const indexer::IndexingPipeline& p = *deps_.pipeline;
        // Read once, so the whole batch uses the same models even if a slot is swapped meanwhile.
        const BatchModels models =
            read_batch_models(p.model_slots(), p.db(), deps_.gpu_usable,
                              deps_.total_ram_mb ? deps_.total_ram_mb() : vantorel::total_ram_mb());
        uint64_t handled = 0;
        // Shared with `handle_directory`. If a batch holds both "/d/new" and "/d/new/a.txt", the
        // file is re-indexed once, whichever of the two comes first.
        std::set<std::string> done;
        for (const auto& [path, kind] : kept) {
            if (stop_->load()) break;
            if (done.contains(path)) continue;
            done.insert(path);
            if (kind == ChangeType::Deleted) {
                handle_deleted(path, snapshot);
                ++handled;
                told(path, "deleted");
                continue;
            }
            std::error_code ec;
            if (fs::is_directory(path, ec)) {
                handle_directory(path, snapshot, models, done, handled);
            } else if (reindex_one(path, models)) {
                ++handled;
            }
        }
        if (handled > 0) {
            // Both files, the image one also when empty, so removed vectors stay removed.
            p.save_vectors();
            emit({"reindexed", std::nullopt, handled});
            VLOG_INFO(kFileWatcherLogTarget, "Watcher: reindexed {} files", handled);
            if (deps_.refresh_search_cache && deps_.runtime != nullptr) {
                // The refresh runs in the background so the loop can return to its channel. The
                // task holds its own copy of the callable and does not refer to the watcher.
                deps_.runtime->background().post([refresh = deps_.refresh_search_cache] {
                    if (Status st = refresh(); !st)
                        VLOG_WARN(kFileWatcherLogTarget, "Watcher: failed to warm search cache: {}",
                                  st.error().message());
                });
            }
        }
    }
    // Outside the test for kept paths, because an overflow may arrive with no usable path at all.
    if (overflow) {
        VLOG_WARN(kFileWatcherLogTarget,
                  "File watcher: the kernel's event queue overflowed and events were lost; "
                  "sweeping every watched folder");
        if (deps_.sweep_folder && deps_.runtime != nullptr) {
            std::set<std::string> folders;
            // Several everyday folders can share one whole-PC root; the set makes that root be
            // swept once.
            for (const auto& [key, entry] : snapshot) folders.insert(entry.folder);
            deps_.runtime->spawn("watcher-overflow-sweep",
                                 [sweep = deps_.sweep_folder, folders](std::stop_token stop) {
                                     for (const std::string& f : folders) {
                                         if (stop.stop_requested()) return;
                                         sweep(f);
                                     }
                                 });
        }
    }
}

// Removes a vanished file by its own row, or a vanished directory by the rows found below it. The
// stored rows have to tell the two apart, as the disk no longer can.
void FileWatcher::handle_deleted(const std::string& path, const WatchMap& snapshot) {
    const indexer::IndexingPipeline& p = *deps_.pipeline;
    const Database& db = p.db();
    auto row = db.get_file_by_path(path);
    if (!row) return;  // counted as handled; nothing removed
    // Two levels are tested: the lookup itself succeeded above, and here it either found a row or
    // found none.
    if (*row) {
        if (remove_from_index(p, path, kFileWatcherLogTarget))
            VLOG_DEBUG(kFileWatcherLogTarget, "Watcher: removed {}", path);
        return;
    }
    // No row of its own: a vanished directory, whose rows would otherwise point nowhere.
    // A root that is itself gone is an unmounted drive or a moved folder: nothing is deleted.
    const auto root = containing_root(path, snapshot);
    std::error_code ec;
    if (!root || !fs::is_directory(root->first, ec)) return;
    auto below = db.get_indexed_file_states(path);
    if (!below) return;
    size_t removed = 0;
    for (size_t n = 0; n < below->size(); ++n)
        if (remove_from_index(p, below->path(n), kFileWatcherLogTarget)) ++removed;
    if (removed > 0)
        VLOG_DEBUG(kFileWatcherLogTarget, "Watcher: removed {} file(s) below {}", removed, path);
}

// The notice for a directory that was moved in may be the only one for everything inside it, so
// its files are found by a walk. Each success adds to the caller's `handled`; the directory itself
// is not counted.
void FileWatcher::handle_directory(const std::string& path, const WatchMap& snapshot,
                                   const BatchModels& models, std::set<std::string>& done,
                                   uint64_t& handled) {
    const auto root = containing_root(path, snapshot);
    if (!root) return;
    const Database& db = deps_.pipeline->db();
    // A scope that cannot be read leaves the directory to the next sweep of its folder.
    const auto stored_scope = db.get_folder_scope(root->second.folder);
    if (!stored_scope) {
        VLOG_WARN(kFileWatcherLogTarget,
                  "Watcher: {} left to the next sweep — cannot read the scope of {}: {}",
                  log_escape(path), log_escape(root->second.folder),
                  stored_scope.error().message());
        return;
    }
    // The stored scope of the watched folder governs the walk, so files found this way follow the
    // folder's current setting.
    const scope::WalkScope walk_scope = scope::walk_scope_from_stored(*stored_scope);
    const scope::ExtensionSet disabled = read_disabled(db);
    // The watcher's stop is the walk's cancel: a quit during a large move ends the walk.
    const scope::ExtensionSet* skip = disabled.empty() ? nullptr : &disabled;
    const std::vector<scope::FileInfo> files =
        deps_.walk_host ? scope::FileWalker::walk_with_scope(path, stop_.get(), skip, walk_scope,
                                                             *deps_.walk_host)
                        : scope::FileWalker::walk_with_scope(path, stop_.get(), skip, walk_scope);
    // A cancelled walk may have returned part of the files, so its list is not used.
    if (stop_->load()) return;
    const std::vector<std::string> names = scope::current_user_names();
    const std::optional<fs::path> home = scope::current_home_dir();
    for (const scope::FileInfo& f : files) {
        if (stop_->load()) return;
        // The path is marked before it is tested, so one refused below is not tried again in this
        // batch.
        if (!done.insert(f.path).second) continue;
        // The walk started below the root: the root's own rules are applied again.
        if (!is_indexable_path(f.path, false, snapshot, names, home)) continue;
        if (reindex_one(f.path, models)) ++handled;
    }
}

// A failure is logged and reported but not retried here; the false result keeps the file out of
// the batch's count.
bool FileWatcher::reindex_one(const std::string& path, const BatchModels& models) {
    Status st;
    {
        // The permit covers the re-index call alone. The block releases it before the logging and
        // callbacks, and it is taken anew for each file, so a long batch does not hold it
        // throughout.
        const gpu::BackgroundGpuPermit permit = gpu::background_gpu_permit();
        st = deps_.reindex(path, models);
    }
    if (!st) {
        VLOG_WARN(kFileWatcherLogTarget, "Watcher: failed to reindex {}: {}", path,
                  st.error().message());
        told(path, "failed");
        return false;
    }
    told(path, "reindexed");
    return true;
}

}  // namespace vantorel::discovery
