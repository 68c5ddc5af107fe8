// What the six background heal and back-fill jobs share: the single-flight guard, the pauses
// after a unit of work, and `HealHost`, the machine a job runs on (clock, sleeps, the
// governor's yield factor, the log of its tagged lines, the save key, the search-cache
// refresh, the index's `IndexerActivity` with the jobs' flags and save clock, and the
// `IndexingControl` whose back-fill cancel ends them). Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/clock.h"
#include "core/logging.h"
#include "core/task_runtime.h"
#include "indexer/indexer_activity.h"
#include "indexer/single_file_reindex.h"
#include "ml/shared_vector_store.h"
#include "sched/indexing_control.h"
#include "security/database_key.h"

namespace vantorel::indexer {

// Takes a job's in-flight flag: `owns()` is false when it was already set. The owner clears
// the flag on every way out, exceptions and task stops included.
class InFlightGuard {
  public:
    explicit InFlightGuard(std::atomic<bool>& flag) : flag_(flag), owns_(!flag.exchange(true)) {}
    ~InFlightGuard() {
        if (owns_) flag_.store(false);
    }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
    bool owns() const { return owns_; }
    // Ends a job that owns the flag. A start that came while the flag was held only set
    // `rerun` and returned; a start between the job's last look at `rerun` and the release
    // would be lost, so `rerun` is read again after the release and the flag taken back when
    // it is set and still free. True: this job owns the flag again and runs once more.
    bool release_or_rerun(std::atomic<bool>& rerun) {
        if (!owns_) return false;
        flag_.store(false);
        owns_ = rerun.load() && !flag_.exchange(true);
        return owns_;
    }

  private:
    std::atomic<bool>& flag_;
    bool owns_;
};

// Pauses after a unit of work that took `unit`, by the governor's yield factor.
// Text heal and image back-fill: min(unit × factor, 5 s) + 25 ms.
std::chrono::nanoseconds embed_pause(std::chrono::nanoseconds unit, float factor);
// Image heal and caption back-fill: min(unit × factor, 5 s), none at a factor of 0 or below.
std::chrono::nanoseconds reindex_pause(std::chrono::nanoseconds unit, float factor);
// Extraction heal: ⌊(factor + 1) × 60⌋ ms, at most 2 s.
std::chrono::nanoseconds extraction_heal_pause(float factor);

// The waits of the jobs; the defaults are the product's, tests and the dev tool shorten them.
struct HealPeriods {
    std::chrono::nanoseconds config_heal_delay = std::chrono::seconds(180);
    std::chrono::seconds save_period = std::chrono::seconds(300);
    std::chrono::nanoseconds run_active_poll = std::chrono::seconds(5);
    std::chrono::nanoseconds pause_slice = std::chrono::milliseconds(200);
};

// One line of a job's log: its tag leads the message.
using HealLogSink = std::function<void(LogLevel level, const std::string& message)>;

// The machine a job runs on. Every member but `runtime` and `key` has the system's default.
struct HealHost {
    TaskRuntime* runtime = nullptr;       // required by the jobs that re-index
    DatabaseKey key;                      // the key vector files are saved under
    std::shared_ptr<const Clock> clock;   // empty: the system clock
    std::function<float()> yield_factor;  // empty: 0, no pause beyond the floors
    // The flags the jobs share with each other and with the folder runs of their index.
    std::shared_ptr<IndexerActivity> activity = std::make_shared<IndexerActivity>();
    // Its back-fill cancel ends the jobs between units of work.
    IndexingControl control;
    // Takes each pause whole instead of sleeping it (tests record pauses and move a fake
    // clock); empty: sleeps that end at a stop.
    std::function<void(std::chrono::nanoseconds)> sleeper;
    HealLogSink log;  // empty: the process log
    // Refreshes the search engine's caches after a pass that re-indexed files; empty: none.
    std::function<void()> refresh_search_cache;
    ReindexHost reindex;  // what the re-indexes of the jobs take from the machine
    HealPeriods periods;
    std::stop_token stop;  // a stop of the job's task ends it like a cancel
};

// A job's view of its host with the defaults filled in: logging, sleeping in slices that end
// at a stop, timing, saving.
class HealEnv {
  public:
    explicit HealEnv(const HealHost& host);

    void info(const std::string& message) const { log(LogLevel::Info, message); }
    void warn(const std::string& message) const { log(LogLevel::Warn, message); }
    void debug(const std::string& message) const { log(LogLevel::Debug, message); }
    void log(LogLevel level, const std::string& message) const;

    std::chrono::steady_clock::time_point now() const { return clock_->monotonic(); }
    float yield_factor() const;
    // Sleeps `d` in slices; false when a stop of the task or `abandon` ended it early.
    bool sleep(std::chrono::nanoseconds d, const std::function<bool()>& abandon = {}) const;
    bool stopped() const { return host_.stop.stop_requested(); }
    // The cancel request of the jobs, or a stop of the task.
    bool cancelled() const { return host_.control.backfill_cancel->load() || stopped(); }
    // Saves `store` to its file; a failure is logged as "{prefix}{error}" at warn level.
    void save(const ml::SharedVectorStore& store, const std::string& failure_prefix) const;
    // The activity's heal_last_save at this host's clock and save period.
    bool heal_save_due() const {
        return activity().heal_last_save.due(now(), host_.periods.save_period);
    }
    void heal_save_stamp() const { activity().heal_last_save.stamp(now()); }
    // Whether `period` or more has passed since `since`.
    bool elapsed(std::chrono::steady_clock::time_point since) const {
        return now() - since >= host_.periods.save_period;
    }
    void refresh_search_cache() const {
        if (host_.refresh_search_cache) host_.refresh_search_cache();
    }

    const HealHost& host() const { return host_; }
    TaskRuntime& runtime() const { return *host_.runtime; }
    IndexerActivity& activity() const { return *host_.activity; }

  private:
    const HealHost& host_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace vantorel::indexer
