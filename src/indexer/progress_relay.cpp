#include "indexer/progress_relay.h"

#include <utility>

namespace vantorel::indexer {

void relay_progress(IndexingProgress record, const IndexingControl& control,
                    const LatestProgress& latest, EventSink& sink) {
    if (control.state->load() == kIndexingStopped && record.stage != "paused" &&
        record.stage != "stopped" && record.stage != "complete") {
        record.stage = "stopping";
        record.pause_reason.reset();
    }
    const Json payload = record.to_json();
    latest.set(std::move(record));
    try {
        sink.emit("indexing-progress", payload);
    } catch (...) {
        // The front end may be gone; the run goes on without it.
    }
}

ProgressCallback progress_relay(IndexingControl control, LatestProgress latest,
                                std::shared_ptr<EventSink> sink) {
    return [control = std::move(control), latest = std::move(latest),
            sink = std::move(sink)](IndexingProgress record) {
        relay_progress(std::move(record), control, latest, *sink);
    };
}

}  // namespace vantorel::indexer
