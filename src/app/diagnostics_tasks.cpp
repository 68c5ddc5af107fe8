/*
 * Connects the shared application state to the two diagnostics jobs. For the automatic-report loop
 * it bundles callbacks and handles; for the performance audit it starts a task that builds its
 * targets, lends them to the audit and drops them when the audit returns. Audit steps go through
 * the targets to the index queue, the search engine, the chat model and the mode switcher. Waits
 * in both jobs are bound to a stop token, so a stopping runtime is noticed between steps.
 */
#include "app/diagnostics_tasks.h"

#include <chrono>

#include "commands/diagnostics.h"
#include "core/utf8.h"
#include "diagnostics/log_folders.h"
#include "llm/llm_tasks.h"
#include "sched/mode_switch.h"
#include "search/search_engine.h"

namespace vantorel {

namespace {

// The answer's budget: the audit measures a typical answer, not a long one.
constexpr size_t kAuditAnswerTokens = 256;

// The queue, search engine, chat model and mode switcher may each be absent: a step on an absent
// one does nothing, and the audit gets no error from it. The shell's windows have no such check
// and must be there by the time `exit` is called.
class AppAuditTargets final : public diagnostics::AuditTargets {
  public:
    AppAuditTargets(std::shared_ptr<AppState> state, AppHandle app)
        : state_(std::move(state)), app_(std::move(app)) {}

    bool embedder_loaded() override { return state_->model_slots.embedder() != nullptr; }

    void queue_folder(const std::filesystem::path& folder) override {
        if (!state_->index_queue) return;
        (void)state_->index_queue->enqueue_at(utf8_lossy(folder.native()), std::nullopt);
        // Comes after the enqueue, so whoever reacts to the signal finds the item already queued.
        state_->index_queue->signal();
    }

    QueueState queue_state() override {
        QueueState q;
        if (!state_->index_queue) return q;
        for (const QueueItem& item : state_->index_queue->snapshot()) {
            // Both values come from one snapshot, so they describe the same moment. One active
            // item followed by two that are only pending gives active = true and pending = 2.
            q.active = q.active || item.is_active();
            if (item.is_pending()) ++q.pending;
        }
        return q;
    }

    void search(const std::string& query) override {
        if (!state_->search_engine) return;
        search::SearchFilters filters;
        filters.mode = std::string(search::search_mode_name(search::SearchMode::Hybrid));
        // The lock lasts until the function returns, so others who need the engine wait for the
        // whole search.
        auto engine = state_->search_engine->lock();
        (void)engine->search(query, 20, filters);
    }

    void answer(const std::string& question) override {
        if (!state_->chat_llm) return;
        // Copies of a handle share one model, so the audit loads and times the same chat model
        // that the application uses.
        llm::LlmHandle chat = *state_->chat_llm;
        llm::QaRequest request;
        request.question = question;
        request.max_tokens = kAuditAnswerTokens;
        request.temperature = 0.2;
        (void)llm::qa_task(chat, request);
    }

    void flip_mode(AppMode mode) override {
        if (!app_.modes) return;
        (void)app_.modes->switch_to(mode);
        // The switch's cascade runs on the switcher's own worker; without this wait the next audit
        // step would overlap with it.
        app_.modes->wait_idle();
    }

    void exit(int code) override { app_.windows->request_exit(code); }

  private:
    std::shared_ptr<AppState> state_;
    AppHandle app_;
};

}  // namespace

diagnostics::AutoReportDeps auto_report_deps(std::shared_ptr<AppState> state, const AppHandle& app,
                                             std::stop_token stop) {
    diagnostics::AutoReportDeps deps;
    deps.db = state->db;
    deps.logs = [] { return diagnostics::logs_dir(); };
    // Holds shared ownership of the state and its own copy of the handle, because the loop calls
    // this long after the function has returned.
    deps.submit = [state, app](const diagnostics::BugReportRequest& request) {
        return commands::submit_bug_report(*state, app, request);
    };
    deps.events = app.events;
    deps.sleep = [stop](std::chrono::seconds d) { return sleep_for(stop, d); };
    // A plain pointer that owns nothing: the runtime has to outlive the loop that uses it.
    deps.runtime = app.runtime.get();
    return deps;
}

std::unique_ptr<diagnostics::AuditTargets> app_audit_targets(std::shared_ptr<AppState> state,
                                                             AppHandle app) {
    return std::make_unique<AppAuditTargets>(std::move(state), std::move(app));
}

void start_perf_audit(const std::shared_ptr<AppState>& state, const AppHandle& app,
                      diagnostics::PerfAuditArgs args) {
    // Everything is captured by value, since the task goes on after the caller's references are
    // gone.
    app.runtime->spawn("perf-audit", [state, app, args](std::stop_token stop) {
        auto targets = app_audit_targets(state, app);
        diagnostics::AuditOptions options;
        options.args = args;
        options.default_out = state->app_data_dir;
        // This sleep tells the audit whether the wait was completed; the sampler's sleep below
        // watches the same stop token but has no answer to pass on.
        options.clock.sleep = [stop](std::chrono::milliseconds d) { return sleep_for(stop, d); };
        options.sampler.sleep = [stop](std::chrono::milliseconds d) { (void)sleep_for(stop, d); };
        (void)diagnostics::run_perf_audit(*targets, std::move(options));
    });
}

}  // namespace vantorel
