// The follow-up suggestions' memory: the most recent (question, answer) key with its
// suggestions, and the lane that lets one follow-up generation run at a time. One object per
// process, held by the shared state (copies of the context share it). The slot's lock is held
// only for a lookup or a store; the lane is taken for a whole generation, waiters served in
// arrival order. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fifo_mutex.h"

namespace vantorel::chat {

class FollowupsCache {
  public:
    // The key of a pair: question then answer, each followed by the byte 0xFF, hashed.
    static uint64_t key_of(std::string_view question, std::string_view answer);

    std::optional<std::vector<std::string>> lookup(uint64_t key) const {
        std::lock_guard lock(mutex_);
        if (slot_ && slot_->first == key) return slot_->second;
        return std::nullopt;
    }
    void store(uint64_t key, std::vector<std::string> suggestions) {
        std::lock_guard lock(mutex_);
        slot_ = std::make_pair(key, std::move(suggestions));
    }

    FifoMutex& lane() { return lane_; }

  private:
    mutable std::mutex mutex_;
    std::optional<std::pair<uint64_t, std::vector<std::string>>> slot_;  // guarded by mutex_
    FifoMutex lane_;
};

}  // namespace vantorel::chat
