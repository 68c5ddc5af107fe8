// The application's one file-watcher slot: empty at start, filled once the watcher is created
// (possibly late, or never when it cannot be made). Copies share the slot. Every method may be
// called from any thread; the slot's lock may be held across a slow call on the watcher (a
// `watch` walks the folder), so other users of the slot wait meanwhile. Never call the slot
// again from inside `with`.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "discovery/file_watcher.h"

namespace vantorel::discovery {

class WatcherSlot {
  public:
    WatcherSlot() : cell_(std::make_shared<Cell>()) {}

    // Runs fn(FileWatcher*) under the slot's lock; the pointer is null while the slot is empty.
    template <typename F>
    auto with(F&& fn) const {
        std::lock_guard lock(cell_->mutex);
        return fn(cell_->watcher.get());
    }
    // Puts `watcher` into the slot; a watcher already there is stopped after the lock is let go.
    void set(std::unique_ptr<FileWatcher> watcher) const {
        std::unique_ptr<FileWatcher> old = exchange(std::move(watcher));
    }
    // Puts `watcher` into the slot and runs fn() before the lock is let go, so the slot's other
    // users wait until fn is done; a watcher already there is stopped after the lock is let go.
    template <typename F>
    void set_while_held(std::unique_ptr<FileWatcher> watcher, F&& fn) const {
        std::unique_ptr<FileWatcher> old;
        std::lock_guard lock(cell_->mutex);
        old = std::exchange(cell_->watcher, std::move(watcher));
        fn();
    }
    // Empties the slot and hands its watcher over (null when there was none).
    std::unique_ptr<FileWatcher> take() const { return exchange(nullptr); }
    bool empty() const {
        std::lock_guard lock(cell_->mutex);
        return cell_->watcher == nullptr;
    }

  private:
    std::unique_ptr<FileWatcher> exchange(std::unique_ptr<FileWatcher> next) const {
        std::lock_guard lock(cell_->mutex);
        return std::exchange(cell_->watcher, std::move(next));
    }

    struct Cell {
        std::mutex mutex;
        std::unique_ptr<FileWatcher> watcher;  // guarded by mutex
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace vantorel::discovery
