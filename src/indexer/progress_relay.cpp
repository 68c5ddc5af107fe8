/*
 * Adjusts a progress record, stores it as the latest and emits it, in that order. Records of a run
 * come in through the callback, control changes through the synthetic path, and both end in the
 * same helper.
 */
#include "indexer/progress_relay.h"

#include <utility>

namespace vantorel::indexer {

namespace {

// Keeps the record as the latest and sends it; a failed emission is dropped.
void store_and_emit(IndexingProgress record, const LatestProgress& latest, EventSink& sink) {
    // Built before the record is moved into the slot.
    const Json payload = record.to_json();
    // Stored first, so the latest record is kept even when the emission throws.
    latest.set(std::move(record));
    try {
        sink.emit("indexing-progress", payload);
    } catch (...) {
        // The front end may be gone; the run goes on without it.
    }
}

}  // namespace

void relay_progress(IndexingProgress record, const IndexingControl& control,
                    const LatestProgress& latest, EventSink& sink) {
    // With a stop pending, an Extracting record goes out as Stopping, while Paused, Stopped and
    // Complete pass unchanged.
    if (control.state->load() == kIndexingStopped && record.stage != ProgressStage::Paused &&
        record.stage != ProgressStage::Stopped && record.stage != ProgressStage::Complete) {
        record.stage = ProgressStage::Stopping;
        record.pause_reason.reset();
    }
    store_and_emit(std::move(record), latest, sink);
}

void emit_synthetic_progress(ProgressStage stage, const LatestProgress& latest, EventSink& sink) {
    // Before any record was stored, this starts from zero counters and phase "read".
    IndexingProgress record = latest.get().value_or(IndexingProgress{});
    record.stage = stage;
    if (stage == ProgressStage::Idle || stage == ProgressStage::Complete ||
        stage == ProgressStage::Stopped)
        record.current_file.reset();
    record.pause_reason.reset();
    store_and_emit(std::move(record), latest, sink);
}

ProgressCallback progress_relay(IndexingControl control, LatestProgress latest,
                                std::shared_ptr<EventSink> sink) {
    return [control = std::move(control), latest = std::move(latest),
            sink = std::move(sink)](IndexingProgress record) {
        relay_progress(std::move(record), control, latest, *sink);
    };
}

}  // namespace vantorel::indexer
