#include "indexer/ocr_ahead.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "indexer/content_hash.h"
#include "sched/mode_switch.h"

namespace vantorel::indexer {

namespace {
constexpr std::chrono::milliseconds kHeldPoll{100};
}  // namespace

OcrAhead::OcrAhead(const std::vector<scope::FileInfo>& files, std::vector<size_t> candidates,
                   ImageOcr ocr, size_t window, std::function<bool()> held)
    : files_(files),
      candidates_(std::move(candidates)),
      ocr_(std::move(ocr)),
      window_(std::max<size_t>(window, 1)),
      held_(std::move(held)),
      worker_([this] { work(); }) {}

OcrAhead::~OcrAhead() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

void OcrAhead::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(
            lock, [this] { return ending_ || next_ >= candidates_.size() || next_in_window(); });
        if (ending_ || next_ >= candidates_.size()) return;
        if (held_ && held_()) {
            // Looked at again when a candidate comes in reach, and at least every tenth of a
            // second.
            changed_.wait_for(lock, kHeldPoll);
            continue;
        }
        const size_t index = candidates_[next_++];
        if (index < reached_) continue;  // passed over meanwhile
        const std::string& path = files_[index].path;
        working_ = index;
        lock.unlock();
        Made made;
        const std::optional<struct stat> before = regular_file_state(path);
        try {
            made.text = ocr_(path);
        } catch (...) {
            // Thrown again on the run's thread by `take`, as its own call would have thrown.
            made.thrown = std::current_exception();
        }
        // The recogniser's working images of a large picture (tens of MB) go back to the heap,
        // where the allocator would keep them for the rest of the run: handed back to the
        // system at once, so the run's memory does not stay at its largest image's.
        trim_working_set();
        if (before && same_file_state(path, *before)) made.status = before;
        lock.lock();
        working_.reset();
        if (index >= reached_) made_.emplace(index, std::move(made));
        changed_.notify_all();
    }
}

bool OcrAhead::next_in_window() const {
    return next_ < candidates_.size() && candidates_[next_] < reached_ + window_;
}

bool OcrAhead::reach_locked(size_t index) {
    const bool was_in_window = next_in_window();
    reached_ = std::max(reached_, index);
    made_.erase(made_.begin(), made_.lower_bound(reached_));
    // The worker waits for its next candidate to come into the window; the run moves the
    // window at every file, and most moves bring no candidate in (most files are no images).
    return !was_in_window && next_in_window();
}

void OcrAhead::reach(size_t index) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = reach_locked(index);
    }
    if (wake) changed_.notify_all();
}

std::optional<Result<std::string>> OcrAhead::take(size_t index) {
    std::unique_lock lock(mutex_);
    if (reach_locked(index)) changed_.notify_all();
    if (!std::binary_search(candidates_.begin(), candidates_.end(), index)) return std::nullopt;
    // Candidates are recognised in order and the window reaches this one now, so the worker
    // makes it next or is making it: wait for it rather than recognise it a second time. A
    // worker held back by a pause or stop starts nothing more: then this file, unless already
    // in hand, is left to the caller (the worker will not start it).
    while (!made_.contains(index)) {
        if (working_ != index && held_ && held_()) {
            next_ = std::max<size_t>(
                next_, static_cast<size_t>(
                           std::upper_bound(candidates_.begin(), candidates_.end(), index) -
                           candidates_.begin()));
            return std::nullopt;
        }
        changed_.wait_for(lock, kHeldPoll);
    }
    auto it = made_.find(index);
    Made made = std::move(it->second);
    made_.erase(it);
    lock.unlock();
    if (made.thrown) std::rethrow_exception(made.thrown);
    if (!made.status || !same_file_state(files_[index].path, *made.status)) return std::nullopt;
    return std::move(made.text);
}

}  // namespace vantorel::indexer
