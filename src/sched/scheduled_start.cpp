#include "sched/scheduled_start.h"

namespace vantorel::scheduled_start {

void run_pass(const IndexQueue& queue, const Database& db, const Clock& clock) {
    auto folders = db.get_folders();
    if (!folders) return;
    const TimePoint now = clock.now();
    for (const FolderRecord& folder : *folders) {
        if (folder.last_scan || !folder.scheduled_at) continue;
        auto due = parse_rfc3339(*folder.scheduled_at);
        if (!due || now < *due) continue;
        queue.enqueue_at(folder.path, std::nullopt);
        (void)db.set_folder_scheduled_at(folder.path, std::nullopt);
    }
}

void run(std::stop_token stop, const IndexQueue& queue, const Database& db,
         const Options& options) {
    while (options.sleep(stop, options.period)) run_pass(queue, db, *options.clock);
}

TaskHandle spawn(TaskRuntime& runtime, IndexQueue queue, Database db, Options options) {
    return runtime.spawn("scheduled-start", [queue = std::move(queue), db = std::move(db),
                                             options = std::move(options)](std::stop_token stop) {
        run(stop, queue, db, options);
    });
}

}  // namespace vantorel::scheduled_start
