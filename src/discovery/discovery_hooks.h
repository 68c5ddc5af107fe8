// What the sweep and the file watcher call on outside their area: the single-file re-index
// and the name-only writer (bound to the shared database and vector stores by the caller),
// the index queue's two questions, and the search engine's cache refresh. The models a batch
// or a sweep pass hands those calls are read from the model slots once per batch or pass.
// Plain values; the callables must accept calls from the sweep's and the watcher's threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "db/database.h"
#include "indexer/image_enrichment.h"
#include "indexer/model_slots.h"
#include "sched/index_queue.h"
#include "scope/file_walker.h"

namespace vantorel::discovery {

// The models of one watcher batch or one sweep pass, and whether captions may be made.
struct BatchModels {
    std::shared_ptr<const indexer::TextEmbedder> embedder;
    std::shared_ptr<const indexer::ImageCaptioner> captioner;
    std::shared_ptr<const indexer::ImageEmbedder> clip_embedder;
    bool caption_inline = false;
};

// Reads the three slots now (so a model swapped since the last batch is the one used) and the
// caption rule from the stored performance profile, the GPU probe and the machine's memory.
BatchModels read_batch_models(const indexer::ModelSlots& slots, const Database& db,
                              const indexer::GpuProbe& gpu_usable, uint64_t total_ram_mb);

// Re-indexes one file by path; success covers every skip.
using ReindexFile = std::function<Status(const std::string& path, const BatchModels& models)>;
// Writes the name-only row of a walked file (its walked size and time).
using WriteNameOnly = std::function<Status(const scope::FileInfo& file, const BatchModels& models)>;

// The index queue as the sweep sees it.
struct QueueView {
    std::function<bool()> is_empty;                  // empty: always empty
    std::function<bool(std::string_view)> contains;  // pending or active; empty: never
};
// The two questions put to the application's queue (the view holds a copy of the handle).
QueueView queue_view(const IndexQueue& queue);

// Invalidates the search engine's caches and warms the keyword cache, under the engine's lock.
using CacheRefresh = std::function<Status()>;

}  // namespace vantorel::discovery
