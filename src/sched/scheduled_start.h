// The scheduled-start poller: a task that, every minute (the first time one minute after it
// starts), queues each never-scanned folder whose scheduled start time has come and then
// clears that time on its row. A time that does not parse as RFC 3339 is left alone. The task
// runs on the task runtime and wakes on the runtime's stop; `run_pass` may be called from
// any worker thread (it reads the database).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "core/clock.h"
#include "core/schedule_store.h"
#include "core/task_runtime.h"
#include "sched/index_queue.h"

namespace vantorel::scheduled_start {

struct Options {
    std::chrono::nanoseconds period = std::chrono::seconds(60);
    std::shared_ptr<const Clock> clock = system_clock();
    // Sleeps for the period; false ends the task (a stop). Tests replace it.
    std::function<bool(std::stop_token, std::chrono::nanoseconds)> sleep = sleep_for;
};

// One pass at the clock's current time. A failed read of the folders ends the pass; a failed
// clearing of a row's time is ignored (the next pass queues the folder again, which the queue
// turns into nothing).
void run_pass(const IndexQueue& queue, const ScheduleStore& db, const Clock& clock);

// The task's body: sleep, pass, sleep, pass... until the sleep reports a stop.
void run(std::stop_token stop, const IndexQueue& queue, const ScheduleStore& db,
         const Options& options);

// Starts the task "scheduled-start" and returns at once. The runtime must outlive it.
TaskHandle spawn(TaskRuntime& runtime, IndexQueue queue, std::shared_ptr<const ScheduleStore> db,
                 Options options = {});

}  // namespace vantorel::scheduled_start
