// A window host without a display for the shell's tests: windows are labels with a visible
// flag, monitors are a list set by the test, and every operation is recorded in order.
// One test thread at a time; `ops` may be read after the calls.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_host.h"

namespace vantorel::testing {

// Calls that act on a window end in record, which updates the visible flag and the operation list
// under one lock. Only the labels given to the constructor exist; acting on another label does
// nothing and leaves no entry. The monitor, cursor and exit members are plain public fields
// outside that lock, so they must not be changed while another thread calls the host.
class FakeWindowHost final : public WindowHost {
  public:
    // Windows start hidden. The map entry made here is what makes a label exist.
    explicit FakeWindowHost(std::vector<std::string> labels = {"main", "search", "tray-popup"}) {
        for (auto& l : labels) visible_[l] = false;
    }

    std::vector<MonitorInfo> monitor_list;
    std::optional<MonitorInfo> primary;
    std::optional<MonitorInfo> current;
    std::optional<ScreenPoint> cursor;
    // Makes monitors return an error whatever monitor_list holds; the primary, current and cursor
    // queries don't look at it.
    bool monitors_fail = false;
    // Stays -1 until request_exit, so a test can tell an exit with code 0 from none at all.
    int exit_code = -1;

    std::vector<std::string> ops() const {
        std::lock_guard lock(mutex_);
        return ops_;
    }
    void clear_ops() {
        std::lock_guard lock(mutex_);
        ops_.clear();
    }
    // An unknown label counts as hidden here, while is_visible returns no value for it.
    bool visible(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto it = visible_.find(label);
        return it != visible_.end() && it->second;
    }

    bool exists(const std::string& label) override {
        std::lock_guard lock(mutex_);
        return visible_.count(label) > 0;
    }
    std::optional<bool> is_visible(const std::string& label) override {
        std::lock_guard lock(mutex_);
        auto it = visible_.find(label);
        if (it == visible_.end()) return std::nullopt;
        return it->second;
    }
    void show(const std::string& l) override { record(l, "show", true); }
    void show_unmanaged(const std::string& l, int32_t x, int32_t y) override {
        // Passing false leaves the window hidden for visible and is_visible, so this kind of
        // showing is seen only in ops, for example as tray-popup: show_unmanaged 10,20.
        record(l, "show_unmanaged " + std::to_string(x) + "," + std::to_string(y), false);
    }
    void hide(const std::string& l) override { record(l, "hide", false); }
    // No flag is passed, so focusing a hidden window leaves it hidden.
    void focus(const std::string& l) override { record(l, "focus"); }
    void unminimize(const std::string& l) override { record(l, "unminimize"); }
    void set_size_logical(const std::string& l, int w, int h) override {
        // The prefix keeps the two units apart in ops: 800 by 600 is logged as size_logical
        // 800x600 here and as size 800x600 for physical pixels.
        record(l, "size_logical " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_size_physical(const std::string& l, uint32_t w, uint32_t h) override {
        record(l, "size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void set_position_physical(const std::string& l, int32_t x, int32_t y) override {
        record(l, "move " + std::to_string(x) + "," + std::to_string(y));
    }
    void set_ignore_cursor_events(const std::string& l, bool ignore) override {
        record(l, ignore ? "ignore_cursor" : "accept_cursor");
    }
    void float_above_everything(const std::string& l) override { record(l, "float"); }
    void set_backdrop(const std::string& l, Backdrop b) override {
        record(l, std::string("backdrop ") + (b == Backdrop::Off     ? "off"
                                              : b == Backdrop::Glass ? "glass"
                                                                     : "dim"));
    }
    void evaluate_script(const std::string& l, const std::string& script) override {
        record(l, "eval " + script);
    }
    Result<std::vector<MonitorInfo>> monitors(const std::string&) override {
        if (monitors_fail) return Error("monitor query failed");
        return monitor_list;
    }
    std::optional<MonitorInfo> primary_monitor(const std::string&) override { return primary; }
    std::optional<MonitorInfo> current_monitor(const std::string&) override { return current; }
    std::optional<ScreenPoint> cursor_position() override { return cursor; }
    void request_exit(int code) override { exit_code = code; }

  private:
    void record(const std::string& label, const std::string& op,
                std::optional<bool> visible = std::nullopt) {
        std::lock_guard lock(mutex_);
        // The check has to come before the assignment, because operator[] would add the unknown
        // label and make it exist.
        if (!visible_.count(label)) return;
        if (visible) visible_[label] = *visible;
        ops_.push_back(label + ": " + op);
    }

    mutable std::mutex mutex_;
    std::map<std::string, bool> visible_;  // guarded by mutex_
    std::vector<std::string> ops_;         // guarded by mutex_
};

// x and y are signed, so a monitor to the left of the origin can be given as monitor(-1920, 0,
// 1920, 1080).
inline MonitorInfo monitor(int32_t x, int32_t y, uint32_t w, uint32_t h,
                           std::optional<std::string> name = std::nullopt, double scale = 1.0) {
    MonitorInfo m;
    m.x = x;
    m.y = y;
    m.width = w;
    m.height = h;
    m.name = std::move(name);
    m.scale = scale;
    return m;
}

}  // namespace vantorel::testing
