// The resource governor: how hard background work may push the machine. Once a second its
// poller samples the user's presence (intensity 0 away, 1 working here, 2 busy elsewhere or on
// battery) and the free memory (pressure 0 normal, 1 warn, 2 critical, with hysteresis), and
// `knobs_for` turns those, the user's indexing speed and whether a GPU is usable into three
// throttle factors: the yield factor (pause after a unit of work = its time × factor), the
// pacing factor of the background summaries and the extraction factor of the folder run.
//
// `ResourceGovernor` is one governor with its inputs injected (presence, memory, GPU answer,
// tick). `Throttle` is what the background work reads: the indexing speed and the latest state
// of the governor that feeds it in one byte, so that `Throttle::knobs` is one relaxed load and
// a table lookup, takes no lock and allocates nothing, from any thread. The application's
// shared state owns one throttle; `start_governor` starts the governor that feeds it.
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

#include "core/presence_source.h"
#include "core/system_info.h"
#include "core/task_runtime.h"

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

namespace detail {
// Every answer, computed at compile time: kKnobTable[speed × kColumns + column], the column
// being a governor's state() or, before a throttle's first published state, kStates without
// and kStates + 1 with a usable GPU.
inline constexpr int kStates = 18;
inline constexpr int kColumns = kStates + 2;
extern const std::array<Knobs, 4 * kColumns> kKnobTable;
}  // namespace detail

// The factors the background work runs with: the user's indexing speed and the state its
// governor last published. Two writers, the speed's setters and the governor's poller, each
// replace their half of one byte by compare-and-swap; readers need one load and no pointer.
// Before the first state, quiet gives the heavy tier (longer without a usable GPU) and every
// other speed none. Any thread.
class Throttle {
  public:
    // Asks the GPU probe (once per process) for the answer before the first state.
    Throttle();
    explicit Throttle(bool gpu_usable);

    // The user's indexing speed: set by the shell at start-up from the setting
    // "indexing_speed" and by the speed command.
    void set_speed(IndexingSpeed speed);
    IndexingSpeed speed() const;
    // A governor's state() after one of its passes.
    void publish(uint8_t governor_state);
    Knobs knobs() const { return detail::kKnobTable[index_.load(std::memory_order_relaxed)]; }

  private:
    // The column before the first state.
    const uint8_t before_state_;
    // speed × kColumns + column; starts at auto before any state, whose knobs do not depend
    // on the GPU answer.
    std::atomic<uint8_t> index_{detail::kStates};
};

class ResourceGovernor {
  public:
    struct Deps {
        std::shared_ptr<PresenceSource> presence;
        // The available memory in MiB; none when it cannot be read (the pressure then stays).
        std::function<std::optional<uint64_t>()> available_mb;
        bool gpu_usable = false;
        std::chrono::nanoseconds tick = std::chrono::seconds(1);
        // Told every state the governor publishes; empty: only state() shows it.
        std::shared_ptr<Throttle> throttle;
    };

    // Takes the first presence sample (published at once); the pressure starts normal.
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
    void publish(uint8_t intensity, uint8_t pressure);

    const Deps deps_;
    std::atomic<uint8_t> state_{0};  // written by the poller only (see state())
};

// The available memory from /proc/meminfo (MemAvailable), in MiB.
std::optional<uint64_t> system_available_mb();

// Makes the application's governor (system memory, the GPU probe) around `presence`, feeding
// `throttle`, and starts its poller "governor" on `runtime` (ended by the runtime's stop).
// The poller keeps the governor alive; so does the returned handle.
std::shared_ptr<const ResourceGovernor> start_governor(TaskRuntime& runtime,
                                                       std::shared_ptr<PresenceSource> presence,
                                                       std::shared_ptr<Throttle> throttle);

}  // namespace resource_governor

// The machine's total memory in MiB is `total_ram_mb()` (core/system_info.h).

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
