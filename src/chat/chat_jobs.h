// The chat jobs: a question accepted into the store (`enqueue_chat`), the worker that answers
// the waiting jobs one at a time, oldest first, and the run of one job (`run_one`), whose every
// change is written to the job's row and sent as "chat-job-update", its progress as
// "chat-job-step" and its end as "chat-job-done"; and the cancel of one job. The worker is one
// task of the runtime, started once; the others are called from command threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chat/chat_context.h"
#include "chat/chat_job_store.h"
#include "core/json.h"
#include "core/result.h"
#include "core/task_runtime.h"
#include "db/records.h"
#include "indexer/first_index_notice.h"

namespace vantorel::chat {

inline constexpr const char* kAnswerReadyTitle = "Your Vantorel answer is ready";
inline constexpr size_t kAnswerReadyBodyChars = 90;

// What the worker's jobs need beyond the question context: the store, the desktop notices
// (null: none can be shown), and the per-token pause's readers. Copies share everything.
struct ChatJobEnv {
    ChatContext ctx;
    ChatJobStore store;
    std::shared_ptr<indexer::Notifier> notifier;
    // The governor's yield factor; empty: 0 (no pause).
    std::function<float()> yield_factor;
    // Sleeps on the generating thread; empty: std::this_thread::sleep_for.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// null for no ids, else the ids as a compact JSON array in the order given.
std::optional<std::string> pinned_ids_json(std::span<const int64_t> ids);

// The pause after each generated token: yield × 40 ms cut to whole milliseconds, none when the
// factor is 0 or less or the overlay is shown.
std::chrono::milliseconds token_pause(float yield, bool overlay_shown);

// The gates of every answer (check_answer_gates), the "queued" row, the store's enqueue and
// one "chat-job-update"; {job_id, conversation_id, queued_ahead}. A full queue stores and sends
// the job as "error" "chat_queue_full" and fails with that text.
Result<Json> enqueue_chat(const ChatContext& ctx, const ChatJobStore& store, ChatJobInput input);

// What a run has sent so far, for the worker to end a run that broke off.
struct JobTrace {
    std::optional<ChatJobRecord> record;  // as last committed
    bool done_sent = false;
};

// Answers one taken job on `cancel` (the token the store recorded for it): gates, "running",
// the summary lane freed, the steps, the turn, the final row, the notification and
// "chat-job-done". Blocks for the whole answer.
void run_one(const ChatJobEnv& env, ChatJobInput input, const llm::LlmCancel& cancel,
             JobTrace& trace);

using ChatJobRunner =
    std::function<void(const ChatJobEnv&, ChatJobInput, const llm::LlmCancel&, JobTrace&)>;

// Starts the task "chat-worker": take a job (the chat handle's fresh token installed), run it,
// clear the running job, until the runtime stops. An exception escaping the run ends that job
// "error" with "internal error: " + its text and both final events; the worker goes on.
TaskHandle spawn_chat_worker(TaskRuntime& runtime, ChatJobEnv env, ChatJobRunner run = run_one);

// Cancels a waiting job (row "cancelled", one "chat-job-update" when the row is found in
// `conversation_id`) or raises the running job's own token; otherwise nothing. Fails only with
// the status write's error.
Status cancel_chat_job(const ChatContext& ctx, ChatJobStore& store, std::string_view job_id,
                       std::string_view conversation_id);

// Deletes the conversation's rows; its jobs still waiting or running keep running, and their
// later row writes are skipped so that the conversation stays deleted.
Status delete_chat_conversation(const ChatContext& ctx, ChatJobStore& store,
                                std::string_view conversation_id);

// Stops the language models' work in progress: the summary being written, the answer being
// written (a running chat job ends "cancelled") and the chat model's hold. Waiting jobs stay.
void cancel_active_llm_work(llm::LlmHandle chat, llm::LlmHandle summary);

}  // namespace vantorel::chat
