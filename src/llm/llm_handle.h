// The one door to a local language model: a handle holding at most one engine, loaded on
// first use by the performance profile or on request by model id, and running every task
// with the engine held so that generations on one handle never overlap. Beside the engine it
// keeps the running answer's cancel token, the summary lane (a second request for the file
// being summarised joins the first run's result) and the hold flag. Clones share every slot;
// any thread may call any operation, and the generating and loading ones block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "llm/llm_cancel.h"
#include "llm/llm_engine.h"
#include "ml/last_use.h"

namespace vantorel::llm {

// Builds the engine of a registry row (LlmEngine::load in the application; scripted engines in
// tests). Called without any slot lock held, except by the auto-load, which holds the engine
// slot throughout.
using LlmLoader = std::function<Result<LlmEngine>(
    const LlmModelSpec& entry, const std::filesystem::path& cache_dir, bool force_cpu)>;
// LlmEngine::load through `source` (its hub cell, progress sink and model-load lane).
LlmLoader default_llm_loader(ml::ModelSource source = ml::ModelSource::standalone());

// "max" becomes "balanced" (background summaries never auto-load the largest model); any
// other name comes back unchanged.
std::string summary_profile_for(std::string_view profile);

// The result cell of one summary run: set once by the run, read by its joiners. A run dropped
// without publishing breaks the promise, which its joiners read as "cancelled".
using SummaryResult = std::shared_future<Result<std::string>>;

struct InFlightSummary {
    LlmCancel cancel;
    SummaryResult result;
    int64_t file_id = 0;
    uint64_t generation = 0;
};

// The handle's summary lane: at most one record, guarded by `mutex`.
struct SummaryLane {
    std::mutex mutex;
    std::optional<InFlightSummary> in_flight;  // guarded by mutex
    // The number the next admitted run takes: every run of the handle gets a distinct one,
    // larger than those before it. Guarded by mutex.
    uint64_t next_summary_generation = 0;
};

// Held by the caller admitted to generate a summary. Publish once, then drop: dropping ends
// the run (clears the lane unless a later run owns it) and closes the result cell.
class SummaryRun {
  public:
    SummaryRun(LlmCancel cancel, std::promise<Result<std::string>> writer,
               std::shared_ptr<SummaryLane> lane, uint64_t generation);
    SummaryRun(SummaryRun&&) noexcept = default;
    SummaryRun& operator=(SummaryRun&&) = delete;
    ~SummaryRun();

    const LlmCancel& cancel() const { return cancel_; }
    uint64_t generation() const { return generation_; }
    // Stores the run's result for its joiners; later calls change nothing.
    void publish(const Result<std::string>& result);

  private:
    LlmCancel cancel_;
    std::promise<Result<std::string>> writer_;
    bool published_ = false;
    std::shared_ptr<SummaryLane> lane_;
    uint64_t generation_ = 0;
};

// Run: generate, then publish. Join: wait for the running run's result with join_summary.
using SummaryAdmission = std::variant<SummaryRun, SummaryResult>;

class LlmHandle {
  public:
    LlmHandle(std::filesystem::path cache_dir, bool force_cpu, std::string profile,
              LlmLoader loader = default_llm_loader(),
              std::shared_ptr<const Clock> clock = system_clock());

    void set_profile(std::string profile);
    std::string profile() const;

    // Loads the registry row `model_id` without the engine lock, then swaps it in (both models
    // are in memory until the swap). Errors: "unknown model: {id}", the loader's unchanged,
    // "LLM lock poisoned" once a task failed while holding the engine.
    Status load(std::string_view model_id);
    // Drops the engine, after the running task (if any) ends; blocks until then.
    void unload();
    // These read the status kept beside the engine and never wait for a running task.
    bool is_loaded() const;
    std::optional<std::string> loaded_model() const;
    std::optional<std::chrono::steady_clock::duration> idle_duration() const;

    // Runs `task` with the engine held, auto-loading by the profile when none is loaded
    // (an `unavailable` "ai_disabled" for a profile that selects no model). A task that throws
    // marks the engine slot failed for good: each later call drops the engine and auto-loads
    // again.
    template <typename T>
    Result<T> with_engine(const std::function<Result<T>(LlmEngine&)>& task) {
        std::optional<Result<T>> out;
        Status st = run_with_engine([&](LlmEngine& engine) { out.emplace(task(engine)); });
        if (!st.ok()) return st.error();
        return std::move(*out);
    }

    // A fresh token for an answer about to start; the previous answer's token is set.
    LlmCancel install_qa_cancel();
    void cancel_active_qa();
    void cancel_active_summary();
    SummaryAdmission admit_summary(int64_t file_id);
    // Waits for the joined run's result; a `cancelled` "cancelled" when it ended without one.
    static Result<std::string> join_summary(const SummaryResult& result);

    // The hold flag (shared by all clones; false at creation): while set, the idle unloader
    // leaves the model loaded.
    void set_hold(bool hold) { state_->hold->store(hold); }
    bool is_held() const { return state_->hold->load(); }

    const std::filesystem::path& cache_dir() const { return state_->cache_dir; }
    bool force_cpu() const { return state_->force_cpu; }

  private:
    struct State {
        std::filesystem::path cache_dir;
        bool force_cpu = false;
        LlmLoader loader;

        // Held for the whole of a task, auto-load included.
        std::mutex engine_mutex;
        std::optional<LlmEngine> engine;  // guarded by engine_mutex
        // What the status reads answer, written whenever the engine slot changes (with
        // engine_mutex held) and read without it.
        mutable std::mutex status_mutex;
        std::optional<std::string> loaded_id;  // guarded by status_mutex
        std::atomic<bool> failed{false};       // set once a task threw inside the slot
        ml::LastUse last_use;

        mutable std::mutex profile_mutex;
        std::string profile;  // guarded by profile_mutex

        std::mutex qa_mutex;
        std::optional<LlmCancel> qa_cancel;  // guarded by qa_mutex

        std::shared_ptr<SummaryLane> summary_lane = std::make_shared<SummaryLane>();
        std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);

        State(std::filesystem::path dir, bool cpu, LlmLoader l, std::shared_ptr<const Clock> c)
            : cache_dir(std::move(dir)),
              force_cpu(cpu),
              loader(std::move(l)),
              last_use(std::move(c)) {}
    };

    Status run_with_engine(const std::function<void(LlmEngine&)>& task);
    // With engine_mutex held: replaces the engine and the status beside it.
    void set_engine(std::optional<LlmEngine> engine);

    std::shared_ptr<State> state_;
};

}  // namespace vantorel::llm
