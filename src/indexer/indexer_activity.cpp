/*
 * Keeps the shared flags, stamps and counters by which concurrent index workers see each other,
 * and decides from them whether a background progress record may go out. Stamps are milliseconds
 * from boot_millis, so they compare only within one object. note_foreign_stage records what other
 * workers report, and emit_understand_progress reads that stamp, the run flag and its own last
 * emission before it calls the installed sink.
 */
#include "indexer/indexer_activity.h"

#include <utility>

namespace vantorel::indexer {

namespace {

// a - b, or 0 when b is later.
uint64_t since(uint64_t a, uint64_t b) {
    // Another thread may store a stamp after the caller read its time; plain unsigned subtraction
    // would then wrap to a huge age and make a fresh stamp look expired.
    return a > b ? a - b : 0;
}

}  // namespace

bool ProgressSinkSlot::install(ProgressCallback callback) {
    bool installed = false;
    std::call_once(once_, [&] {
        callback_ = std::move(callback);
        // Raised only after the callback is in place, because get() hands out its address as soon
        // as it sees true.
        ready_.store(true);
        installed = true;
    });
    return installed;
}

bool HealSaveClock::due(std::chrono::steady_clock::time_point now, std::chrono::seconds period) {
    std::lock_guard lock(mutex_);
    // The cast drops fractions: with a period of 300 s, 299.9 s counts as 299 and is not due yet.
    if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < period)
        return false;
    last_ = now;
    return true;
}

void HealSaveClock::stamp(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    last_ = now;
}

void HealSaveClock::reset() {
    std::lock_guard lock(mutex_);
    last_.reset();
}

uint64_t foreign_stamp_after(ProgressStage stage, uint64_t previous, uint64_t now) {
    if (is_active_stage(stage)) return now;
    if (is_finished_stage(stage)) return 0;
    return previous;
}

IndexerActivity::IndexerActivity(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()), start_(clock_->monotonic()) {}

uint64_t IndexerActivity::boot_millis() const {
    const auto now = clock_->monotonic();
    if (now <= start_) return 0;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
}

void IndexerActivity::set_text_heal_model(TextHealModel model) {
    TextHealModel replaced;  // released after the lock
    std::lock_guard lock(text_heal_model_mutex_);
    replaced = std::exchange(text_heal_model_, std::move(model));
}

IndexerActivity::TextHealModel IndexerActivity::text_heal_model() const {
    std::lock_guard lock(text_heal_model_mutex_);
    return text_heal_model_;
}

void IndexerActivity::backfill_heartbeat() {
    backfill_heartbeat_ms.store(boot_millis());
}

bool IndexerActivity::semantic_backfill_active(uint64_t now_ms) const {
    if (!text_heal_in_flight.load() && !clip_heal_in_flight.load() &&
        !caption_heal_in_flight.load())
        return false;
    // A raised flag alone is not enough: a job whose heartbeat is 120,000 ms old or more no longer
    // counts as active, at 119,999 ms it still does.
    return since(now_ms, backfill_heartbeat_ms.load()) < kBackfillActiveMs;
}

UnderstandCounters IndexerActivity::understand_counters() const {
    UnderstandCounters c;
    c.active = understand_active.load();
    if (c.active) {
        c.done = understand_done.load();
        c.total = understand_total.load();
        c.eta_secs = understand_eta_secs.load();
    }
    return c;
}

void IndexerActivity::note_foreign_stage(ProgressStage stage) {
    const uint64_t previous = foreign_active_at_ms.load();
    const uint64_t next = foreign_stamp_after(stage, previous, boot_millis());
    if (next != previous) foreign_active_at_ms.store(next);
}

void IndexerActivity::emit_understand_progress(bool force) {
    if (run_active.load()) return;
    const uint64_t now = boot_millis();
    const uint64_t foreign = foreign_active_at_ms.load();
    // A record seen at 10,000 keeps this silent up to 99,999; from 100,000 on it may speak again.
    // The force argument skips the throttle below, not this check.
    if (foreign != 0 && since(now, foreign) < kForeignQuietMs) return;
    // Two threads may pass this check at the same moment and both emit; that is accepted.
    if (!force && since(now, understand_last_emit_ms.load()) < kUnderstandThrottleMs) return;
    const ProgressCallback* callback = progress_sink.get();
    if (callback == nullptr) return;
    understand_last_emit_ms.store(now);

    IndexingProgress record;
    const UnderstandCounters understand = understand_counters();
    if (understand.has_work_left()) {
        record.phase = "understand";
        record.phase_done = understand.done;
        record.phase_total = understand.total;
        record.phase_eta_secs = understand.eta_secs;
    }
    (*callback)(std::move(record));
}

}  // namespace vantorel::indexer
