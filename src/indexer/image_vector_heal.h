// The two jobs that give image files their image (CLIP) vector. The back-fill embeds each
// image whose row id no image-store entry carries and appends the vector, touching nothing
// else; single flight with one more pass per start that arrives while it runs. The heal
// re-indexes each such image whole through the single-file re-index (caption where the
// machine allows it, OCR, chunks, text and image vectors) and stops at the indexing
// control's stop state. Blocking; each runs on its own task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "db/database.h"
#include "indexer/heal_framework.h"
#include "indexer/image_enrichment.h"
#include "indexer/model_slots.h"
#include "ml/shared_vector_store.h"
#include "sched/indexing_control.h"

namespace vantorel::indexer {

// Back-fill saves after this many images (and the save period); the heal every this many.
inline constexpr uint64_t kClipBackfillSaveEvery = 256;
inline constexpr uint64_t kClipHealSaveEvery = 64;

struct ClipBackfillSummary {
    bool ran = false;  // false: already running (a re-run was queued) or semantic indexing off
    uint64_t passes = 0;
    uint64_t listed = 0;   // images without a vector, last pass
    uint64_t handled = 0;  // last pass
    uint64_t embedded = 0;
    uint64_t periodic_saves = 0;
    bool cancelled = false;
};

ClipBackfillSummary backfill_missing_clip_vectors(
    const Database& db, const ml::SharedVectorStore& clip_vector_store,
    const std::shared_ptr<const ImageEmbedder>& clip_embedder, const HealHost& host);

// What the heal takes from the application's shared state.
struct ClipHealState {
    Database db;
    ml::SharedVectorStore vector_store;
    ml::SharedVectorStore clip_vector_store;
    ModelSlots model_slots;
    IndexingControl control;
    GpuProbe gpu_usable;                     // empty: the system's probe
    std::function<uint64_t()> total_ram_mb;  // empty: the machine's memory
};

struct ClipHealSummary {
    bool ran = false;  // false: a repair was running, a model was missing or the list failed
    uint64_t listed = 0;
    uint64_t done = 0;
    bool stopped = false;
    bool caption_inline = false;
};

ClipHealSummary heal_missing_clip_vectors(const ClipHealState& state, const HealHost& host);

}  // namespace vantorel::indexer
