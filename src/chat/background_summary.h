// The background summaries: one loop for the life of the process that waits while anything
// more important goes on, then summarises the next file of the fully indexed folders that
// lacks a summary, one file at a time, pacing itself by the last file's time. Its progress and
// why it waits live in one shared `BackgroundSummaryState`, sent as
// "background-summary-state". The state is a shared cell whose lock is held only for short
// field updates and the emission that follows them; the mutators and the loop may be used from
// any thread. `StartupQuiet` is the start-up hold, made once by start-up and handed over.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "chat/file_summary.h"
#include "chat/summary_activity.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/settings_keys.h"
#include "core/task_runtime.h"
#include "sched/app_mode.h"
#include "sched/index_queue.h"
#include "sched/task_slot.h"

namespace vantorel::chat {

struct BackgroundSummaryState {
    bool enabled = false;
    bool paused_by_user = false;
    bool stopped_by_user = false;
    uint64_t done = 0;
    uint64_t total = 0;
    std::optional<std::string> current_folder_path;
    uint64_t current_folder_done = 0;
    uint64_t current_folder_total = 0;
    std::optional<std::string> current;
    std::optional<std::string> pause_reason;

    // The fields in declaration order; absent optionals are null.
    Json to_json() const;
    bool operator==(const BackgroundSummaryState&) const = default;
};

struct SummaryStateCell {
    mutable std::mutex mutex;
    BackgroundSummaryState value;  // guarded by mutex
};
// Copies share the one cell.
using SharedSummaryState = std::shared_ptr<SummaryStateCell>;

inline constexpr const char* kStoppedByYou = "Stopped by you";
inline constexpr const char* kPausedByYou = "Paused by you";

// All counts 0, nothing current, no reason, flags false but `enabled`.
SharedSummaryState new_state(bool enabled);
BackgroundSummaryState snapshot(const SharedSummaryState& state);
// Sends "background-summary-state"; a sink that fails drops it.
void emit(const std::shared_ptr<EventSink>& events, const BackgroundSummaryState& state);

// Sets the pause flag; pausing also clears the file and folder and sets "Paused by you",
// resuming clears the reason. Emits nothing.
void set_paused(const SharedSummaryState& state, bool paused);
// Sets the stop flag; stopping also clears the file, folder, folder counts and pause flag and
// sets "Stopped by you", un-stopping clears the reason. Then emits.
void set_stopped_with_emit(const std::shared_ptr<EventSink>& events,
                           const SharedSummaryState& state, bool stopped);
// Sets `enabled`; disabling also clears the file and the reason. Emits under the lock.
void set_enabled_with_emit(const std::shared_ptr<EventSink>& events,
                           const SharedSummaryState& state, bool enabled);
// Zeroes every count, clears file and folder, and the reason unless stopped or paused. Emits
// under the lock.
void reset_counts_with_emit(const std::shared_ptr<EventSink>& events,
                            const SharedSummaryState& state);

// The start-up hold: the loop reports "Starting up" until the quiet time, counted in
// milliseconds from the object's creation (the very start of start-up), has passed. Any
// thread.
class StartupQuiet {
  public:
    explicit StartupQuiet(std::shared_ptr<const Clock> clock = system_clock());
    uint64_t since_start_ms() const;
    // Raises the quiet time to now + `seconds` (an atomic maximum: never lowers it) and logs.
    void defer_startup(uint64_t seconds);
    bool holding() const { return since_start_ms() < quiet_until_ms_.load(); }

  private:
    std::shared_ptr<const Clock> clock_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<uint64_t> quiet_until_ms_{0};
};

// The label the loop waits with while a maintenance task holds the background-task slot.
std::string_view task_label(TaskKey key);
// The pause after a file: its time clamped to 0.5–3 s, times `factor`, at most 30 s.
double pacing_sleep_ms(double elapsed_ms, double factor);

struct SummaryLoopDeps {
    SummaryWork work;
    std::shared_ptr<EventSink> events;
    SharedSummaryState state;
    SummaryActivity activity;
    tasks::TaskSlot background_task;
    AppModeState mode;
    // Empty: no queue to wait for.
    std::optional<IndexQueue> index_queue;
    // Empty: no start-up hold.
    std::shared_ptr<const StartupQuiet> quiet;
    std::shared_ptr<const Clock> clock = system_clock();
    // Sleeps for the time unless the stop comes first (then false). Empty: a real sleep.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    // Whether a usable GPU was found. Empty: the Metal probe (run once per process).
    std::function<bool()> gpu_usable;
    // The global active-hours window. Empty: read from the settings each time.
    std::function<settings::ActiveHours()> active_hours;
    // The governor's pacing factor. Empty: 1.
    std::function<float()> pacing_factor;
};

// The loop over its dependencies. `run` is the task body; tests drive `start` and `pass`.
// One thread at a time drives a loop.
class SummaryLoop {
  public:
    explicit SummaryLoop(SummaryLoopDeps deps);

    // Reads the stop setting and publishes the first counts.
    void start();
    // One pass: the 500 ms poll, the gates, then at most one file.
    void pass(std::stop_token stop);
    // start, then passes until the stop.
    void run(std::stop_token stop);

    // The first reason to wait after the user's flags, or none.
    std::optional<std::string> pause_reason() const;

    uint64_t summarised() const { return summarised_.load(); }
    uint64_t failed() const { return failed_.load(); }

  private:
    bool sleep(std::stop_token stop, std::chrono::milliseconds d) const;
    // Publishes `reason` with file and folder cleared unless it was the last one published.
    void publish_reason(const std::string& reason, bool clear_folder_counts);
    void publish_counts();

    SummaryLoopDeps deps_;
    std::optional<std::string> last_pause_reason_;
    std::atomic<uint64_t> summarised_{0};
    std::atomic<uint64_t> failed_{0};
};

// Starts the loop as the task "background-summary"; returns at once.
TaskHandle spawn_loop(TaskRuntime& runtime, SummaryLoopDeps deps);

}  // namespace vantorel::chat
