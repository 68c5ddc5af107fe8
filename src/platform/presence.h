// Presence sampling: the sources of the `PresenceSource` interface (core/presence_source.h)
// that the resource governor polls. On X11 the sample comes from the display server
// (platform/x11_presence.h); elsewhere (Wayland, no display) there is no portable source and
// the sample is neutral. Battery power comes from the kernel's power-supply class in both.
// `default_presence_source` picks the source for this session. A source is called by one
// thread at a time (the governor's poller).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/presence_source.h"
#include "platform/power_supply.h"

namespace vantorel {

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
