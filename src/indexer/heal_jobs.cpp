/*
 * Runs each heal or back-fill job as a named runtime task with its own copy of the host. A start
 * method packs its arguments into a closure and passes it to `spawn`, which gives the host copy
 * the task's stop token and keeps the handle. The mutex guards only the list of handles, which
 * `wait_idle` polls until no unfinished one is left.
 */
#include "indexer/heal_jobs.h"

#include <chrono>
#include <thread>
#include <utility>

#include "indexer/caption_backfill.h"
#include "indexer/stale_index_heals.h"
#include "indexer/text_vector_heal.h"

namespace vantorel::indexer {

HealJobs::HealJobs(TaskRuntime& runtime, HealHost host)
    : runtime_(runtime), host_([&] {
          // `host_` is const, so the runtime pointer is set on a local value before the member is
          // initialised from it.
          HealHost h = std::move(host);
          h.runtime = &runtime;
          return h;
      }()) {}

void HealJobs::spawn(const char* name, std::function<void(const HealHost&)> job) {
    TaskHandle handle =
        runtime_.spawn(name, [host = host_, job = std::move(job)](std::stop_token stop) mutable {
            host.stop = std::move(stop);
            job(host);
        });
    std::lock_guard lock(mutex_);
    // Finished handles are dropped at each start, so the list does not grow with the number of
    // jobs ever run.
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
    tasks_.push_back(std::move(handle));
}

void HealJobs::start_text_heal(const TextHealStart& s) {
    // `s` is captured by value, since the job can run after the caller's reference has ended.
    spawn("text-vector-heal", [s](const HealHost& host) {
        heal_missing_embeddings_triggered(s.db, s.vector_store, s.embedder, s.trigger, host);
    });
}

void HealJobs::start_clip_backfill(const ClipBackfillStart& s) {
    spawn("clip-backfill", [s](const HealHost& host) {
        backfill_missing_clip_vectors(s.db, s.clip_vector_store, s.clip_embedder, host);
    });
}

void HealJobs::start_caption_backfill(const CaptionBackfillStart& s) {
    spawn("caption-backfill", [s](const HealHost& host) {
        const ImageReindexDeps deps{s.captioner, s.clip_embedder, s.clip_vector_store,
                                    s.caption_inline};
        backfill_pending_captions(deps, s.db, s.vector_store, s.embedder, host);
    });
}

void HealJobs::start_extraction_heal(const Database& db, const ml::SharedVectorStore& store,
                                     std::shared_ptr<const TextEmbedder> embedder) {
    spawn("extraction-heal", [db, store, embedder](const HealHost& host) {
        heal_stale_extractions(db, store, embedder, host);
    });
}

void HealJobs::start_config_heal(const Database& db, const ml::SharedVectorStore& store,
                                 std::shared_ptr<const TextEmbedder> embedder) {
    spawn("config-heal", [db, store, embedder](const HealHost& host) {
        heal_stale_index_config(db, store, embedder, host);
    });
}

void HealJobs::start_clip_heal(ClipHealState state) {
    spawn("clip-heal", [state = std::move(state)](const HealHost& host) {
        heal_missing_clip_vectors(state, host);
    });
}

void HealJobs::wait_idle() const {
    for (;;) {
        {
            // Held for the scan only and released before the sleep, so `spawn` can add handles
            // between two looks.
            std::lock_guard lock(mutex_);
            bool idle = true;
            for (const TaskHandle& t : tasks_) idle = idle && t.finished();
            if (idle) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vantorel::indexer
