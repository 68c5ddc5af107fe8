// The single-file re-index and the name-only writer: bring the index up to date for one file
// outside a folder run. `reindex_single_file` applies the indexer's per-file admission rules
// (regular files only, an owning indexed folder, disabled extensions, the whole-computer
// exclusions and private paths, the size bounds, name-only files in home and whole-computer
// folders), extracts the file again with a time limit, enriches images, and replaces the
// file's row and chunks in one transaction; then it drops the old vectors and adds the new
// ones. `write_name_only_file` records a file by its name and folder alone, never opening it.
//
// Neither saves the vector files, emits events or takes the background-GPU permit: callers do
// that. Both hold the file's path in the host's `write_locks` (its index's, shared with the
// folder run) for their whole write, so writers of one path run one after the other. Blocking; call
// from a task thread, never from the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "indexer/bounded_extraction.h"
#include "indexer/image_enrichment.h"
#include "indexer/model_interfaces.h"
#include "indexer/path_write_locks.h"
#include "ml/shared_vector_store.h"
#include "scope/file_walker.h"

namespace vantorel::indexer {

// What a caller hands over so that an image can be enriched again. Built once per job or
// batch and passed by reference.
struct ImageReindexDeps {
    std::shared_ptr<const ImageCaptioner> captioner;     // may be null: no caption
    std::shared_ptr<const ImageEmbedder> clip_embedder;  // may be null: no image vector
    ml::SharedVectorStore clip_vector_store;
    bool caption_inline = false;  // captions may be made
};

// Files larger than this are not extracted (50 MiB).
inline constexpr uint64_t kMaxReindexBytes = 52'428'800;

// What a re-index takes from the machine. Every member has the system's default.
struct ReindexHost {
    std::shared_ptr<const Clock> clock;        // empty: the system clock
    Extractor extractor;                       // empty: the extraction layer
    ImageOcr ocr;                              // empty: the system's OCR
    DiagnosticSink diagnostics;                // empty: standard error
    std::optional<scope::WalkHost> walk_host;  // empty: the current user's
    std::chrono::nanoseconds extraction_limit = std::chrono::seconds(60);
    // The index's write locks (IndexingPipeline::write_locks); a fresh host has a set of its
    // own, shared only by its copies; null: none shared with anyone.
    std::shared_ptr<PathWriteLocks> write_locks = std::make_shared<PathWriteLocks>();
};

// Re-indexes the file at `path` (the path as the index stores it). Every skip is a success;
// errors come from reading the file's status, from the extraction ("Extraction timed out after
// 60s", "Extraction task panicked: {e}" or the extractor's own error) and from writing the
// rows. A file without a row whose extraction fails gets one by its name (one name-only
// chunk) with the error under "error" in its metadata; a row it had is kept. The error is
// returned either way. With `embedder` the new chunks get their text vectors at once; without
// `image` an image keeps its indexed data unchanged.
Status reindex_single_file(const std::string& path, const Database& db,
                           const ml::SharedVectorStore& vector_store, const TextEmbedder* embedder,
                           const ImageReindexDeps* image, TaskRuntime& runtime,
                           const ReindexHost& host = {});

// Gives the file a row with the name-only hash and one chunk ("File: {name} Location:
// {folder}"), with its text vector when `embedder` is given, replacing what the index held for
// the path. Nothing is written when the stored hash is already the name-only hash of `size`
// and `modified`. `image` is used only to drop the file's old image vectors.
Status write_name_only_file(const std::string& path, uint64_t size,
                            const std::optional<TimePoint>& modified, const Database& db,
                            const ml::SharedVectorStore& vector_store, const TextEmbedder* embedder,
                            const ImageReindexDeps* image, const ReindexHost& host = {});

}  // namespace vantorel::indexer
