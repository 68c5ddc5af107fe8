// The text-vector heal: gives a text vector to every stored chunk that has none. It pages the
// chunk ids in id order against a sorted snapshot of the ids the text store holds, loads the
// missing chunks' text, embeds it in batches under the background-GPU permit, appends the
// vectors and publishes the background "understand" progress meanwhile. Single flight: a
// start while it runs asks for one more pass. Blocking; runs on its own task.
#pragma once

#include <cstdint>
#include <memory>

#include "db/database.h"
#include "indexer/heal_framework.h"
#include "indexer/model_interfaces.h"
#include "indexer/run_jobs.h"
#include "ml/shared_vector_store.h"

namespace vantorel::indexer {

// Chunk ids paged per query, and texts loaded per query.
inline constexpr int64_t kHealIdPage = 2000;
inline constexpr size_t kHealTextGroup = 500;
// Vectors embedded between two periodic-save checks.
inline constexpr uint64_t kHealSaveCheckEvery = 4096;

struct TextHealSummary {
    bool ran = false;  // false: already running (a re-run was queued) or semantic indexing off
    uint64_t passes = 0;
    uint64_t embedded = 0;  // over all passes
    uint64_t scanned = 0;   // over all passes
    uint64_t batches = 0;
    bool cancelled = false;  // the last pass
    bool errored = false;    // the last pass
};

TextHealSummary heal_missing_embeddings_triggered(
    const Database& db, const ml::SharedVectorStore& vector_store,
    const std::shared_ptr<const TextEmbedder>& embedder, HealTrigger trigger, const HealHost& host);

}  // namespace vantorel::indexer
