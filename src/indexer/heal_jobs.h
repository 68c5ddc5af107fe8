// `HealJobs`: starts the heal and back-fill jobs as tasks of the runtime and returns at once.
// It is the folder run's `RunJobs` hook (the mid-run and end-of-run text-vector heals, the
// image-vector back-fill and the caption back-fill after a run) and also starts the jobs the
// boot loader and the commands ask for. Each task gets its own stop token, which ends its job
// like a cancel. Shared by its starters; any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/task_runtime.h"
#include "indexer/heal_framework.h"
#include "indexer/image_vector_heal.h"
#include "indexer/run_jobs.h"

namespace vantorel::indexer {

class HealJobs final : public RunJobs {
  public:
    // `host.runtime` is set to `runtime`; its stop token is replaced per task.
    HealJobs(TaskRuntime& runtime, HealHost host);

    void start_text_heal(const TextHealStart& start) override;
    void start_clip_backfill(const ClipBackfillStart& start) override;
    void start_caption_backfill(const CaptionBackfillStart& start) override;
    void start_extraction_heal(const Database& db, const ml::SharedVectorStore& vector_store,
                               std::shared_ptr<const TextEmbedder> embedder);
    void start_config_heal(const Database& db, const ml::SharedVectorStore& vector_store,
                           std::shared_ptr<const TextEmbedder> embedder);
    void start_clip_heal(ClipHealState state);

    // Waits until every job started here so far has ended.
    void wait_idle() const;

  private:
    void spawn(const char* name, std::function<void(const HealHost&)> job);

    TaskRuntime& runtime_;
    const HealHost host_;
    mutable std::mutex mutex_;
    std::vector<TaskHandle> tasks_;  // guarded by mutex_
};

}  // namespace vantorel::indexer
