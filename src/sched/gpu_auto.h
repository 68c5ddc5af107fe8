// The one-shot automatic profile upgrade: some time after start it probes the hardware again
// and, when the application chose the current profile itself ("auto") and the machine now
// deserves a higher one, applies that through the profile setter and announces it as
// "performance-profile-changed" {"from", "reason", "to"}. A profile the user picked is never
// changed. The task runs on the task runtime; its delay wakes on the runtime's stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/event_sink.h"
#include "core/result.h"
#include "core/schedule_store.h"
#include "core/task_runtime.h"
#include "sched/hardware.h"

namespace vantorel::gpu_auto {

// Applies a profile name with its source ("user" or "auto"): writes the two profile settings
// and hands the profile to the models. Fails with the error text to log.
using ProfileSetter = std::function<Status(std::string_view profile, std::string_view source)>;

struct Options {
    std::chrono::nanoseconds delay = std::chrono::seconds(20);
    // The hardware probe, run on the runtime's blocking pool.
    std::function<HardwareInfo()> probe = [] { return detect_hardware(); };
};

// The task's body, run once on the calling thread: waits `delay` (returning early on a stop),
// then decides and applies. Exposed for tests and for callers with their own thread.
void run(std::stop_token stop, TaskRuntime& runtime, const ScheduleStore& db, EventSink& events,
         const ProfileSetter& set_profile, const Options& options);

// Starts the task "gpu-auto" on the runtime and returns at once. The runtime must outlive it
// (it stops and joins its tasks when it shuts down).
TaskHandle spawn(TaskRuntime& runtime, std::shared_ptr<const ScheduleStore> db,
                 std::shared_ptr<EventSink> events, ProfileSetter set_profile,
                 Options options = {});

}  // namespace vantorel::gpu_auto
