/*
 * Carries a question from acceptance to its final row and events. enqueue_chat stores a "queued"
 * row and hands the input to the store; the worker takes it, gets a token from the chat model's
 * handle and calls run_one, which turns the outcome of run_chat_turn into a status. JobWriter
 * makes the run's row writes and sends its events, and notes them in a JobTrace that the worker
 * reads if the run throws. Cancelling and deleting act on the job through the shared store, so the
 * worker itself is never interrupted directly.
 */
#include "chat/chat_jobs.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "chat/chat_turn.h"
#include "chat/summary_lane.h"
#include "core/logging.h"
#include "core/utf8.h"

namespace vantorel::chat {
namespace {

constexpr const char* kChatJobsLogTarget = "app_lib::chat_jobs";
constexpr float kPauseMsPerYield = 40.0f;

std::string now_text(const ChatContext& ctx) {
    return format_rfc3339(ctx.clock->now());
}

// Fills the fields known from the input alone. Status, start and end times, answer and error are
// left to the caller, and created_at is the time of this call, which run_one replaces with the
// stored one.
ChatJobRecord base_record(const ChatContext& ctx, const ChatJobInput& input) {
    ChatJobRecord r;
    r.job_id = input.job_id;
    r.conversation_id = input.conversation_id;
    r.question = input.question;
    r.pinned_ids_json = pinned_ids_json(input.pinned_file_ids);
    r.created_at = now_text(ctx);
    return r;
}

// One run's writes and events; every row write goes through the store, which skips the rows of
// a deleted conversation (the events still go out).
class JobWriter {
  public:
    JobWriter(const ChatJobEnv& env, JobTrace& trace) : env_(env), trace_(trace) {}

    // A failed upsert is only logged, so the trace and the event still carry the new state and the
    // run goes on.
    void commit(const ChatJobRecord& record) {
        env_.store.write_row(record.job_id, [&] {
            if (Status st = env_.ctx.db.upsert_chat_job(record); !st)
                VLOG_WARN(kChatJobsLogTarget, "chat_jobs: upsert {} failed: {}", record.job_id,
                          st.error().message());
        });
        // Updated even when the row write was skipped or failed, so that a run that breaks off is
        // ended from its latest state.
        trace_.record = record;
        env_.ctx.emit("chat-job-update", to_json(record));
    }

    // The final row and its update go out before the notification and "chat-job-done", so a
    // listener that reads the row on "chat-job-done" finds the end state, unless the write failed
    // or was skipped.
    void finish(ChatJobRecord& record, const std::string& status) {
        record.status = status;
        record.finished_at = now_text(env_.ctx);
        commit(record);
        if (status == "done") notify(record);
        env_.ctx.emit("chat-job-done", to_json(record));
        // Set last: if something above throws, the worker still sees an unfinished job and ends it
        // as "error".
        trace_.done_sent = true;
    }

    void step(const ChatJobRecord& record, const char* name, size_t count) const {
        Json payload = Json::object();
        payload["conversation_id"] = record.conversation_id;
        payload["count"] = count;
        payload["job_id"] = record.job_id;
        payload["step"] = name;
        env_.ctx.emit("chat-job-step", payload);
    }

  private:
    void notify(const ChatJobRecord& record) const {
        if (env_.ctx.overlay()) {
            VLOG_INFO(kChatJobsLogTarget,
                      "chat_jobs: answer ready \u2014 overlay open, no toast (job {})",
                      record.job_id);
            return;
        }
        // A missing notifier is turned into an error so that both failures share the one warning
        // below. Neither changes the job, whose final row has already been handed to the store.
        Status shown = env_.notifier
                           ? env_.notifier->notify(
                                 kAnswerReadyTitle,
                                 std::string(first_chars(record.question, kAnswerReadyBodyChars)))
                           : Error("no notification service");
        if (shown) {
            VLOG_INFO(kChatJobsLogTarget,
                      "chat_jobs: answer ready \u2014 desktop notification shown (job {})",
                      record.job_id);
        } else {
            VLOG_WARN(kChatJobsLogTarget, "chat_jobs: notification failed: {}",
                      shown.error().message());
        }
    }

    const ChatJobEnv& env_;
    JobTrace& trace_;
};

}  // namespace

// Ids 7 and 12 give "[7,12]"; an empty list gives no value rather than "[]".
std::optional<std::string> pinned_ids_json(std::span<const int64_t> ids) {
    if (ids.empty()) return std::nullopt;
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
    return out;
}

std::chrono::milliseconds token_pause(float yield, bool overlay_shown) {
    // The negated comparison also catches a NaN factor, which "yield <= 0" would let through to
    // the integer cast. A factor of 0.5 gives 20 ms; 0.02 gives 0.8, which is cut to 0 and means
    // no pause.
    if (!(yield > 0.0f) || overlay_shown) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<int64_t>(std::floor(yield * kPauseMsPerYield)));
}

Result<Json> enqueue_chat(const ChatContext& ctx, const ChatJobStore& store, ChatJobInput input) {
    // A refusal here leaves no trace: no row is written and no event is sent.
    VANTOREL_TRY(check_answer_gates(ctx));
    ChatJobRecord record = base_record(ctx, input);
    record.status = "queued";
    // Counted before this job is added and without the running one: two waiting and one running
    // give 2.
    const size_t queued_ahead = store.waiting();
    // The row must be written before the job is queued. The worker may take the job at once, and a
    // later "queued" write would overwrite its "running" row; run_one also reads created_at back
    // from this row. If the write fails the job is still queued, since the run upserts a whole
    // record of its own.
    if (Status st = ctx.db.upsert_chat_job(record); !st)
        VLOG_WARN(kChatJobsLogTarget, "enqueue_chat: persist queued row failed: {}",
                  st.error().message());
    // The copy shares the queue with the const handle passed in, so the push reaches the worker.
    ChatJobStore queue = store;
    if (Status queued = queue.enqueue(std::move(input)); !queued) {
        record.status = "error";
        record.error = queued.error().message();
        record.finished_at = now_text(ctx);
        if (Status st = ctx.db.upsert_chat_job(record); !st)
            VLOG_WARN(kChatJobsLogTarget,
                      "enqueue_chat: could not mark the rejected job failed: {}",
                      st.error().message());
        ctx.emit("chat-job-update", to_json(record));
        return queued.error();
    }
    ctx.emit("chat-job-update", to_json(record));
    Json out = Json::object();
    out["job_id"] = record.job_id;
    out["conversation_id"] = record.conversation_id;
    out["queued_ahead"] = queued_ahead;
    return out;
}

void run_one(const ChatJobEnv& env, ChatJobInput input, const llm::LlmCancel& cancel,
             JobTrace& trace) {
    const ChatContext& ctx = env.ctx;
    JobWriter writer(env, trace);
    ChatJobRecord record = base_record(ctx, input);
    // Keeps the time the question was asked. If the rows can't be read or the job's row is
    // missing, created_at stays the start of this run.
    if (auto rows = ctx.db.get_chat_conversation(input.conversation_id); rows.ok()) {
        for (const ChatJobRecord& row : *rows)
            if (row.job_id == input.job_id) record.created_at = row.created_at;
    }
    record.status = "running";
    record.started_at = now_text(ctx);
    // Recorded before the gates, so an exception thrown by them still ends the job with its
    // original created_at and started_at.
    trace.record = record;

    // Checked again because the mode, the feature or the indexing state may have changed while the
    // job waited. A refusal goes straight to "error" without a "running" update.
    if (Status gates = check_answer_gates(ctx); !gates) {
        record.error = gates.error().message();
        writer.finish(record, "error");
        return;
    }
    writer.commit(record);
    free_summary_lane_for_chat(ctx.summary_llm, ctx.runtime->blocking());

    std::mutex citations_mutex;
    std::optional<std::string> citations;  // guarded by citations_mutex
    TurnHooks hooks;
    // Step events are progress only: they write no row and leave the trace as it was.
    hooks.step = [&](TurnStep step, size_t files) {
        switch (step) {
            case TurnStep::Searching:
                writer.step(record, "searching", 0);
                break;
            case TurnStep::Reading:
                writer.step(record, "reading", files);
                break;
            case TurnStep::Writing:
                writer.step(record, "writing", 0);
                break;
        }
    };
    hooks.citations = [&](const Json& list) {
        std::lock_guard lock(citations_mutex);
        citations = dump_json(list);
    };
    // The factor and the overlay are read anew for each piece, so opening the overlay in the
    // middle of an answer lifts the pause from the next piece on.
    hooks.token = [&](std::string_view) {
        const float yield = env.yield_factor ? env.yield_factor() : 0.0f;
        const std::chrono::milliseconds pause = token_pause(yield, ctx.overlay());
        if (pause.count() == 0) return;
        if (env.sleep) {
            env.sleep(pause);
        } else {
            std::this_thread::sleep_for(pause);
        }
    };
    QaTurnOutcome outcome =
        run_chat_turn(ctx, cancel, input.question, input.history.value_or(std::vector<ChatTurn>{}),
                      input.pinned_file_ids, hooks);
    {
        // Taken over whatever the outcome, so an answer cancelled or failed during generation
        // keeps its sources. If nothing was found the hook was never called and the field stays
        // null.
        std::lock_guard lock(citations_mutex);
        record.citations_json = citations;
    }
    std::string status;
    switch (outcome.kind) {
        case QaTurnOutcome::Kind::Answered:
            record.answer = std::move(outcome.text);
            status = "done";
            break;
        case QaTurnOutcome::Kind::NothingFound:
            // The text is stored as the answer, but the status "empty" keeps finish from
            // announcing it on the desktop.
            record.answer = std::move(outcome.text);
            status = "empty";
            break;
        case QaTurnOutcome::Kind::Cancelled:
            // A job stopped before any text was written keeps a null answer instead of an empty
            // string.
            if (!outcome.text.empty()) record.answer = std::move(outcome.text);
            status = "cancelled";
            break;
        case QaTurnOutcome::Kind::Failed:
            record.error = std::move(outcome.text);
            status = "error";
            break;
    }
    writer.finish(record, status);
}

TaskHandle spawn_chat_worker(TaskRuntime& runtime, ChatJobEnv env, ChatJobRunner run) {
    return runtime.spawn(
        "chat-worker", [env = std::move(env), run = std::move(run)](std::stop_token stop) mutable {
            // This copy of the handle lives as long as the loop, because install refers to it on
            // each take.
            llm::LlmHandle chat = env.ctx.chat_llm;
            const auto install = [&chat] { return chat.install_qa_cancel(); };
            while (std::optional<TakenJob> job = env.store.take(stop, install)) {
                // The id and the fallback record are made before the input is moved into the run;
                // afterwards the input can no longer name the job.
                const std::string job_id = job->input.job_id;
                JobTrace trace;
                ChatJobRecord fallback = base_record(env.ctx, job->input);
                try {
                    run(env, std::move(job->input), job->cancel, trace);
                } catch (const std::exception& e) {
                    VLOG_ERROR(kChatJobsLogTarget,
                               "[chat] worker panicked on job {}; loop continues", job_id);
                    // If "chat-job-done" already went out, the exception is only logged, so the
                    // job doesn't end twice. Otherwise the last committed record is used, or the
                    // fallback if the run broke off before recording one.
                    if (!trace.done_sent) {
                        ChatJobRecord record = trace.record.value_or(std::move(fallback));
                        record.error = std::string("internal error: ") + e.what();
                        JobWriter(env, trace).finish(record, "error");
                    }
                } catch (...) {
                    VLOG_ERROR(kChatJobsLogTarget,
                               "[chat] worker panicked on job {}; loop continues", job_id);
                    if (!trace.done_sent) {
                        ChatJobRecord record = trace.record.value_or(std::move(fallback));
                        record.error = "internal error: unknown failure";
                        JobWriter(env, trace).finish(record, "error");
                    }
                }
                // Reached after a normal end and after a caught exception alike. Without it
                // cancel_running would go on matching a job that has ended.
                env.store.finish_running();
            }
        });
}

Status cancel_chat_job(const ChatContext& ctx, ChatJobStore& store, std::string_view job_id,
                       std::string_view conversation_id) {
    // Waiting is tried before running because a job only moves that way: one taken between the two
    // calls is found by the second. In the opposite order it could slip past both.
    if (store.remove_waiting(job_id)) {
        VANTOREL_TRY(ctx.db.mark_chat_job_status(job_id, "cancelled"));
        if (auto rows = ctx.db.get_chat_conversation(conversation_id); rows.ok()) {
            for (const ChatJobRecord& row : *rows)
                if (row.job_id == job_id) ctx.emit("chat-job-update", to_json(row));
        }
        return ok_status();
    }
    // Only raises the token; the "cancelled" row and the events come later from the worker, when
    // the turn returns. An unknown or finished id does nothing and still gives success.
    store.cancel_running(job_id);
    return ok_status();
}

Status delete_chat_conversation(const ChatContext& ctx, ChatJobStore& store,
                                std::string_view conversation_id) {
    // The deletion runs while the store holds its rows lock, so it calls the database directly and
    // must not go through write_row.
    return store.delete_conversation(
        conversation_id, [&] { return ctx.db.delete_chat_conversation(conversation_id); });
}

// Leaves the job store alone: the worker sees the running answer end and takes the next waiting
// job.
void cancel_active_llm_work(llm::LlmHandle chat, llm::LlmHandle summary) {
    summary.cancel_active_summary();
    chat.cancel_active_qa();
    chat.set_hold(false);
}

}  // namespace vantorel::chat
