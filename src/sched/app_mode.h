// The shared current app mode (active, performance, gaming): one byte read and swapped
// atomically, without a lock. Copies share the value; any thread may read or swap it.
// The mode-change side effects belong to the scheduling layer; until it exists the
// application installs only the final "app-mode" notice (see `ModeChangeHook` in app_state.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vantorel {

enum class AppMode : uint8_t { Active = 0, Performance = 1, Gaming = 2 };

// "active", "performance", "gaming".
std::string_view app_mode_name(AppMode mode);
// "Active", "Performance", "Gaming" (the boot log line).
std::string_view app_mode_title(AppMode mode);
// The exact stored names only; anything else is nullopt.
std::optional<AppMode> app_mode_from_name(std::string_view name);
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

}  // namespace vantorel
