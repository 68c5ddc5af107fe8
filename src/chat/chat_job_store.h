// The chat-job queue of the process: at most five questions waiting, oldest first, the one
// being answered with its own cancel token, and the jobs whose conversation was deleted while
// they were in flight (their rows are no longer written). One store per process, made at
// start-up and held in the shared state; the worker and the commands hold copies of the
// handle, which share one state behind its locks. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_turn.h"
#include "core/result.h"
#include "llm/llm_cancel.h"

namespace vantorel::chat {

// One waiting question, as `enqueue_chat` received it.
struct ChatJobInput {
    std::string job_id;
    std::string conversation_id;
    std::string question;
    std::optional<std::vector<ChatTurn>> history;  // null in the request: none
    std::vector<int64_t> pinned_file_ids;          // null in the request: empty
};

// The job the worker took: its input and the token its answer stops on.
struct TakenJob {
    ChatJobInput input;
    llm::LlmCancel cancel;
};

inline constexpr size_t kMaxWaitingChatJobs = 5;

class ChatJobStore {
  public:
    ChatJobStore();

    // Appends at the back and wakes the worker; "chat_queue_full" (the input is dropped) when
    // five jobs already wait.
    Status enqueue(ChatJobInput input);
    size_t waiting() const;

    // The worker's take: waits until a job waits or `stop` is requested (nullopt). Under the
    // queue lock it removes the front job, gets its token from `install` (which raises the
    // token of any answer registered before it) and records the job as running, so that a
    // cancel finds the job either waiting or running, never in between.
    std::optional<TakenJob> take(std::stop_token stop,
                                 const std::function<llm::LlmCancel()>& install);
    // The worker is done with the running job: no job runs, and its deletion mark goes.
    void finish_running();
    std::optional<std::string> running_job() const;

    // Removes every waiting job with this id; whether one was removed.
    bool remove_waiting(std::string_view job_id);
    // Raises the running job's own token when `job_id` runs; whether it did.
    bool cancel_running(std::string_view job_id);

    // Deleting a conversation: marks its waiting and running jobs, then runs `erase` (the
    // rows' deletion) while no row write of a job can start or finish. Returns erase's status.
    Status delete_conversation(std::string_view conversation_id,
                               const std::function<Status()>& erase);
    // Runs `write` (a row write of the job) unless the job's conversation was deleted while it
    // was in flight; whether it ran.
    bool write_row(std::string_view job_id, const std::function<void()>& write) const;

  private:
    struct Running {
        std::string job_id;
        std::string conversation_id;
        llm::LlmCancel cancel;
    };
    struct State {
        mutable std::mutex queue_mutex;
        std::condition_variable_any wake;  // with queue_mutex: a job was queued
        std::deque<ChatJobInput> queue;    // guarded by queue_mutex
        std::optional<Running> running;    // guarded by queue_mutex
        // Row writes and the conversation deletion, which must not interleave.
        mutable std::mutex rows_mutex;
        std::set<std::string, std::less<>> unstored;  // guarded by rows_mutex
    };
    std::shared_ptr<State> state_;
};

}  // namespace vantorel::chat
