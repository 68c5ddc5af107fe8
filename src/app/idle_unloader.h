// The idle unloader: a background task started once at start-up that, once a period (a minute
// by default), unloads each optional model whose idle time has reached the idle timeout: the
// chat and summary language models, the re-ranker, and the image-text embedder and captioner
// of the model slots. The text embedder is never unloaded. Handles stay where they are; the
// next use loads the model again. The task owns copies of the handles it was given; every
// function here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/task_runtime.h"
#include "indexer/model_interfaces.h"
#include "indexer/model_slots.h"
#include "llm/llm_handle.h"
#include "ml/reranker.h"

namespace vantorel {

inline constexpr const char* kIdleTimeoutVariable = "VANTOREL_IDLE_TIMEOUT_SECS";

struct IdleTimeout {
    uint64_t secs = 0;
    bool from_env = false;  // false: the default for the machine's memory
};

// An optional "+" then one or more ASCII digits, at most 2^64 - 1; anything else is none.
std::optional<uint64_t> parse_idle_timeout(std::string_view text);
// The variable's value when it parses, else 90 s with at most 12,288 MB of memory and 600 s
// above. `env_value` null means unset.
IdleTimeout idle_timeout_from(const char* env_value, uint64_t total_ram_mb);
// idle_timeout_from over the process environment and total_ram_mb().
IdleTimeout idle_timeout_from_environment();

// The language-model and re-ranker handles seen as unloadable models.
std::shared_ptr<const indexer::UnloadableModel> unloadable_of(llm::LlmHandle handle);
std::shared_ptr<const indexer::UnloadableModel> unloadable_of(ml::RerankerHandle handle);

// What a pass examines. Null models are skipped; the slot models are taken from `slots` at
// each pass, so a model put in place since the last pass is the one examined.
struct IdleUnloadTargets {
    std::shared_ptr<const indexer::UnloadableModel> chat;
    // The chat handle's hold flag: while it reads true the chat model stays loaded.
    std::function<bool()> chat_held;
    std::shared_ptr<const indexer::UnloadableModel> summary;
    std::shared_ptr<const indexer::UnloadableModel> reranker;
    indexer::ModelSlots slots;
    // Raised by the index-queue worker for the length of a run: while it is, the image-text
    // embedder and the captioner stay loaded. Null counts as lowered.
    std::shared_ptr<const std::atomic<bool>> index_run_active;
    // Receives "llm-status" {"loaded": false} after the chat model is unloaded.
    std::shared_ptr<EventSink> events = std::make_shared<NullEventSink>();
};

// One check of the five models in order: "chat", "summary", "reranker", "clip", "captioner".
// Each is unloaded when its idle time is known and at least `timeout_secs`; returns the names
// of those unloaded, in that order. Blocks while an unload waits for the model's running call.
std::vector<std::string> run_idle_pass(const IdleUnloadTargets& targets, uint64_t timeout_secs);

// Starts the task "idle-unloader": a pass after every `period` until the runtime stops.
TaskHandle spawn_idle_unloader(TaskRuntime& runtime, IdleUnloadTargets targets, IdleTimeout timeout,
                               std::chrono::nanoseconds period = std::chrono::seconds(60));

}  // namespace vantorel
