/*
 * Decides how strongly indexing holds back, from the user's speed choice, the user's presence,
 * free memory and whether a GPU is usable. The governor polls presence and memory, packs
 * intensity, GPU and pressure into one state byte, and publishes it to the throttle. The throttle
 * joins that state with the chosen speed into a single index into a table of knobs computed at
 * compile time. Speed and state are changed independently, so each update replaces its own half of
 * the index and keeps the other.
 */
#include "sched/resource_governor.h"

#include <array>
#include <cmath>

#include "core/logging.h"
#include "ml/compute_device.h"

namespace vantorel {

namespace indexing_speed {

// Trims ASCII whitespace, then matches case-sensitively: " fast\n" parses, "Fast" does not. Blank
// text gives nothing, not Auto.
std::optional<IndexingSpeed> parse(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
    if (text == "auto") return IndexingSpeed::Auto;
    if (text == "quiet") return IndexingSpeed::Quiet;
    if (text == "balanced") return IndexingSpeed::Balanced;
    if (text == "fast") return IndexingSpeed::Fast;
    return std::nullopt;
}

std::string_view name(IndexingSpeed speed) {
    switch (speed) {
        case IndexingSpeed::Quiet:
            return "quiet";
        case IndexingSpeed::Balanced:
            return "balanced";
        case IndexingSpeed::Fast:
            return "fast";
        case IndexingSpeed::Auto:
            break;
    }
    return "auto";
}

// Keeps any byte within the table's four speed rows; 4 and above become Auto.
IndexingSpeed from_byte(uint8_t value) {
    return value <= 3 ? static_cast<IndexingSpeed>(value) : IndexingSpeed::Auto;
}

}  // namespace indexing_speed

namespace resource_governor {

namespace {

enum class Tier { None, Light, Heavy };

// An absent intensity means no governor state has been published yet; only Quiet slows the work
// then.
constexpr Tier tier_for(IndexingSpeed speed, std::optional<uint8_t> intensity) {
    if (!intensity) return speed == IndexingSpeed::Quiet ? Tier::Heavy : Tier::None;
    switch (speed) {
        case IndexingSpeed::Quiet:
            return Tier::Heavy;
        case IndexingSpeed::Fast:
            return Tier::None;
        case IndexingSpeed::Balanced:
            return *intensity != 0 ? Tier::Light : Tier::None;
        case IndexingSpeed::Auto:
            break;
    }
    // Only Auto gets here. It follows presence alone: no slowing when idle, light when the user is
    // in this application, heavy otherwise.
    if (*intensity == kIntensityIdle) return Tier::None;
    return *intensity == kIntensityHere ? Tier::Light : Tier::Heavy;
}

constexpr Knobs compute_knobs(IndexingSpeed speed, std::optional<uint8_t> intensity,
                              bool gpu_usable, uint8_t pressure) {
    const Tier tier = tier_for(speed, intensity);
    // Returning here means that neither memory pressure nor a missing GPU slows a run whose tier
    // is None, such as Fast.
    if (tier == Tier::None) return Knobs{0.0f, 1.0f, 0.0f};
    Knobs k = tier == Tier::Light ? Knobs{0.25f, 2.0f, 0.25f} : Knobs{1.0f, 4.0f, 1.0f};
    // Machines without a usable GPU run every model on the cores: yield four times longer.
    if (!gpu_usable) k.yield *= 4.0f;
    // The yield factors compound: without a GPU and at critical pressure it grows 4 x 2 = 8 times.
    // Pacing is left alone at warn and replaced by a fixed value at critical.
    if (pressure == kPressureWarn) {
        k.yield *= 1.5f;
        k.extraction *= 1.5f;
    } else if (pressure == kPressureCritical) {
        k.yield *= 2.0f;
        k.extraction *= 2.0f;
        k.pacing = tier == Tier::Light ? 4.0f : 8.0f;
    }
    return k;
}

// Replaces the speed or the column half of a throttle's index.
template <typename F>
void update_knob_index(std::atomic<uint8_t>& index, F&& next) {
    uint8_t current = index.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, and `next` is applied again to the fresh value, so a
    // speed change and a publish that race both survive. Relaxed order is enough because the byte
    // carries the whole message.
    while (!index.compare_exchange_weak(current, next(current), std::memory_order_relaxed)) {
    }
}

// The result must fit in a byte, so four rows of kColumns may not exceed 256 entries.
constexpr uint8_t knob_index(int speed, int column) {
    return static_cast<uint8_t>(speed * detail::kColumns + column);
}

}  // namespace

namespace detail {

constexpr std::array<Knobs, 4 * kColumns> kKnobTable = [] {
    std::array<Knobs, 4 * kColumns> t{};
    for (int s = 0; s < 4; ++s) {
        const auto speed = static_cast<IndexingSpeed>(s);
        // The column formula must match the state packed by ResourceGovernor::publish: intensity
        // 2, GPU usable, pressure 1 is 2 * 6 + 3 + 1 = 16 in both.
        for (int i = 0; i < 3; ++i)
            for (int g = 0; g < 2; ++g)
                for (int p = 0; p < 3; ++p)
                    t[knob_index(s, i * 6 + g * 3 + p)] = compute_knobs(
                        speed, static_cast<uint8_t>(i), g == 1, static_cast<uint8_t>(p));
        // Two further columns per speed serve the time before the first publish, one without and
        // one with a usable GPU.
        for (int g = 0; g < 2; ++g)
            t[knob_index(s, kStates + g)] =
                compute_knobs(speed, std::nullopt, g == 1, kPressureNormal);
    }
    return t;
}();

// The initial index is right whatever the GPU answer.
static_assert(kKnobTable[kStates].yield == kKnobTable[kStates + 1].yield &&
              kKnobTable[kStates].pacing == kKnobTable[kStates + 1].pacing &&
              kKnobTable[kStates].extraction == kKnobTable[kStates + 1].extraction);

}  // namespace detail

Throttle::Throttle() : Throttle(ml::metal_probe().ok) {}

Throttle::Throttle(bool gpu_usable)
    : before_state_(static_cast<uint8_t>(detail::kStates + (gpu_usable ? 1 : 0))) {}

void Throttle::set_speed(IndexingSpeed speed) {
    const int s = static_cast<int>(indexing_speed::from_byte(static_cast<uint8_t>(speed)));
    // Before the first publish the column is replaced by the one for the real GPU answer. This
    // matters for Quiet, whose yield is four times longer without a GPU; a published column is
    // kept as it is.
    update_knob_index(index_, [s, before = before_state_](uint8_t current) {
        const int column = current % detail::kColumns;
        return knob_index(s, column >= detail::kStates ? before : column);
    });
}

IndexingSpeed Throttle::speed() const {
    return indexing_speed::from_byte(
        static_cast<uint8_t>(index_.load(std::memory_order_relaxed) / detail::kColumns));
}

void Throttle::publish(uint8_t governor_state) {
    update_knob_index(index_, [governor_state](uint8_t current) {
        return knob_index(current / detail::kColumns, governor_state);
    });
}

uint8_t intensity_of(const PresenceSample& sample) {
    // Tested before idleness, so a machine on battery counts as busy however long it has been left
    // alone.
    if (sample.fullscreen || sample.on_battery) return kIntensityBusy;
    if (sample.idle_ms < kIdleAfterMs) return sample.frontmost ? kIntensityHere : kIntensityBusy;
    return kIntensityIdle;
}

uint8_t sample_intensity(PresenceSource& source) {
    return intensity_of(source.sample());
}

// The thresholds depend on the current level, so that a reading near a limit does not flip it back
// and forth. At 1800 MB normal stays normal and warn stays warn; at 1000 MB normal goes to warn
// but critical stays critical.
uint8_t next_pressure(uint8_t current, uint64_t available_mb) {
    uint64_t critical_at = 1280, warn_at = 1536;
    if (current == kPressureNormal) {
        critical_at = 768;
        warn_at = 1536;
    } else if (current == kPressureWarn) {
        critical_at = 768;
        warn_at = 2048;
    }
    if (available_mb <= critical_at) return kPressureCritical;
    if (available_mb <= warn_at) return kPressureWarn;
    return kPressureNormal;
}

Knobs knobs_for(IndexingSpeed speed, std::optional<uint8_t> intensity, bool gpu_usable,
                uint8_t pressure) {
    return compute_knobs(speed, intensity, gpu_usable, pressure);
}

std::chrono::nanoseconds extract_yield(std::chrono::nanoseconds elapsed, float factor) {
    // Written as a negation so that a NaN factor also gives no pause.
    if (!(factor > 0.0f)) return std::chrono::nanoseconds::zero();
    constexpr double kMax = 5e9, kMin = 1e6;
    const double d = std::round(static_cast<double>(elapsed.count()) * static_cast<double>(factor));
    // Both limits are checked on the double, before the integer cast could overflow. With factor
    // 0.25, 40 ms gives 10 ms and 2 ms gives none; 2 s at factor 4 is cut from 8 s to 5 s.
    if (d < kMin) return std::chrono::nanoseconds::zero();
    if (d > kMax) return std::chrono::seconds(5);
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Publishes a first state at once, so readers have one before the polling task runs. `presence`
// must not be null; `available_mb` and `throttle` may be empty.
ResourceGovernor::ResourceGovernor(Deps deps) : deps_(std::move(deps)) {
    publish(sample_intensity(*deps_.presence), kPressureNormal);
}

ResourceGovernor::Pass ResourceGovernor::poll_once() {
    Pass pass;
    pass.sample = deps_.presence->sample();
    pass.intensity = intensity_of(pass.sample);
    if (deps_.available_mb) pass.available_mb = deps_.available_mb();
    // A failed read leaves the pressure as it was.
    pass.pressure = pressure();
    // The previous level goes in as well as the reading, since next_pressure picks its thresholds
    // by it.
    if (pass.available_mb) pass.pressure = next_pressure(pass.pressure, *pass.available_mb);
    publish(pass.intensity, pass.pressure);
    return pass;
}

void ResourceGovernor::publish(uint8_t intensity, uint8_t pressure) {
    const auto state = static_cast<uint8_t>(intensity * 6 + (deps_.gpu_usable ? 3 : 0) + pressure);
    state_.store(state, std::memory_order_relaxed);
    if (deps_.throttle) deps_.throttle->publish(state);
}

void ResourceGovernor::run(std::stop_token stop) {
    for (;;) {
        poll_once();
        if (!sleep_for(stop, deps_.tick)) return;
    }
}

std::optional<uint64_t> system_available_mb() {
    return read_memory_figures().available_mb;
}

// The presence source is sampled once on the calling thread, by the constructor, before the task
// starts. The task holds its own reference, so the governor lives while it runs even if the caller
// drops the result.
std::shared_ptr<const ResourceGovernor> start_governor(TaskRuntime& runtime,
                                                       std::shared_ptr<PresenceSource> presence,
                                                       std::shared_ptr<Throttle> throttle) {
    ResourceGovernor::Deps deps;
    deps.presence = std::move(presence);
    deps.available_mb = system_available_mb;
    deps.gpu_usable = ml::metal_probe().ok;
    deps.throttle = std::move(throttle);
    auto governor = std::make_shared<ResourceGovernor>(std::move(deps));
    runtime.spawn("governor", [governor](std::stop_token stop) { governor->run(stop); });
    return governor;
}

}  // namespace resource_governor

}  // namespace vantorel
