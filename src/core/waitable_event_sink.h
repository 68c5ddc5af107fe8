// An event sink that records every event (a `RecordingEventSink`) and lets a caller wait for
// the next one of a name: for tests and the developer tool, which run commands and then wait
// for the events the work they started sends later. `emit` may be called from any thread,
// and so may every reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/event_sink.h"

namespace vantorel {

class WaitableEventSink final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target = std::nullopt) override {
        {
            std::lock_guard lock(mutex_);
            recorded_.emit(event, payload, target);
            ++count_;
        }
        arrived_.notify_all();
    }

    const RecordingEventSink& recorded() const { return recorded_; }
    // How many events were recorded so far: a position for wait_for.
    size_t size() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // The first event named `name` at a position at or after `from`, with its position,
    // waiting at most `limit` for it; nullopt when none came in time.
    std::optional<std::pair<size_t, RecordingEventSink::Event>> wait_for(
        const std::string& name, size_t from, std::chrono::nanoseconds limit) const {
        std::unique_lock lock(mutex_);
        std::optional<std::pair<size_t, RecordingEventSink::Event>> found;
        arrived_.wait_for(lock, limit, [&] {
            if (count_ <= from) return false;
            const auto events = recorded_.events();
            for (size_t i = from; i < events.size(); ++i) {
                if (events[i].name != name) continue;
                found.emplace(i, events[i]);
                return true;
            }
            from = events.size();
            return false;
        });
        return found;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    RecordingEventSink recorded_;
    size_t count_ = 0;  // guarded by mutex_
};

}  // namespace vantorel
