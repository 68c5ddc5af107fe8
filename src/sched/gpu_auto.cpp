/*
 * Waits, reads the stored profile and its source, probes the hardware, and lets the tier decision
 * choose between a new profile and none. A stop, a failed probe, no decision or a failed setter
 * ends the run without an event. The event goes out last, so listeners hear only of a profile that
 * the setter accepted. Nothing here retries: one run makes one attempt.
 */
#include "sched/gpu_auto.h"

#include <exception>

#include "core/logging.h"
#include "core/settings_keys.h"
#include "sched/performance_profile.h"

namespace vantorel::gpu_auto {

namespace {

constexpr const char* kGpuAutoLogTarget = "app_lib::sched";

// A failed read comes out the same as an absent setting, so a database error does not end the run
// here.
std::optional<std::string> read_or_absent(const ScheduleStore& db, std::string_view key) {
    auto v = db.get_setting(key);
    return v.ok() ? *v : std::nullopt;
}

}  // namespace

void run(std::stop_token stop, TaskRuntime& runtime, const ScheduleStore& db, EventSink& events,
         const ProfileSetter& set_profile, const Options& options) {
    if (!sleep_for(stop, options.delay)) return;
    // Both settings are read after the delay, so that a choice the user makes during the wait
    // still counts.
    auto current = read_or_absent(db, settings::kPerformanceProfile);
    auto source = read_or_absent(db, settings::kPerformanceProfileSource);
    HardwareInfo hw;
    try {
        hw = runtime.blocking().submit(options.probe).get();
    } catch (const std::exception& e) {
        VLOG_WARN(kGpuAutoLogTarget, "[gpu-auto] hardware probe failed: {}", e.what());
        return;
    } catch (...) {
        VLOG_WARN(kGpuAutoLogTarget, "[gpu-auto] hardware probe failed");
        return;
    }
    auto target =
        auto_tier_decision(current, source, performance_profile_name(hw.recommended_profile));
    if (!target) return;
    VLOG_INFO(kGpuAutoLogTarget, "[gpu-auto] AI tier {} -> {} (app-picked tier re-evaluated: {})",
              *current, *target, hw.recommended_reason);
    Status applied = set_profile(*target, "auto");
    if (!applied) {
        VLOG_WARN(kGpuAutoLogTarget, "[gpu-auto] could not apply the tier: {}",
                  applied.error().message());
        return;
    }
    Json payload = Json::object();
    payload["from"] = *current;
    payload["reason"] = hw.recommended_reason;
    payload["to"] = *target;
    try {
        events.emit("performance-profile-changed", payload);
    } catch (...) {
        // A window that cannot be told changes nothing: the profile is applied.
    }
}

TaskHandle spawn(TaskRuntime& runtime, std::shared_ptr<const ScheduleStore> db,
                 std::shared_ptr<EventSink> events, ProfileSetter set_profile, Options options) {
    // The closure owns the store, sink, setter and options, so they live as long as the task does.
    return runtime.spawn("gpu-auto", [&runtime, db = std::move(db), events = std::move(events),
                                      set_profile = std::move(set_profile),
                                      options = std::move(options)](std::stop_token stop) {
        run(stop, runtime, *db, *events, set_profile, options);
    });
}

}  // namespace vantorel::gpu_auto
