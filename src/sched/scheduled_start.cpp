/*
 * Moves folders whose start time has come from the schedule store into the index queue: the
 * spawned task loops in `run`, and each `run_pass` reads the pending rows afresh, so nothing is
 * carried from pass to pass.
 */
#include "sched/scheduled_start.h"

#include "core/time_format.h"

namespace vantorel::scheduled_start {

void run_pass(const IndexQueue& queue, const ScheduleStore& db, const Clock& clock) {
    auto pending = db.get_pending_scheduled_starts();
    if (!pending) return;
    const TimePoint now = clock.now();
    for (const ScheduleStore::ScheduledStart& start : *pending) {
        auto due = parse_rfc3339(start.scheduled_at);
        if (!due || now < *due) continue;
        // Queued before the time is cleared: the other order would lose the start if the work
        // stopped between the two.
        queue.enqueue_at(start.path, std::nullopt);
        (void)db.set_folder_scheduled_at(start.path, std::nullopt);
    }
}

void run(std::stop_token stop, const IndexQueue& queue, const ScheduleStore& db,
         const Options& options) {
    while (options.sleep(stop, options.period)) run_pass(queue, db, *options.clock);
}

TaskHandle spawn(TaskRuntime& runtime, IndexQueue queue, std::shared_ptr<const ScheduleStore> db,
                 Options options) {
    return runtime.spawn("scheduled-start", [queue = std::move(queue), db = std::move(db),
                                             options = std::move(options)](std::stop_token stop) {
        run(stop, queue, *db, options);
    });
}

}  // namespace vantorel::scheduled_start
