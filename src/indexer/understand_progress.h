// The process-wide statics through which the background "understand" pass (the text-vector
// heal) publishes its progress without disturbing the progress of a real run: whether a folder
// run or the pass is active, the pass's counters, the throttle and quiet-period stamps, the
// set-once sink that emits its records, and the process clock `boot_millis`. Every static is
// a sequentially consistent atomic; the sink is written once and read without a lock. Any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/clock.h"
#include "indexer/indexing_progress.h"

namespace vantorel::indexer {

// True while a folder run is in progress; the background pass stays silent meanwhile.
inline std::atomic<bool> RUN_ACTIVE{false};
// The text-vector heal's embedding pass: whether it runs, chunks with a vector so far (never
// above the total), all stored chunks, and its estimate (0 without one).
inline std::atomic<bool> UNDERSTAND_ACTIVE{false};
inline std::atomic<uint64_t> UNDERSTAND_DONE{0};
inline std::atomic<uint64_t> UNDERSTAND_TOTAL{0};
inline std::atomic<uint64_t> UNDERSTAND_ETA_SECS{0};
// boot_millis of the last background record sent (the 500 ms throttle).
inline std::atomic<uint64_t> UNDERSTAND_LAST_EMIT_MS{0};
// boot_millis of the last record with an active stage seen by the queue's listener; 0: none.
inline std::atomic<uint64_t> FOREIGN_ACTIVE_AT_MS{0};

// Quiet period after an active-stage record, and the throttle of unforced background records.
inline constexpr uint64_t kForeignQuietMs = 90'000;
inline constexpr uint64_t kUnderstandThrottleMs = 500;

using ProgressCallback = std::function<void(IndexingProgress)>;

// A slot that takes one callback: the first installation wins and later ones are dropped.
// Readers see either no callback or the installed one, never a half-written one.
class ProgressSinkSlot {
  public:
    // True when this call installed the callback.
    bool install(ProgressCallback callback);
    // The installed callback, or null before the installation.
    const ProgressCallback* get() const { return ready_.load() ? &callback_ : nullptr; }

  private:
    std::once_flag once_;
    ProgressCallback callback_;  // written once under once_, then read-only
    std::atomic<bool> ready_{false};
};

// Installed by the queue worker's start: emits "indexing-progress" to the front end.
inline ProgressSinkSlot PROGRESS_SINK;

// Milliseconds on the monotonic clock since the process start instant, which the first call
// fixes. Every millisecond stamp of the progress statics uses it.
uint64_t boot_millis();
// Replaces the clock behind boot_millis and fixes the start instant anew at its current time
// (tests install a FakeClock; the system clock is the default).
void set_boot_clock(std::shared_ptr<const Clock> clock);

// The foreign-activity stamp after a record with `stage` was seen: `now` for an active stage,
// 0 for a finished one, `previous` for any other text.
uint64_t foreign_stamp_after(std::string_view stage, uint64_t previous, uint64_t now);

// The pass's counters as published now.
UnderstandCounters understand_counters();

// Publishes the background pass's progress through `sink` unless a folder run is active, an
// active-stage record was seen less than 90 s ago, or (without `force`) the last background
// record is less than 500 ms old.
void emit_understand_progress(bool force, const ProgressSinkSlot& sink = PROGRESS_SINK);

}  // namespace vantorel::indexer
