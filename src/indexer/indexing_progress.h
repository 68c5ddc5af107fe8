// `IndexingProgress`: the one progress record of the indexer, sent to the front end as the
// payload of "indexing-progress" by the folder run, the sweep, the queue worker and the
// background "understand" pass. It carries a stage, the run's counters and a derived phase
// ("scan", "read" or "understand") with its own counters. A plain value type; the functions
// are pure. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vantorel::indexer {

// What the background "understand" pass has published: whether it runs and how far it is.
struct UnderstandCounters {
    bool active = false;
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t eta_secs = 0;

    // The pass takes over the phase display only while it has work left.
    bool has_work_left() const { return active && done < total; }
};

// Where a folder run, the sweep or the queue is. The names are the JSON's: "idle",
// "discovering", "extracting", "embedding", "sweeping", "paused", "stopping", "stopped",
// "complete" and "error".
enum class ProgressStage : uint8_t {
    Idle,
    Discovering,
    Extracting,
    Embedding,
    Sweeping,
    Paused,
    Stopping,
    Stopped,
    Complete,
    Error,
};
std::string_view progress_stage_name(ProgressStage stage);
// Absent for a text that names no stage.
std::optional<ProgressStage> progress_stage_from_name(std::string_view name);

struct IndexingProgress {
    ProgressStage stage = ProgressStage::Idle;
    uint64_t files_found = 0;
    uint64_t files_processed = 0;
    uint64_t files_total = 0;
    uint64_t chunks_created = 0;
    uint64_t embeddings_created = 0;
    std::optional<std::string> current_file;
    std::optional<std::string> pause_reason;
    std::optional<std::string> error;
    float files_per_second = 0.0f;
    uint64_t estimated_remaining_secs = 0;
    std::string phase = "read";
    uint64_t phase_done = 0;
    uint64_t phase_total = 0;
    uint64_t phase_eta_secs = 0;
    uint64_t searchable_files = 0;

    // The record with `phase` and its three counters derived from the stage and counters, or
    // taken over by the background "understand" pass (`understand`, as its index's
    // IndexerActivity publishes it) while it has work left.
    IndexingProgress with_derived_phase(const UnderstandCounters& understand) &&;
    IndexingProgress with_derived_phase(const UnderstandCounters& understand) const&;

    // The 16 keys in field order; a non-finite rate is null, missing texts are null.
    Json to_json() const;

    bool operator==(const IndexingProgress&) const = default;
};

// The phase a record read back without a "phase" key takes.
std::string default_phase();

// The derivation in place.
void derive_phase(IndexingProgress& record, const UnderstandCounters& understand);

// Reads a record back from its JSON text: an object with the table's keys (unknown keys are
// ignored; a key given twice, a missing required key or a value of the wrong type is an
// error), or an array of the 16 values in field order of which the first 11 are required.
// A null rate reads back as NaN, so a record with a non-finite rate survives the round trip.
Result<IndexingProgress> parse_indexing_progress(std::string_view text);
// The same from a parsed value (which can no longer tell a repeated key).
Result<IndexingProgress> indexing_progress_from_json(const Json& value);

// Stage classes: "discovering", "extracting", "embedding", "paused", "stopping" and
// "sweeping" are active; "idle", "error", "stopped" and "complete" are finished.
bool is_active_stage(ProgressStage stage);
bool is_finished_stage(ProgressStage stage);

}  // namespace vantorel::indexer
