// The progress relay of a folder run: the callback through which every record of the run
// reaches the front end. While a stop is pending it shows an active stage as "stopping"; it
// keeps the record as the latest progress (read by the commands that report the indexer's
// state) and emits it to every window as "indexing-progress". The queue worker and the
// developer tool share it. `LatestProgress` is a shared handle (copies share one slot behind
// its own lock); the relay runs on the run's thread and the slot may be read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/event_sink.h"
#include "indexer/indexer_activity.h"
#include "indexer/indexing_progress.h"
#include "sched/indexing_control.h"

namespace vantorel::indexer {

class LatestProgress {
  public:
    std::optional<IndexingProgress> get() const {
        std::lock_guard lock(slot_->mutex);
        return slot_->record;
    }
    void set(IndexingProgress record) const {
        std::lock_guard lock(slot_->mutex);
        slot_->record = std::move(record);
    }

  private:
    struct Slot {
        std::mutex mutex;
        std::optional<IndexingProgress> record;  // guarded by mutex
    };
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// One record through the relay: the "stopping" rewrite, the latest-progress slot, the event.
// A failed emission is ignored.
void relay_progress(IndexingProgress record, const IndexingControl& control,
                    const LatestProgress& latest, EventSink& sink);

// A control change reported outside the run's own records: the latest record (or a default
// one) with `stage` put in, no pause reason, and no current file for "idle", "complete" and
// "stopped"; stored as the latest and emitted. The phase and counters stay those of the last
// real record. A failed emission is ignored.
void emit_synthetic_progress(ProgressStage stage, const LatestProgress& latest, EventSink& sink);

// The relay as a run's progress callback; it holds copies of the three handles.
ProgressCallback progress_relay(IndexingControl control, LatestProgress latest,
                                std::shared_ptr<EventSink> sink);

}  // namespace vantorel::indexer
