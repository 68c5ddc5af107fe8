/*
 * Produces a file's short summary and keeps its stored text, status and progress events in step. A
 * request passes the mode and memory gates, then either gets the stored text back or asks the
 * summary handle for admission, which gives it another caller's result to wait for or a run of its
 * own. An owned run reads the chunks, generates on the background pool and writes the text into
 * the file's metadata. Its result is published even when it is an error, so callers that joined
 * get an answer too.
 */
#include "chat/file_summary.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/logging.h"
#include "core/utf8.h"
#include "db/metadata_key.h"
#include "llm/llm_tasks.h"
#include "sched/resource_governor.h"

namespace vantorel::chat {

namespace {

constexpr const char* kFileSummaryLogTarget = "app_lib::summaries";

// The stored summary: the string value of "summary" in metadata that parses as JSON.
std::optional<std::string> stored_summary(const std::optional<std::string>& metadata) {
    if (!metadata) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, so broken metadata
    // counts as "nothing stored" and leads to a new generation.
    const nlohmann::json parsed = nlohmann::json::parse(*metadata, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto it = parsed.find("summary");
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Status writes are bookkeeping: a failure changes neither the result nor the steps after it.
void set_status(const Database& db, int64_t file_id, std::string_view status) {
    (void)db.set_file_summary_status(file_id, status);
}

// Steps of a run this call owns, from reading the chunks to the stored summary.
Result<std::string> run_summary(const SummaryWork& work, const std::shared_ptr<EventSink>& events,
                                int64_t file_id, const llm::LlmCancel& cancel) {
    // A read error or a file without chunks returns before the first status write, so the file
    // keeps the status it had.
    VANTOREL_ASSIGN_OR_RETURN(std::vector<ChunkRecord> chunks, work.db.get_chunks_by_file(file_id));
    if (chunks.empty()) return Error(ErrorCode::not_found, "file has no indexed content");
    set_status(work.db, file_id, "in_progress");
    const std::string input = build_summary_input(chunks);
    emit_summary_progress(events, file_id, "loading", 0);
    VANTOREL_ASSIGN_OR_RETURN(
        GeneratedSummary generated,
        generate_summary(work.summary_llm, cancel, events, file_id, input, *work.runtime));
    // A raised token can come with text that was already generated. That text is dropped here,
    // before the metadata write, so a cancelled run never stores a summary.
    if (cancel.is_cancelled()) {
        set_status(work.db, file_id, "available");
        emit_summary_progress(events, file_id, "cancelled", generated.hook_calls);
        return Error(ErrorCode::cancelled, "cancelled");
    }
    std::string summary(trim_white_space(generated.text));
    // Only the key "summary" is written, so a caption stored while the generation ran stays.
    (void)set_file_metadata_string(work.db, file_id, "summary", summary);
    set_status(work.db, file_id, "done");
    emit_summary_progress(events, file_id, "done", generated.hook_calls);
    return summary;
}

}  // namespace

// The size is tested after each append, so the text may overshoot before the final cut. Chunks of
// 700 and 600 bytes give 701, then 1,302 bytes: the loop stops, and the cut leaves 1,200 or
// slightly fewer if a character straddles the limit. Three chunks of 300 bytes give 903 and stay
// whole.
std::string build_summary_input(std::span<const ChunkRecord> chunks) {
    std::string input;
    for (size_t i = 0; i < chunks.size() && i < kSummaryInputChunks; ++i) {
        input += chunks[i].text;
        input += '\n';
        if (input.size() >= kSummaryInputBytes) break;
    }
    if (input.size() > kSummaryInputBytes)
        input.resize(floor_char_boundary(input, kSummaryInputBytes));
    return input;
}

void emit_summary_progress(const std::shared_ptr<EventSink>& events, int64_t file_id,
                           std::string_view stage, uint64_t tokens) {
    if (!events) return;
    Json payload = Json::object();
    payload["file_id"] = file_id;
    payload["stage"] = std::string(stage);
    payload["tokens"] = tokens;
    try {
        events->emit("summary-progress", payload);
    } catch (...) {
        // A window that cannot take the event misses one progress step; the summary goes on.
    }
}

Result<GeneratedSummary> generate_summary(llm::LlmHandle handle, const llm::LlmCancel& cancel,
                                          const std::shared_ptr<EventSink>& events, int64_t file_id,
                                          const std::string& input, TaskRuntime& runtime) {
    // The body captures the caller's arguments by reference, which holds only because the call
    // below waits for it to finish.
    auto body = [&]() -> Result<GeneratedSummary> {
        auto progress = [&](size_t calls) {
            // `calls` counts this growth, so the count before it is calls - 1.
            if (events && (calls - 1) % 4 == 0)
                emit_summary_progress(events, file_id, "generating", calls);
        };
        // The task's result has two layers, and either one's error is handed on with its own
        // message. Only exceptions, caught further down, get the "join: " prefix.
        auto out = llm::summary_task(handle, input, cancel, progress);
        if (!out.ok()) return out.error();
        if (!out->ok()) return out->error();
        return GeneratedSummary{std::move((*out)->text), (*out)->hook_calls};
    };
    try {
        return run_with_background_qos(runtime, body);
    } catch (const std::exception& e) {
        return Error(std::string("join: ") + e.what());
    } catch (...) {
        return Error("join: unknown failure");
    }
}

// The feature gate comes first, so a switched-off feature refuses even a file whose summary is
// stored. `force` skips the stored text only: it still joins a run already in flight for the file.
Result<std::string> summarize_file_internal(const SummaryWork& work,
                                            const std::shared_ptr<EventSink>& events,
                                            int64_t file_id, bool force) {
    if (!is_feature_enabled(work.db, "summaries", work.recommended_profile))
        return Error(ErrorCode::unavailable, "ai_disabled");
    VANTOREL_ASSIGN_OR_RETURN(std::optional<FileRecord> file, work.db.get_file_by_id(file_id));
    if (!file) return Error(ErrorCode::not_found, "file " + std::to_string(file_id) + " not found");
    if (!force) {
        if (std::optional<std::string> stored = stored_summary(file->metadata_json)) {
            // Writing the status again brings it back in line with the stored text if the two had
            // drifted apart.
            set_status(work.db, file_id, "done");
            return std::move(*stored);
        }
    }
    llm::LlmHandle handle = work.summary_llm;
    llm::SummaryAdmission admission = handle.admit_summary(file_id);
    if (auto* joined = std::get_if<llm::SummaryResult>(&admission)) {
        VLOG_INFO(kFileSummaryLogTarget, "summarize: joining the in-flight summary for file {}",
                  file_id);
        return llm::LlmHandle::join_summary(*joined);
    }
    // The run is a reference into `admission`, so that local must stay alive until the result is
    // published.
    llm::SummaryRun& run = std::get<llm::SummaryRun>(admission);
    Result<std::string> result = run_summary(work, events, file_id, run.cancel());
    // All early returns of run_summary arrive here as a value, so no exit from it can skip the
    // publishing that joined callers wait for.
    run.publish(result);
    return result;
}

Result<std::string> summarize_file(const SummaryWork& work,
                                   const std::shared_ptr<EventSink>& events,
                                   const AppModeState& mode, const SummaryActivity& activity,
                                   uint64_t total_ram_mb, const Clock& clock, int64_t file_id,
                                   bool force) {
    VANTOREL_TRY(app_mode::require_allows(mode, "summary"));
    if (low_memory_blocks(total_ram_mb, activity))
        return Error(ErrorCode::busy, "indexing_in_progress");
    // Stamped only after both gates have passed: a refused request must not hold the background
    // loop back.
    activity.stamp_interactive(clock);
    return summarize_file_internal(work, events, file_id, force);
}

}  // namespace vantorel::chat
