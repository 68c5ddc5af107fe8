// The single-file re-index and the name-only writer as the sweep and the watcher call them:
// bound to the pipeline's database, vector stores and write locks (whatever `host` holds),
// with the batch's models and the image store as the image dependencies. The returned callables
// hold references to `pipeline` and `runtime`, which must outlive them; any thread.
#pragma once

#include <string_view>

#include "core/task_runtime.h"
#include "discovery/discovery_hooks.h"
#include "indexer/indexing_pipeline.h"
#include "indexer/single_file_reindex.h"

namespace vantorel::discovery {

ReindexFile reindex_through(const indexer::IndexingPipeline& pipeline, TaskRuntime& runtime,
                            indexer::ReindexHost host = {});
WriteNameOnly name_only_through(const indexer::IndexingPipeline& pipeline,
                                indexer::ReindexHost host = {});

// Removes one file from the index: its vectors from both stores, then its row. A failed read
// or delete is logged under `log_target` with the path and the error and returns false; the
// row then stays, so the next sweep finds the vanished file again and retries.
bool remove_from_index(const indexer::IndexingPipeline& pipeline, std::string_view path,
                       const char* log_target);

}  // namespace vantorel::discovery
