// The channel from lower layers to the front end: a named event with a JSON payload. The
// application layer implements it over the webviews; `RecordingEventSink` records events for
// tests. `emit` may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantorel {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // `target` names one window ("main", "search", "tray"); nullopt sends to every window.
    virtual void emit(const std::string& event, const Json& payload,
                      const std::optional<std::string>& target = std::nullopt) = 0;
};

// Drops every event; for callers that have nobody listening.
class NullEventSink final : public EventSink {
  public:
    void emit(const std::string&, const Json&, const std::optional<std::string>&) override {}
};

class RecordingEventSink final : public EventSink {
  public:
    struct Event {
        std::string name;
        Json payload;
        std::optional<std::string> target;
    };

    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target = std::nullopt) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload, target});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<Event> named(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;  // guarded by mutex_
};

}  // namespace vantorel
