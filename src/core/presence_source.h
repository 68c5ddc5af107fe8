// What the resource governor polls to learn whether the user is at the machine, working in this
// application or busy elsewhere: one `PresenceSample` per call of a `PresenceSource`. The
// interface lives here so that the scheduler polls it without knowing the display server;
// platform implements it (X11, or a neutral source without a display). A source is called by
// one thread at a time (the governor's poller).
#pragma once

#include <cstdint>
#include <string_view>

namespace vantorel {

struct PresenceSample {
    uint64_t idle_ms = 0;     // milliseconds since the last user input; 0 when unknown
    bool frontmost = false;   // a window of this process is the active one
    bool fullscreen = false;  // some window covers the primary monitor or is full screen
    bool on_battery = false;
};

class PresenceSource {
  public:
    virtual ~PresenceSource() = default;
    virtual PresenceSample sample() = 0;
    // "x11" or "neutral".
    virtual std::string_view name() const = 0;
};

}  // namespace vantorel
