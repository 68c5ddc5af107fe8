/*
 * Keeps the waiting questions and the running one under one lock, and the marks of deleted
 * conversations under a second. A job enters through enqueue, moves to running inside take, and
 * leaves through finish_running, or through remove_waiting if it was never taken. No method holds
 * both locks at once, so they need no lock order.
 */
#include "chat/chat_job_store.h"

#include <algorithm>

namespace vantorel::chat {

ChatJobStore::ChatJobStore() : state_(std::make_shared<State>()) {}

Status ChatJobStore::enqueue(ChatJobInput input) {
    {
        std::lock_guard lock(state_->queue_mutex);
        // The running job does not count: with one running and five waiting, a sixth waiting job
        // is refused.
        if (state_->queue.size() >= kMaxWaitingChatJobs) return Error("chat_queue_full");
        state_->queue.push_back(std::move(input));
    }
    state_->wake.notify_one();
    return ok_status();
}

size_t ChatJobStore::waiting() const {
    std::lock_guard lock(state_->queue_mutex);
    return state_->queue.size();
}

std::optional<TakenJob> ChatJobStore::take(std::stop_token stop,
                                           const std::function<llm::LlmCancel()>& install) {
    std::unique_lock lock(state_->queue_mutex);
    // The predicate form keeps a push made while the worker was busy: it is seen here at once.
    if (!state_->wake.wait(lock, stop, [&] { return !state_->queue.empty(); })) return std::nullopt;
    TakenJob job{std::move(state_->queue.front()), llm::LlmCancel()};
    state_->queue.pop_front();
    // install runs with the queue lock held, so it must not call back into the store's queue
    // methods.
    job.cancel = install();
    state_->running = Running{job.input.job_id, job.input.conversation_id, job.cancel};
    return job;
}

// Call it after the job's last row write: once the mark is gone, write_row would let that job
// write again.
void ChatJobStore::finish_running() {
    std::optional<std::string> id;
    {
        std::lock_guard lock(state_->queue_mutex);
        if (state_->running) id = state_->running->job_id;
        state_->running.reset();
    }
    if (!id) return;
    std::lock_guard rows(state_->rows_mutex);
    state_->unstored.erase(*id);
}

std::optional<std::string> ChatJobStore::running_job() const {
    std::lock_guard lock(state_->queue_mutex);
    if (!state_->running) return std::nullopt;
    return state_->running->job_id;
}

bool ChatJobStore::remove_waiting(std::string_view job_id) {
    size_t removed = 0;
    {
        std::lock_guard lock(state_->queue_mutex);
        removed =
            std::erase_if(state_->queue, [&](const ChatJobInput& j) { return j.job_id == job_id; });
    }
    if (removed == 0) return false;
    std::lock_guard rows(state_->rows_mutex);
    state_->unstored.erase(std::string(job_id));
    return true;
}

bool ChatJobStore::cancel_running(std::string_view job_id) {
    std::lock_guard lock(state_->queue_mutex);
    if (!state_->running || state_->running->job_id != job_id) return false;
    state_->running->cancel.cancel();
    return true;
}

Status ChatJobStore::delete_conversation(std::string_view conversation_id,
                                         const std::function<Status()>& erase) {
    std::vector<std::string> marked;
    {
        std::lock_guard lock(state_->queue_mutex);
        for (const ChatJobInput& j : state_->queue)
            if (j.conversation_id == conversation_id) marked.push_back(j.job_id);
        if (state_->running && state_->running->conversation_id == conversation_id)
            marked.push_back(state_->running->job_id);
    }
    // The marks go in under the same lock hold as the erase. A job's write thus either precedes
    // the erase and is deleted with the rest, or follows it and finds its mark.
    std::lock_guard rows(state_->rows_mutex);
    state_->unstored.insert(marked.begin(), marked.end());
    return erase();
}

// The write runs under the rows lock, which is not recursive, so it must not call write_row or
// delete_conversation itself.
bool ChatJobStore::write_row(std::string_view job_id, const std::function<void()>& write) const {
    std::lock_guard rows(state_->rows_mutex);
    if (state_->unstored.contains(job_id)) return false;
    write();
    return true;
}

}  // namespace vantorel::chat
