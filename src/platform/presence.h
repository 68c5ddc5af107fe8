// Presence sampling: whether the user is at the machine, working in this application or busy
// elsewhere. `PresenceSource` is the interface the resource governor polls; on X11 the sample
// comes from the display server (platform/x11_presence.h), elsewhere (Wayland, no display)
// there is no portable source and the sample is neutral. Battery power comes from the
// kernel's power-supply class in both. `default_presence_source` picks the source for this
// session. A source is called by one thread at a time (the governor's poller).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/power_supply.h"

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

// The sample without a display source: idle 0, frontmost, no full screen; battery as read.
PresenceSample neutral_presence_sample(const std::filesystem::path& power_supply_root);

class NeutralPresenceSource : public PresenceSource {
  public:
    explicit NeutralPresenceSource(std::filesystem::path power_supply_root = kPowerSupplyRoot)
        : power_supply_root_(std::move(power_supply_root)) {}
    PresenceSample sample() override { return neutral_presence_sample(power_supply_root_); }
    std::string_view name() const override { return "neutral"; }

  private:
    const std::filesystem::path power_supply_root_;
};

enum class DisplaySession { X11, Wayland, None };

// Wayland when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set (also when an X server
// for older programs is reachable: it does not see the session's own windows); else X11 when
// DISPLAY is set and not empty; else none. Null pointers are unset variables.
DisplaySession display_session(const char* session_type, const char* wayland_display,
                               const char* display);

// The source for this process's session, read from the environment; a session without an X
// display gets the neutral source, which is logged once.
std::shared_ptr<PresenceSource> default_presence_source();

}  // namespace vantorel
