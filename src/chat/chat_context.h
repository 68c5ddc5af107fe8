// What the question code works with: the shared handles of the process (database, search
// engine, re-ranker, the two language models, events, task runtime, app mode, activity
// record, follow-up cache) and the readers it consults (memory size, overlay, clock, profile
// recommendation). The command layer fills it from the shared state (chat_context_of in
// commands/chat.h); tests fill it with temporary and scripted parts. A plain value of handles: copy
// it freely, and any thread may use a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "chat/followup_cache.h"
#include "chat/summary_activity.h"
#include "core/clock.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "db/database.h"
#include "llm/llm_handle.h"
#include "sched/app_mode.h"
#include "sched/performance_profile.h"
#include "search/rerank.h"
#include "search/search_engine.h"

namespace vantorel::chat {

struct ChatContext {
    Database db;
    search::SharedSearchEngine engine;
    // Empty: hits keep the engine's order.
    search::RerankScorer rerank;
    llm::LlmHandle chat_llm;
    llm::LlmHandle summary_llm;
    std::shared_ptr<EventSink> events;
    // Its blocking pool runs re-ranking, generations and model unloads.
    std::shared_ptr<TaskRuntime> runtime;
    AppModeState mode;
    SummaryActivity activity;
    std::shared_ptr<FollowupsCache> followups = std::make_shared<FollowupsCache>();
    // The machine's memory in MiB; empty: total_ram_mb().
    std::function<uint64_t()> total_ram_mb;
    // Whether the search overlay is shown; empty: never.
    std::function<bool()> overlay_shown;
    std::shared_ptr<const Clock> clock = system_clock();
    RecommendedProfile recommended_profile = hardware_recommended_profile;
    // The chunker's chunk size in words, which bounds the hits kept per file; 0: the
    // chunker's default.
    size_t chunk_words = 0;

    uint64_t ram_mb() const;
    bool overlay() const { return overlay_shown && overlay_shown(); }
    size_t words_per_chunk() const;
    bool feature_enabled(std::string_view feature) const {
        return is_feature_enabled(db, feature, recommended_profile);
    }
    // Sends to every window; a sink that fails drops the event.
    void emit(const std::string& event, const Json& payload) const;
};

// The gates of every answer, in order: the app mode must allow "ai_chat" (its refusal
// text), the feature "rag" must be on ("ai_disabled"), and a low-memory machine must not be
// indexing ("indexing_in_progress").
Status check_answer_gates(const ChatContext& ctx);

// Runs `fn` on the blocking pool and waits for it (inline when already on that pool). An
// exception escaping it becomes the error `prefix` + its text.
template <typename T, typename F>
Result<T> run_blocking(const ChatContext& ctx, std::string_view prefix, F&& fn) {
    auto call = [&]() -> Result<T> { return fn(); };
    try {
        ThreadPool& pool = ctx.runtime->blocking();
        if (pool.is_current_thread()) return call();
        return pool.submit(call).get();
    } catch (const std::exception& e) {
        return Error(std::string(prefix) + e.what());
    } catch (...) {
        return Error(std::string(prefix) + "unknown failure");
    }
}

}  // namespace vantorel::chat
