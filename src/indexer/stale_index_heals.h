// The two start-up jobs that bring files indexed by older versions up to date through the
// single-file re-index, one file at a time under the background-GPU permit. The configuration
// heal (after a start delay) re-indexes the rows whose index-configuration version is below
// the current one and raises it, page by page; it stops at the jobs' cancel request. The
// extraction heal re-indexes the PDF, legacy office and Outlook files whose metadata does not
// show the current extractor version; it ignores the cancel request. Neither re-enriches
// images. Blocking; each runs on its own task.
#pragma once

#include <cstdint>
#include <memory>

#include "db/database.h"
#include "indexer/heal_framework.h"
#include "indexer/model_interfaces.h"
#include "ml/shared_vector_store.h"

namespace vantorel::indexer {

// Rows between two progress lines (and save checks): configuration heal, extraction heal.
inline constexpr uint64_t kConfigHealProgressEvery = 50;
inline constexpr uint64_t kExtractHealProgressEvery = 25;

struct StaleHealSummary {
    uint64_t total = 0;    // stale rows or candidates when the job began
    uint64_t handled = 0;  // rows handled (the extraction heal counts existing files only)
    uint64_t periodic_saves = 0;
    bool final_save = false;
    bool cancelled = false;
    bool loop_guard = false;
    bool failed = false;  // a count, list or page query failed
};

// Waits the configuration heal's start delay (ended early by a stop), then runs it.
StaleHealSummary heal_stale_index_config(const Database& db,
                                         const ml::SharedVectorStore& vector_store,
                                         const std::shared_ptr<const TextEmbedder>& embedder,
                                         const HealHost& host);
StaleHealSummary heal_stale_index_config_now(const Database& db,
                                             const ml::SharedVectorStore& vector_store,
                                             const std::shared_ptr<const TextEmbedder>& embedder,
                                             const HealHost& host);

// Whether the extraction heal re-indexes this row: a pdf, xls, doc, ppt, msg, xlsx or pptx
// file (any letter case) whose metadata does not hold "extractor_version" as an integer of at
// least the current version. Rows recorded by name only are never candidates.
bool is_extraction_heal_candidate(const FileRecord& file);

StaleHealSummary heal_stale_extractions(const Database& db,
                                        const ml::SharedVectorStore& vector_store,
                                        const std::shared_ptr<const TextEmbedder>& embedder,
                                        const HealHost& host);

}  // namespace vantorel::indexer
