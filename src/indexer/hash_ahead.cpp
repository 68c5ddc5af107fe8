#include "indexer/hash_ahead.h"

#include <algorithm>
#include <filesystem>

#include "core/system_info.h"
#include "indexer/content_hash.h"

namespace vantorel::indexer {

HashAhead::HashAhead(const std::vector<scope::FileInfo>& files, size_t workers, size_t window)
    : files_(files), window_(std::max<size_t>(window, 1)), slots_(window_) {
    workers = std::min(workers, files.size());
    workers_.reserve(workers);
    for (size_t w = 0; w < workers; ++w) workers_.emplace_back([this] { work(); });
}

HashAhead::~HashAhead() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    window_moved_.notify_all();
    workers_.clear();  // joins
}

size_t HashAhead::default_workers() {
    // The run's own thread hashes too; a few readers are enough to keep the disk and the
    // cache busy without taking the machine.
    // The cores this process may run on, not the machine's.
    const size_t cores = usable_cpu_count();
    return cores <= 1 ? 0 : std::min<size_t>(cores - 1, 3);
}

void HashAhead::read_next(std::unique_lock<std::mutex>& lock) {
    const size_t index = next_++;
    const scope::FileInfo& file = files_[index];
    if (file.name_only) return;
    lock.unlock();
    Slot result;
    result.index = index;
    result.hash = compute_file_hash(file.path, result.status);
    result.done = true;
    lock.lock();
    // A file passed over meanwhile is not wanted, and its slot may already hold a file one
    // window further on.
    if (index < taken_) return;
    slots_[index % window_] = std::move(result);
}

bool HashAhead::may_start_next() const {
    return next_ < files_.size() && next_ < taken_ + window_;
}

void HashAhead::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        window_moved_.wait(
            lock, [this] { return ending_ || next_ >= files_.size() || may_start_next(); });
        if (ending_ || next_ >= files_.size()) return;
        read_next(lock);
    }
}

std::optional<std::string> HashAhead::take(size_t index) {
    const scope::FileInfo& file = files_[index];
    std::unique_lock lock(mutex_);
    if (file.name_only || next_ <= index) {
        // Not started by any worker: this thread hashes it, and the workers go on after it.
        next_ = std::max(next_, index + 1);
        taken_ = index + 1;
        lock.unlock();
        window_moved_.notify_all();
        if (file.name_only) return name_only_hash(file.size, file.modified);
        return compute_file_hash(file.path);
    }
    // A worker has started it. Until its hash is there this thread reads the next files no
    // worker has started, as a worker would, rather than read this one a second time; it
    // never waits for a worker: when the window leaves nothing to start and the hash is still
    // not there, it reads the file itself (on a busy machine a wait for another thread to be
    // scheduled costs more than the read) and the late result is dropped.
    Slot& slot = slots_[index % window_];
    Slot got;
    for (;;) {
        if (slot.done && slot.index == index) {
            got = std::move(slot);
            slot.done = false;
            break;
        }
        if (!may_start_next()) break;
        read_next(lock);
    }
    taken_ = index + 1;
    // The window moved by one file: one worker can start it. Waking every worker for it made
    // the others sleep again at once, and each wake-up of another thread costs this thread
    // more than a small file's hash on a virtual machine.
    const bool startable = may_start_next();
    lock.unlock();
    if (startable) window_moved_.notify_one();
    if (got.hash && same_file_state(file.path, got.status)) return std::move(got.hash);
    return compute_file_hash(file.path);
}

}  // namespace vantorel::indexer
