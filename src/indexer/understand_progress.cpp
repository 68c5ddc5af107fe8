/*
 * Decides when the background pass may report, and builds its record from the shared counters.
 * Emission checks the active run, the foreign stamp, the throttle and the sink in that order, then
 * calls the sink on the caller's thread. Its stamps and ages all come from one process clock,
 * guarded by a mutex.
 */
#include "indexer/understand_progress.h"

#include <optional>

namespace vantorel::indexer {

namespace {

struct BootClock {
    std::mutex mutex;
    std::shared_ptr<const Clock> clock = system_clock();         // guarded by mutex
    std::optional<std::chrono::steady_clock::time_point> start;  // guarded by mutex
};

BootClock& boot_clock() {
    static BootClock c;
    return c;
}

// a - b, or 0 when b is later.
uint64_t since(uint64_t a, uint64_t b) {
    // Another thread may store a stamp after the caller read its own time: since(100, 105) gives
    // 0, where plain unsigned subtraction would wrap to a huge age.
    return a > b ? a - b : 0;
}

}  // namespace

bool ProgressSinkSlot::install(ProgressCallback callback) {
    bool installed = false;
    std::call_once(once_, [&] {
        callback_ = std::move(callback);
        // Set only after the callback is stored, so a reader that sees true finds it complete.
        ready_.store(true);
        installed = true;
    });
    return installed;
}

uint64_t boot_millis() {
    BootClock& c = boot_clock();
    std::lock_guard lock(c.mutex);
    const auto now = c.clock->monotonic();
    if (!c.start) c.start = now;
    if (now <= *c.start) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *c.start).count());
}

void set_boot_clock(std::shared_ptr<const Clock> clock) {
    BootClock& c = boot_clock();
    std::lock_guard lock(c.mutex);
    // A null clock brings the system clock back.
    c.clock = clock ? std::move(clock) : system_clock();
    c.start = c.clock->monotonic();
}

uint64_t foreign_stamp_after(std::string_view stage, uint64_t previous, uint64_t now) {
    if (is_active_stage(stage)) return now;
    if (is_finished_stage(stage)) return 0;
    return previous;
}

UnderstandCounters understand_counters() {
    UnderstandCounters c;
    c.active = UNDERSTAND_ACTIVE.load();
    // The counters are separate atomics, so they may come from slightly different moments.
    if (c.active) {
        c.done = UNDERSTAND_DONE.load();
        c.total = UNDERSTAND_TOTAL.load();
        c.eta_secs = UNDERSTAND_ETA_SECS.load();
    }
    return c;
}

void emit_understand_progress(bool force, const ProgressSinkSlot& sink) {
    if (RUN_ACTIVE.load()) return;
    const uint64_t now = boot_millis();
    const uint64_t foreign = FOREIGN_ACTIVE_AT_MS.load();
    // Force does not lift this check: a stamp of 10000 silences the pass until now reaches 100000.
    if (foreign != 0 && since(now, foreign) < kForeignQuietMs) return;
    // Two threads may pass this check at the same moment and both emit; that is accepted.
    if (!force && since(now, UNDERSTAND_LAST_EMIT_MS.load()) < kUnderstandThrottleMs) return;
    const ProgressCallback* callback = sink.get();
    if (callback == nullptr) return;
    // Stamped after the sink check, so a call without a sink does not use up the throttle window.
    UNDERSTAND_LAST_EMIT_MS.store(now);

    IndexingProgress record;
    const UnderstandCounters understand = understand_counters();
    // With no work left the record is still sent, its phase fields untouched.
    if (understand.has_work_left()) {
        record.phase = "understand";
        record.phase_done = understand.done;
        record.phase_total = understand.total;
        record.phase_eta_secs = understand.eta_secs;
    }
    (*callback)(std::move(record));
}

}  // namespace vantorel::indexer
