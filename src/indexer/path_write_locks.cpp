/*
 * Holds a path by keeping it in the owner's set for the guard's lifetime.
 */
#include "indexer/path_write_locks.h"

#include <utility>

namespace vantorel::indexer {

PathWriteLocks::Guard::Guard(PathWriteLocks& owner, std::string path)
    : owner_(owner), path_(std::move(path)) {
    std::unique_lock lock(owner_.mutex_);
    owner_.released_.wait(lock, [&] { return !owner_.in_flight_.contains(path_); });
    owner_.in_flight_.insert(path_);
}

PathWriteLocks::Guard::~Guard() {
    {
        std::lock_guard lock(owner_.mutex_);
        owner_.in_flight_.erase(path_);
    }
    // Waiters for different paths share this condition variable, so waking just one could pick a
    // writer whose own path is still held.
    owner_.released_.notify_all();
}

bool PathWriteLocks::held(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return in_flight_.contains(path);
}

}  // namespace vantorel::indexer
