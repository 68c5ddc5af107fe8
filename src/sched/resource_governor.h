// The resource governor: how hard background work may push the machine. Once a second its
// poller samples the user's presence (intensity 0 away, 1 working here, 2 busy elsewhere or on
// battery) and the free memory (pressure 0 normal, 1 warn, 2 critical, with hysteresis), and
// `current_knobs` turns those, the user's indexing speed and whether a GPU is usable into
// three throttle factors: the yield factor (pause after a unit of work = its time × factor),
// the pacing factor of the background summaries and the extraction factor of the folder run.
//
// `ResourceGovernor` is one governor with its inputs injected (presence, memory, GPU answer,
// tick); `init_global` makes the process-wide one, whose poller also publishes its state into
// one process-wide byte together with the speed: `current_knobs` is one relaxed load of that
// byte and a table lookup, takes no lock and allocates nothing, from any thread.
//
// `run_with_background_qos` runs heavy background compute on the task runtime's background
// pool, whose threads have the lowest CPU priority and the idle I/O class.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>

#include "core/system_info.h"
#include "core/task_runtime.h"
#include "platform/presence.h"

namespace vantorel {

enum class IndexingSpeed : uint8_t { Auto = 0, Quiet = 1, Balanced = 2, Fast = 3 };

namespace indexing_speed {
// Trimmed, then exactly "auto", "quiet", "balanced" or "fast" (case-sensitive); else none.
std::optional<IndexingSpeed> parse(std::string_view text);
std::string_view name(IndexingSpeed speed);
// Any byte other than 1, 2 or 3 is auto.
IndexingSpeed from_byte(uint8_t value);
}  // namespace indexing_speed

namespace resource_governor {

// The user's indexing speed: set by the shell at start-up from the setting "indexing_speed"
// and by the speed command; read on every `current_knobs`.
void set_speed_override(IndexingSpeed speed);
IndexingSpeed speed_override();

inline constexpr uint8_t kIntensityIdle = 0;
inline constexpr uint8_t kIntensityHere = 1;
inline constexpr uint8_t kIntensityBusy = 2;
// The user counts as away from this many milliseconds without input.
inline constexpr uint64_t kIdleAfterMs = 120'000;

inline constexpr uint8_t kPressureNormal = 0;
inline constexpr uint8_t kPressureWarn = 1;
inline constexpr uint8_t kPressureCritical = 2;

// Full screen or battery: 2; else input under two minutes ago: 1 when this application is in
// front, else 2; else 0.
uint8_t intensity_of(const PresenceSample& sample);
uint8_t sample_intensity(PresenceSource& source);

// The next pressure from the current one and the available memory in MiB: from normal,
// critical at 768 or less, warn at 1536 or less; from warn, critical at 768, warn up to 2048;
// from critical (or any other value), critical up to 1280, warn up to 1536; else normal.
uint8_t next_pressure(uint8_t current, uint64_t available_mb);

struct Knobs {
    float yield = 0.0f;       // pause after a unit of work = its time × yield
    float pacing = 1.0f;      // pause multiplier of the background summaries
    float extraction = 0.0f;  // pause after a file's extraction in the run (extract_yield)
};

// The factors for a speed, the intensity (none before the first sample), whether a GPU is
// usable, and the pressure. Pure; no allocation.
Knobs knobs_for(IndexingSpeed speed, std::optional<uint8_t> intensity, bool gpu_usable,
                uint8_t pressure);

// elapsed × factor to the nanosecond; zero for a factor ≤ 0 or a result under 1 ms; at most
// 5 s.
std::chrono::nanoseconds extract_yield(std::chrono::nanoseconds elapsed, float factor);

class ResourceGovernor {
  public:
    struct Deps {
        std::shared_ptr<PresenceSource> presence;
        // The available memory in MiB; none when it cannot be read (the pressure then stays).
        std::function<std::optional<uint64_t>()> available_mb;
        bool gpu_usable = false;
        std::chrono::nanoseconds tick = std::chrono::seconds(1);
    };

    // Takes the first presence sample; the pressure starts normal.
    explicit ResourceGovernor(Deps deps);

    // What one pass saw and decided.
    struct Pass {
        PresenceSample sample;
        std::optional<uint64_t> available_mb;
        uint8_t intensity = 0;
        uint8_t pressure = kPressureNormal;
    };
    // One poller pass: presence into the intensity, memory into the pressure.
    Pass poll_once();
    // Passes every tick, the first at once, until `stop` is requested.
    void run(std::stop_token stop);

    uint8_t intensity() const { return state_.load(std::memory_order_relaxed) / 6; }
    uint8_t pressure() const { return state_.load(std::memory_order_relaxed) % 3; }
    bool gpu_usable() const { return deps_.gpu_usable; }
    // intensity × 6 + GPU usable × 3 + pressure, in one byte so that a reader sees the two
    // together and needs one load: the column of the knob table (below 18).
    uint8_t state() const { return state_.load(std::memory_order_relaxed); }
    Knobs knobs(IndexingSpeed speed) const {
        return knobs_for(speed, intensity(), deps_.gpu_usable, pressure());
    }
    const PresenceSource& presence() const { return *deps_.presence; }

  private:
    friend void init_global(TaskRuntime& runtime, std::shared_ptr<PresenceSource> presence);

    void publish(uint8_t intensity, uint8_t pressure);
    // From now on every publish also goes to the process-wide knob index (the current state
    // at once). Called once, by init_global, before the poller starts.
    void publish_globally();

    const Deps deps_;
    std::atomic<uint8_t> state_{0};    // written by the poller only (see state())
    std::atomic<bool> global_{false};  // set once by publish_globally
};

// The available memory from /proc/meminfo (MemAvailable), in MiB.
std::optional<uint64_t> system_available_mb();

// Makes the process-wide governor (system memory, the GPU probe) around `presence` and starts
// its poller on `runtime` (ended by the runtime's stop). A second call drops its new governor
// and starts no poller.
void init_global(TaskRuntime& runtime, std::shared_ptr<PresenceSource> presence);
// The process-wide governor, or null before init_global.
const ResourceGovernor* global();

namespace detail {
// Every answer, computed at compile time: kKnobTable[speed × kColumns + column], the column
// being a governor's state() or, before the process-wide governor's first sample, kStates
// without and kStates + 1 with a usable GPU.
inline constexpr int kStates = 18;
inline constexpr int kColumns = kStates + 2;
extern const std::array<Knobs, 4 * kColumns> kKnobTable;
// The process-wide index into kKnobTable: the speed and the process-wide governor's column in
// one byte, so that a reader needs one load and no pointer. Two writers, the speed override
// and that governor's poller, each replace their half by compare-and-swap. It starts at auto
// before any sample, whose knobs do not depend on the GPU answer.
inline std::atomic<uint8_t> g_knob_index{kStates};
}  // namespace detail

// The factors of the process-wide governor and the current speed. Before init_global: quiet
// gives the heavy tier, every other speed none. Inline: one load and one table lookup.
inline Knobs current_knobs() {
    return detail::kKnobTable[detail::g_knob_index.load(std::memory_order_relaxed)];
}

}  // namespace resource_governor

// The machine's total memory in MiB is `total_ram_mb()` (core/system_info.h).
namespace memory {
// The process-wide governor's pressure; normal before init_global.
uint8_t pressure();
}  // namespace memory

// Runs `fn` on the runtime's background pool, whose threads run at nice 19 with the idle I/O
// class (and whose compute runs on the background compute pool), and waits for it: the result
// or the exception reaches the caller. A caller already on that pool runs `fn` inline. A
// priority cannot be raised again once lowered, so the work moves instead of the caller
// switching and restoring its own class.
template <typename F>
auto run_with_background_qos(TaskRuntime& runtime, F&& fn) -> std::invoke_result_t<F&> {
    ThreadPool& pool = runtime.background();
    if (pool.is_current_thread()) return fn();
    return pool.submit([&fn]() -> std::invoke_result_t<F&> { return fn(); }).get();
}

}  // namespace vantorel
