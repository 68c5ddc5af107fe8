/*
 * Stands in for the windows and the hot-key grabs by turning each request into one line of text in
 * a shared log. Window requests go through `record`, which updates the shown flag and then notes
 * the line; hot-key requests and the exit request note theirs directly. The log and the window
 * host each have their own mutex, and the two are not held together.
 */
#include "app/recording_shell.h"

#include <algorithm>

namespace vantorel {

void SideEffectLog::note(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

// Returns a copy made under the lock, so a reader can walk it while other threads still add
// entries.
std::vector<std::string> SideEffectLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// Since -1 sorts before every real position, a test that one entry precedes another must also
// check that the first was found.
long SideEffectLog::index_of(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    return it == entries_.end() ? -1 : static_cast<long>(it - entries_.begin());
}

// With "window main show-unmanaged 0,0" followed by "window main show", the prefix "window main
// show" gives 0, while `index_of` on the same text gives 1.
long SideEffectLog::index_of_prefix(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); });
    return it == entries_.end() ? -1 : static_cast<long>(it - entries_.begin());
}

RecordingWindowHost::RecordingWindowHost(std::shared_ptr<SideEffectLog> log,
                                         std::vector<std::string> labels)
    : log_(std::move(log)) {
    // Every window starts hidden, and no label is added later, so this list decides which requests
    // are recorded at all.
    for (auto& l : labels) visible_[l] = false;
}

// An unknown label reads as hidden here; `is_visible` keeps the two cases apart by returning
// nothing. `find` is used because `operator[]` would create the window.
bool RecordingWindowHost::visible(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = visible_.find(label);
    return it != visible_.end() && it->second;
}

// `what` is both the log text and the command: its wording decides the flag, so the strings built
// by the callers below must match the tests here.
void RecordingWindowHost::record(const std::string& label, const std::string& what) {
    {
        std::lock_guard lock(mutex_);
        auto it = visible_.find(label);
        if (it == visible_.end()) return;  // a missing window: the request is dropped
        // Mapped unmanaged is parked off screen: not shown to the user.
        if (what == "show") it->second = true;
        if (what == "hide" || what.starts_with("show-unmanaged ")) it->second = false;
    }
    // Noted after the block has released `mutex_`, so the log's lock is never taken inside it.
    log_->note("window " + label + " " + what);
}

bool RecordingWindowHost::exists(const std::string& label) {
    std::lock_guard lock(mutex_);
    return visible_.count(label) > 0;
}

std::optional<bool> RecordingWindowHost::is_visible(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = visible_.find(label);
    if (it == visible_.end()) return std::nullopt;
    return it->second;
}

void RecordingWindowHost::show(const std::string& l) {
    record(l, "show");
}
void RecordingWindowHost::show_unmanaged(const std::string& l, int32_t x, int32_t y) {
    record(l, "show-unmanaged " + std::to_string(x) + "," + std::to_string(y));
}
void RecordingWindowHost::hide(const std::string& l) {
    record(l, "hide");
}
void RecordingWindowHost::focus(const std::string& l) {
    record(l, "focus");
}
void RecordingWindowHost::unminimize(const std::string& l) {
    record(l, "unminimize");
}
void RecordingWindowHost::set_size_logical(const std::string& l, int w, int h) {
    record(l, "size " + std::to_string(w) + "x" + std::to_string(h));
}
// Writes the same form of entry as the logical size, so the log does not tell the two apart.
void RecordingWindowHost::set_size_physical(const std::string& l, uint32_t w, uint32_t h) {
    record(l, "size " + std::to_string(w) + "x" + std::to_string(h));
}
void RecordingWindowHost::set_position_physical(const std::string& l, int32_t x, int32_t y) {
    record(l, "move " + std::to_string(x) + "," + std::to_string(y));
}
void RecordingWindowHost::set_ignore_cursor_events(const std::string& l, bool ignore) {
    record(l, ignore ? "ignore-cursor" : "accept-cursor");
}
void RecordingWindowHost::float_above_everything(const std::string& l) {
    record(l, "float");
}
void RecordingWindowHost::set_backdrop(const std::string& l, Backdrop) {
    record(l, "backdrop");
}
void RecordingWindowHost::evaluate_script(const std::string& l, const std::string&) {
    record(l, "eval");
}

// The label is ignored and the list always holds one monitor, which is why the two methods below
// may take `front()` unchecked.
Result<std::vector<MonitorInfo>> RecordingWindowHost::monitors(const std::string&) {
    MonitorInfo m;
    m.name = "headless";
    m.width = 1920;
    m.height = 1080;
    return std::vector<MonitorInfo>{m};
}
std::optional<MonitorInfo> RecordingWindowHost::primary_monitor(const std::string& l) {
    return monitors(l)->front();
}
std::optional<MonitorInfo> RecordingWindowHost::current_monitor(const std::string& l) {
    return monitors(l)->front();
}
std::optional<ScreenPoint> RecordingWindowHost::cursor_position() {
    return ScreenPoint{};
}
// Only noted: the process keeps running and the windows keep their flags.
void RecordingWindowHost::request_exit(int code) {
    log_->note("exit " + std::to_string(code));
}

RecordingHotkeyService::RecordingHotkeyService(std::shared_ptr<SideEffectLog> log,
                                               std::set<std::string> refused)
    : log_(std::move(log)), refused_(std::move(refused)) {}

// Refusal depends on an exact match with the accelerator text, and the attempt is logged before
// the error returns.
Status RecordingHotkeyService::register_hotkey(const Hotkey& hotkey) {
    const std::string text = hotkey.accelerator();
    if (refused_.count(text) > 0) {
        log_->note("hotkey refused " + text);
        return Error("already grabbed by another client");
    }
    log_->note("hotkey register " + text);
    return {};
}

void RecordingHotkeyService::unregister_hotkey(const Hotkey& hotkey) {
    log_->note("hotkey unregister " + hotkey.accelerator());
}

}  // namespace vantorel
