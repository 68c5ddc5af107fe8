// A shell without a display for running the setup step headless (order tests and
// `vantorel-dev app boot`): a window host whose windows are labels with a visible flag and
// a hot-key service that grabs nothing. Both write every request, in order, into one shared
// `SideEffectLog`, next to the lines the setup step itself notes (task starts, the gate), so
// the order of side effects across windows, hot keys and tasks can be read back. Every
// method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/global_hotkeys.h"
#include "platform/window_host.h"

namespace vantorel {

class SideEffectLog {
  public:
    void note(std::string entry);
    std::vector<std::string> entries() const;
    // The position of the first entry equal to `entry`, or -1.
    long index_of(const std::string& entry) const;
    // The position of the first entry starting with `prefix`, or -1.
    long index_of_prefix(const std::string& prefix) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;  // guarded by mutex_
};

// Entries: "window LABEL show", "... show-unmanaged X,Y", "... hide", "... focus", "...
// unminimize", "... move X,Y",
// "... size WxH", "... float", "... backdrop", "... ignore-cursor", "... accept-cursor",
// "... eval"; "exit CODE".
class RecordingWindowHost final : public WindowHost {
  public:
    explicit RecordingWindowHost(std::shared_ptr<SideEffectLog> log,
                                 std::vector<std::string> labels = {"main", "search",
                                                                    "tray-popup"});

    bool visible(const std::string& label) const;

    bool exists(const std::string& label) override;
    std::optional<bool> is_visible(const std::string& label) override;
    void show(const std::string& label) override;
    void show_unmanaged(const std::string& label, int32_t x, int32_t y) override;
    void hide(const std::string& label) override;
    void focus(const std::string& label) override;
    void unminimize(const std::string& label) override;
    void set_size_logical(const std::string& label, int width, int height) override;
    void set_size_physical(const std::string& label, uint32_t width, uint32_t height) override;
    void set_position_physical(const std::string& label, int32_t x, int32_t y) override;
    void set_ignore_cursor_events(const std::string& label, bool ignore) override;
    void float_above_everything(const std::string& label) override;
    void set_backdrop(const std::string& label, Backdrop backdrop) override;
    void evaluate_script(const std::string& label, const std::string& script) override;
    // One monitor of 1920 × 1080 at the origin.
    Result<std::vector<MonitorInfo>> monitors(const std::string& label) override;
    std::optional<MonitorInfo> primary_monitor(const std::string& label) override;
    std::optional<MonitorInfo> current_monitor(const std::string& label) override;
    std::optional<ScreenPoint> cursor_position() override;
    void request_exit(int code) override;

  private:
    void record(const std::string& label, const std::string& what);

    const std::shared_ptr<SideEffectLog> log_;
    mutable std::mutex mutex_;
    std::map<std::string, bool> visible_;  // guarded by mutex_; label -> shown
};

// Entries: "hotkey register TEXT" (or "hotkey refused TEXT" for a combination set to fail),
// "hotkey unregister TEXT", TEXT being the grab layer's accelerator text ("<Alt>space").
class RecordingHotkeyService final : public HotkeyService {
  public:
    explicit RecordingHotkeyService(std::shared_ptr<SideEffectLog> log,
                                    std::set<std::string> refused = {});

    Status register_hotkey(const Hotkey& hotkey) override;
    void unregister_hotkey(const Hotkey& hotkey) override;

  private:
    const std::shared_ptr<SideEffectLog> log_;
    const std::set<std::string> refused_;
};

}  // namespace vantorel
