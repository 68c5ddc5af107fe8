// The first-run gate of the search hot key: a press counter that only grows while the
// application runs, and a setup-complete flag that decides whether a press may open the
// overlay. The application's shared state owns one, shared by the hot-key handler and the
// settings commands; tests make their own. All members are atomics; any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantorel {

class HotkeyGate {
  public:
    // Adds one press and returns the new count (1 for the first press).
    uint64_t record_press() { return presses_.fetch_add(1) + 1; }
    uint64_t press_count() const { return presses_.load(); }

    bool setup_complete() const { return setup_complete_.load() != 0; }
    void set_setup_complete(bool open) { setup_complete_.store(open ? 1 : 0); }

  private:
    std::atomic<uint64_t> presses_{0};
    std::atomic<uint8_t> setup_complete_{0};
};

}  // namespace vantorel
