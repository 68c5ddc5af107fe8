// The caption back-fill: works through the image rows a folder run marked "caption_pending",
// re-indexing each with captions on through the single-file re-index and then removing the
// mark, page by page (64 rows by id), so rows marked meanwhile are reached too. It waits while
// a folder run is active, takes no background-GPU permit, and saves both vector stores at
// most every 300 s and at its end. Single flight: a start while it runs is dropped. Blocking;
// runs on its own task.
#pragma once

#include <cstdint>
#include <memory>

#include "db/database.h"
#include "indexer/heal_framework.h"
#include "indexer/model_interfaces.h"
#include "indexer/single_file_reindex.h"
#include "ml/shared_vector_store.h"

namespace vantorel::indexer {

// Rows per page of the row-by-row jobs, and rows between two progress lines here.
inline constexpr int64_t kHealRowPage = 64;
inline constexpr uint64_t kCaptionProgressEvery = 25;

struct CaptionBackfillSummary {
    bool ran = false;  // false: already running, or nothing was marked
    uint64_t total = 0;
    uint64_t processed = 0;
    uint64_t periodic_saves = 0;
    bool cancelled = false;
    bool loop_guard = false;  // the pass stopped because rows kept coming back
};

CaptionBackfillSummary backfill_pending_captions(
    const ImageReindexDeps& image, const Database& db, const ml::SharedVectorStore& vector_store,
    const std::shared_ptr<const TextEmbedder>& embedder, const HealHost& host);

}  // namespace vantorel::indexer
