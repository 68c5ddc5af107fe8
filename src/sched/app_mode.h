// The app mode (active, performance, gaming): the shared current mode, one byte read and
// swapped atomically without a lock (copies of `AppModeState` share the value; any thread),
// the parsing and naming of modes, the feature gate `app_mode::require_allows`, and the
// stored setting "app_mode". The side effects of a switch are the mode cascade's, run by the
// caller after it has stored the new mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace vantorel {

class ScheduleStore;

enum class AppMode : uint8_t { Active = 0, Performance = 1, Gaming = 2 };

// "active", "performance", "gaming": the stored and event name.
std::string_view app_mode_name(AppMode mode);
// "Active", "Performance", "Gaming": the display name (log lines).
std::string_view app_mode_title(AppMode mode);
// Any byte other than 1 or 2 counts as active.
AppMode app_mode_from_byte(uint8_t value);
// The toggle rule shared by the hot key and `cycle_app_mode`: active becomes performance,
// performance and gaming become active; gaming is never chosen.
AppMode toggled_app_mode(AppMode current);

class AppModeState {
  public:
    explicit AppModeState(AppMode initial = AppMode::Active)
        : value_(std::make_shared<std::atomic<uint8_t>>(static_cast<uint8_t>(initial))) {}

    AppMode load() const { return app_mode_from_byte(value_->load()); }
    // Stores `next` and returns the mode it replaced.
    AppMode exchange(AppMode next) const {
        return app_mode_from_byte(value_->exchange(static_cast<uint8_t>(next)));
    }
    // Stores the toggled mode in one atomic step and returns {previous, next}, so two quick
    // toggles always make two transitions.
    std::pair<AppMode, AppMode> toggle() const;

  private:
    std::shared_ptr<std::atomic<uint8_t>> value_;
};

namespace app_mode {

// Trimmed and ASCII lower-cased: "active"; "performance" or "perf"; "gaming", "game" or
// "dnd". Anything else, the empty text included, is none.
std::optional<AppMode> parse(std::string_view text);

// Succeeds when the current mode allows `feature` (matched exactly); otherwise the error
// "mode_blocked:" followed by the mode's name. Performance and gaming refuse "chat",
// "ai_chat", "summary", "ai_summary", "rename", "watcher" and "indexing"; gaming also
// "search" and "duplicates". Every other name is allowed in every mode.
Status require_allows(const AppModeState& state, std::string_view feature);

// Writes the setting "app_mode" with the mode's name; a failed write is dropped (the mode
// then does not survive a restart, which is all it costs). Blocking.
void persist(const ScheduleStore& db, AppMode mode);
// The mode the setting "app_mode" names (through `parse`); a missing or unreadable setting,
// or a text that names no mode, gives active. Blocking.
AppMode load_persisted(const ScheduleStore& db);

}  // namespace app_mode

}  // namespace vantorel
