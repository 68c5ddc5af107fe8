// What the application asks of its windows, by label: show, hide, place, query monitors,
// run a script in the page. The GTK implementation posts every change to the UI thread in
// call order and waits for the UI thread's answer to queries; a fake serves the tests.
// Every method may be called from any thread. Failures of single operations are dropped
// (they return nothing); only the monitor list reports an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantorel {

// One monitor in physical pixels of the global desktop space.
struct MonitorInfo {
    std::optional<std::string> name;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double scale = 1.0;

    bool same_rect(const MonitorInfo& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

struct ScreenPoint {
    int32_t x = 0;
    int32_t y = 0;
};

// The overlay's backdrop: "dim" and "glass" tint the window (real translucency where a
// compositor exists), "off" leaves only the page's own style.
enum class Backdrop { Off, Glass, Dim };

class WindowHost {
  public:
    virtual ~WindowHost() = default;

    virtual bool exists(const std::string& label) = 0;
    // Whether the window is shown to the user; one mapped by `show_unmanaged` is not. nullopt
    // when the window is missing or the query failed.
    virtual std::optional<bool> is_visible(const std::string& label) = 0;

    // A show maps the window as an ordinary one, which the window manager places, stacks and
    // focuses (it may also pull a window placed off screen back into view).
    virtual void show(const std::string& label) = 0;
    // Maps the window at (x, y), physical pixels, out of the window manager's hands: nothing
    // moves, sizes or focuses it, so a place outside every monitor stays unseen while the page
    // lays out and paints, and keeps what it drew (a web view hidden for a while drops its
    // drawn layers and draws everything again when shown). Ignored while the window is shown;
    // the next hide or show ends it.
    virtual void show_unmanaged(const std::string& label, int32_t x, int32_t y) = 0;
    virtual void hide(const std::string& label) = 0;
    virtual void focus(const std::string& label) = 0;
    virtual void unminimize(const std::string& label) = 0;
    virtual void set_size_logical(const std::string& label, int width, int height) = 0;
    virtual void set_size_physical(const std::string& label, uint32_t width, uint32_t height) = 0;
    virtual void set_position_physical(const std::string& label, int32_t x, int32_t y) = 0;
    // A window that ignores the cursor lets clicks through to what lies below it.
    virtual void set_ignore_cursor_events(const std::string& label, bool ignore) = 0;
    // Keeps the window above all others, on every workspace, out of the task bar.
    virtual void float_above_everything(const std::string& label) = 0;
    virtual void set_backdrop(const std::string& label, Backdrop backdrop) = 0;
    virtual void evaluate_script(const std::string& label, const std::string& script) = 0;

    // The monitors in the order the window system lists them.
    virtual Result<std::vector<MonitorInfo>> monitors(const std::string& label) = 0;
    virtual std::optional<MonitorInfo> primary_monitor(const std::string& label) = 0;
    virtual std::optional<MonitorInfo> current_monitor(const std::string& label) = 0;
    virtual std::optional<ScreenPoint> cursor_position() = 0;
    // The window as other programs name it to stack their own above it: "x11:" + its X
    // window id in hexadecimal; empty when the window is missing, not realised or not on X11.
    virtual std::string window_handle(const std::string& label) {
        (void)label;
        return {};
    }

    // Ends the event loop; the process exits with `code`.
    virtual void request_exit(int code) = 0;
};

// A host without windows (the developer program): every window is missing.
class NoWindowHost final : public WindowHost {
  public:
    bool exists(const std::string&) override { return false; }
    std::optional<bool> is_visible(const std::string&) override { return std::nullopt; }
    void show(const std::string&) override {}
    void show_unmanaged(const std::string&, int32_t, int32_t) override {}
    void hide(const std::string&) override {}
    void focus(const std::string&) override {}
    void unminimize(const std::string&) override {}
    void set_size_logical(const std::string&, int, int) override {}
    void set_size_physical(const std::string&, uint32_t, uint32_t) override {}
    void set_position_physical(const std::string&, int32_t, int32_t) override {}
    void set_ignore_cursor_events(const std::string&, bool) override {}
    void float_above_everything(const std::string&) override {}
    void set_backdrop(const std::string&, Backdrop) override {}
    void evaluate_script(const std::string&, const std::string&) override {}
    Result<std::vector<MonitorInfo>> monitors(const std::string&) override {
        return Error("no window system");
    }
    std::optional<MonitorInfo> primary_monitor(const std::string&) override { return {}; }
    std::optional<MonitorInfo> current_monitor(const std::string&) override { return {}; }
    std::optional<ScreenPoint> cursor_position() override { return {}; }
    void request_exit(int) override {}
};

}  // namespace vantorel
