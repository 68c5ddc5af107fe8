/*
 * Chooses where presence samples come from. default_presence_source reads three environment
 * variables, display_session turns them into a session kind, and only X11 gets the display-server
 * source; the other kinds get the neutral one, whose samples vary in battery state alone.
 */
#include "platform/presence.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "core/logging.h"
#include "platform/x11_presence.h"

namespace vantorel {

namespace {
constexpr const char* kPresenceLogTarget = "app_lib::resource_governor";
}  // namespace

PresenceSample neutral_presence_sample(const std::filesystem::path& power_supply_root) {
    PresenceSample s;
    s.frontmost = true;
    s.on_battery = on_battery_power(power_supply_root);
    return s;
}

DisplaySession display_session(const char* session_type, const char* wayland_display,
                               const char* display) {
    // Tested before DISPLAY, since a Wayland session often sets that too: "wayland" with DISPLAY
    // ":0" gives Wayland.
    if ((session_type != nullptr && std::string_view(session_type) == "wayland") ||
        wayland_display != nullptr)
        return DisplaySession::Wayland;
    // An empty DISPLAY counts as unset, whereas an empty WAYLAND_DISPLAY above still means
    // Wayland.
    if (display != nullptr && *display != '\0') return DisplaySession::X11;
    return DisplaySession::None;
}

std::shared_ptr<PresenceSource> default_presence_source() {
    const DisplaySession session = display_session(
        std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
    if (session == DisplaySession::X11)
        return std::make_shared<X11PresenceSource>(X11PresenceSource::Options{});
    // Shared by all calls, so a second neutral source is made without a second message.
    static std::once_flag logged;
    std::call_once(logged, [session] {
        VLOG_INFO(kPresenceLogTarget,
                  "[governor] no presence source on {}: idle time, the active window and full "
                  "screen windows are not sampled (only battery power)",
                  session == DisplaySession::Wayland ? "a Wayland session"
                                                     : "a session without "
                                                       "a display");
    });
    return std::make_shared<NeutralPresenceSource>();
}

}  // namespace vantorel
