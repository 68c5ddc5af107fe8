/*
 * Binds the indexer's single-file writes to one pipeline and removes files from its index. The two
 * factories return callables that keep the pipeline by reference and a host carrying its write
 * locks; the models come in with each call, so one callable serves many batches. Removal goes from
 * the row to the file's id, then to both vector stores, and back to the row.
 */
#include "discovery/index_calls.h"

#include "core/logging.h"

namespace vantorel::discovery {
namespace {

indexer::ImageReindexDeps image_deps(const indexer::IndexingPipeline& p, const BatchModels& m) {
    return {m.captioner, m.clip_embedder, p.clip_vector_store(), m.caption_inline};
}

// The host with the pipeline's write locks, so these writes wait for the folder run's.
indexer::ReindexHost with_pipeline_locks(const indexer::IndexingPipeline& p,
                                         indexer::ReindexHost host) {
    host.write_locks = p.write_locks();
    return host;
}

}  // namespace

ReindexFile reindex_through(const indexer::IndexingPipeline& pipeline, TaskRuntime& runtime,
                            indexer::ReindexHost host) {
    return [&pipeline, &runtime, host = with_pipeline_locks(pipeline, std::move(host))](
               const std::string& path, const BatchModels& models) {
        // Built anew in each call because the models change with the batch; the pointer passed on
        // below is to this local and ends with the call.
        const indexer::ImageReindexDeps image = image_deps(pipeline, models);
        return indexer::reindex_single_file(path, pipeline.db(), pipeline.vector_store(),
                                            models.embedder.get(), &image, runtime, host);
    };
}

WriteNameOnly name_only_through(const indexer::IndexingPipeline& pipeline,
                                indexer::ReindexHost host) {
    return [&pipeline, host = with_pipeline_locks(pipeline, std::move(host))](
               const scope::FileInfo& file, const BatchModels& models) {
        const indexer::ImageReindexDeps image = image_deps(pipeline, models);
        return indexer::write_name_only_file(file.path, file.size, file.modified, pipeline.db(),
                                             pipeline.vector_store(), models.embedder.get(), &image,
                                             host);
    };
}

bool remove_from_index(const indexer::IndexingPipeline& pipeline, std::string_view path,
                       const char* log_target) {
    const auto row = pipeline.db().get_file_by_path(path);
    // Nothing has been removed yet here, so row and vectors are left as they were.
    if (!row) {
        VLOG_WARN(log_target, "Could not read the row of {} to remove it: {}", path,
                  row.error().message());
        return false;
    }
    // A path without a row gives no id to remove vectors by, so both stores are skipped and the
    // delete below still runs.
    if (*row) {
        // One store at a time, never both locks together.
        pipeline.vector_store().lock()->remove_file((*row)->id);
        pipeline.clip_vector_store().lock()->remove_file((*row)->id);
    }
    // The row goes last because it holds the id: if this delete fails, the vectors are already
    // gone, but a repeated call can still read the id.
    if (Status st = pipeline.db().delete_file(path); !st) {
        VLOG_WARN(log_target, "Could not remove {} from the index (left for the next sweep): {}",
                  path, st.error().message());
        return false;
    }
    return true;
}

}  // namespace vantorel::discovery
