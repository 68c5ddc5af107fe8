// One file's one-sentence summary on the summary model: the stored one when there is one,
// else a generation from the start of the file's text at background priority, shared with a
// second request for the same file, with the file's summary status kept and progress sent as
// "summary-progress". The on-demand command and the background loop both come through
// summarize_file_internal. Blocking calls for command-pool and task threads; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "chat/summary_activity.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "llm/llm_cancel.h"
#include "llm/llm_handle.h"
#include "sched/app_mode.h"
#include "sched/performance_profile.h"

namespace vantorel::chat {

// The input a summary is written from: at most this many bytes from at most three chunks.
inline constexpr size_t kSummaryInputBytes = 1200;
inline constexpr size_t kSummaryInputChunks = 3;

// What a summary needs: the database, the summary handle, the runtime whose background pool
// runs the generation, and the profile recommendation behind the feature defaults. Copies
// share every handle.
struct SummaryWork {
    Database db;
    llm::LlmHandle summary_llm;
    std::shared_ptr<TaskRuntime> runtime;
    RecommendedProfile recommended_profile = hardware_recommended_profile;
};

// The chunks' texts in order, each followed by a line feed, stopping once 1,200 bytes are
// reached, then cut to at most 1,200 bytes on a character boundary.
std::string build_summary_input(std::span<const ChunkRecord> chunks);

// Sends "summary-progress" {"file_id", "stage", "tokens"} when `events` is set; a sink that
// fails drops it.
void emit_summary_progress(const std::shared_ptr<EventSink>& events, int64_t file_id,
                           std::string_view stage, uint64_t tokens);

struct GeneratedSummary {
    std::string text;         // untrimmed
    uint64_t hook_calls = 0;  // growths of the decoded text
};

// Generates on the runtime's background pool (lowest CPU and I/O priority) and waits; with
// `events`, "generating" goes out on the 1st, 5th, 9th ... growth. No engine, a failed
// generation: its message. An exception of the generation: "join: " and its text.
Result<GeneratedSummary> generate_summary(llm::LlmHandle handle, const llm::LlmCancel& cancel,
                                          const std::shared_ptr<EventSink>& events, int64_t file_id,
                                          const std::string& input, TaskRuntime& runtime);

// The stored summary unless `force`, else a generation (or the running one's result for the
// same file). `events` null: no "summary-progress" (the background loop). Errors:
// "ai_disabled", "file {id} not found", "file has no indexed content", "cancelled", "join: ...",
// database and generation messages.
Result<std::string> summarize_file_internal(const SummaryWork& work,
                                            const std::shared_ptr<EventSink>& events,
                                            int64_t file_id, bool force);

// The on-demand summary: refused in performance and gaming mode ("mode_blocked:{mode}") and,
// on a low-memory machine, during an index run ("indexing_in_progress"); otherwise stamps the
// interactive time (which holds the background loop back) and runs summarize_file_internal.
Result<std::string> summarize_file(const SummaryWork& work,
                                   const std::shared_ptr<EventSink>& events,
                                   const AppModeState& mode, const SummaryActivity& activity,
                                   uint64_t total_ram_mb, const Clock& clock, int64_t file_id,
                                   bool force);

}  // namespace vantorel::chat
