// `IndexerActivity`: what the workers of one index tell each other about what runs, so that
// they keep out of each other's way. The folder run and the queue worker raise their flags
// (`run_active`, `run_in_flight`); the heal and back-fill jobs their single-flight and re-run
// flags, the back-fill heartbeat and the text-vector heal's save clock; the text-vector heal
// publishes the background "understand" pass (its counters, the throttle and quiet-period
// stamps) through the sink the queue worker installs, staying silent while a folder run is
// active or another worker's active record is recent.
//
// One object per index, made where the pipeline is made (the application's shared state keeps
// it) and reached through the pipeline and the hosts of the jobs and the queue worker; a test
// makes a fresh one. Its millisecond clock `boot_millis` counts from its making. Every flag and
// counter is a sequentially consistent atomic; the save clock is a short lock; the sink is
// written once and read without a lock. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "indexer/indexing_progress.h"

namespace vantorel::indexer {

class TextEmbedder;

// Quiet period after an active-stage record, and the throttle of unforced background records.
inline constexpr uint64_t kForeignQuietMs = 90'000;
inline constexpr uint64_t kUnderstandThrottleMs = 500;
// The back-fills count as active for this long after their last heartbeat.
inline constexpr uint64_t kBackfillActiveMs = 120'000;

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

// The text-vector heal's last save: none until the first. Saves are due at most every
// `period`; a due answer restarts the period.
class HealSaveClock {
  public:
    // True (and the period restarts) when no save was stamped yet or the whole seconds since
    // the last stamp reach the period.
    bool due(std::chrono::steady_clock::time_point now,
             std::chrono::seconds period = std::chrono::seconds(300));
    void stamp(std::chrono::steady_clock::time_point now);
    void reset();

  private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mutex_
};

// The foreign-activity stamp after a record with `stage` was seen: `now` for an active stage,
// 0 for a finished one (a record whose stage names none is not noted at all).
uint64_t foreign_stamp_after(ProgressStage stage, uint64_t previous, uint64_t now);

class IndexerActivity {
  public:
    // `clock` drives boot_millis; empty: the system clock.
    explicit IndexerActivity(std::shared_ptr<const Clock> clock = system_clock());
    IndexerActivity(const IndexerActivity&) = delete;
    IndexerActivity& operator=(const IndexerActivity&) = delete;

    // Milliseconds on the monotonic clock since this object was made. Every millisecond
    // stamp below uses it.
    uint64_t boot_millis() const;

    // ---- Folder runs ------------------------------------------------------------------------
    // True while a folder run is inside the pipeline; the queue worker refuses a second start.
    std::atomic<bool> run_in_flight{false};
    // True while the pipeline's index_directory runs; the background pass stays silent and the
    // caption back-fill waits meanwhile.
    std::atomic<bool> run_active{false};

    // ---- Heal and back-fill jobs ------------------------------------------------------------
    // Single flight and re-run requests of the three jobs that have them.
    std::atomic<bool> text_heal_in_flight{false};
    std::atomic<bool> text_heal_rerun{false};
    std::atomic<bool> clip_heal_in_flight{false};
    std::atomic<bool> clip_heal_rerun{false};
    std::atomic<bool> caption_heal_in_flight{false};
    // Single flight of the image-vector repair (heal_missing_clip_vectors): two repairs would
    // re-index the same images at once. A start during a repair starts nothing.
    std::atomic<bool> clip_repair_in_flight{false};
    // The text model of the newest text-heal start and the text store's epoch when it came: a
    // running heal takes both for its next pass, and a pass whose epoch the store has left adds
    // nothing, so no pass outlives a model switch.
    struct TextHealModel {
        std::shared_ptr<const TextEmbedder> embedder;
        uint64_t store_epoch = 0;
    };
    void set_text_heal_model(TextHealModel model);
    TextHealModel text_heal_model() const;
    // boot_millis of the last heartbeat of a running back-fill.
    std::atomic<uint64_t> backfill_heartbeat_ms{0};
    // The text-vector heal's last save.
    HealSaveClock heal_last_save;

    // backfill_heartbeat_ms = boot_millis().
    void backfill_heartbeat();
    // Whether a back-fill runs: one of the three in-flight flags is set and the heartbeat is
    // younger than 120 s at `now_ms` (boot_millis).
    bool semantic_backfill_active(uint64_t now_ms) const;

    // ---- The background "understand" pass --------------------------------------------------
    // The text-vector heal's embedding pass: whether it runs, chunks with a vector so far
    // (never above the total), all stored chunks, and its estimate (0 without one).
    std::atomic<bool> understand_active{false};
    std::atomic<uint64_t> understand_done{0};
    std::atomic<uint64_t> understand_total{0};
    std::atomic<uint64_t> understand_eta_secs{0};
    // boot_millis of the last background record sent (the 500 ms throttle).
    std::atomic<uint64_t> understand_last_emit_ms{0};
    // boot_millis of the last record with an active stage seen by the queue's listener; 0:
    // none.
    std::atomic<uint64_t> foreign_active_at_ms{0};
    // Installed by the queue worker's start: emits "indexing-progress" to the front end.
    ProgressSinkSlot progress_sink;

    // The pass's counters as published now.
    UnderstandCounters understand_counters() const;
    // Stamps foreign_active_at_ms after a record with `stage` was seen (foreign_stamp_after).
    void note_foreign_stage(ProgressStage stage);
    // Publishes the background pass's progress through progress_sink unless a folder run is
    // active, an active-stage record was seen less than 90 s ago, or (without `force`) the
    // last background record is less than 500 ms old.
    void emit_understand_progress(bool force);

  private:
    const std::shared_ptr<const Clock> clock_;
    const std::chrono::steady_clock::time_point start_;
    mutable std::mutex text_heal_model_mutex_;
    TextHealModel text_heal_model_;  // guarded by text_heal_model_mutex_
};

}  // namespace vantorel::indexer
