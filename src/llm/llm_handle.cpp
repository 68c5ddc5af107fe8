/*
 * Keeps one engine slot and runs tasks on it one at a time, loading an engine by profile when the
 * slot is empty. engine_mutex is held for a whole task, while the loaded id is mirrored under
 * status_mutex so that status queries need not wait for it; where both are taken, engine_mutex
 * comes first. Summaries go through a lane with at most one registered run: admit_summary joins or
 * replaces it, SummaryRun publishes its result and join_summary waits for that.
 */
#include "llm/llm_handle.h"

#include <exception>

#include "core/logging.h"

namespace vantorel::llm {
namespace {

constexpr const char* kLlmHandleLogTarget = "app_lib::llm";

// The auto-load's choice: "balanced" and "max" select a row; any other profile none.
const char* auto_load_model(const std::string& profile) {
    if (profile == "balanced") return "qwen2.5-3b-q4";
    if (profile == "max") return "qwen2.5-7b-q4";
    return nullptr;
}

// Rethrowing is how the text is reached from an exception_ptr; a thrown object not derived from
// std::exception has no text to give.
std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

LlmLoader default_llm_loader(ml::ModelSource source) {
    // The environment is kept in the closure, so the loads made through one loader use the same
    // source. The null back end means the process's own probes pick the device.
    return [env = LlmLoadEnv{std::move(source), nullptr}](
               const LlmModelSpec& entry, const std::filesystem::path& cache_dir, bool force_cpu) {
        return LlmEngine::load(entry, cache_dir, force_cpu, env);
    };
}

std::string summary_profile_for(std::string_view profile) {
    return profile == "max" ? std::string("balanced") : std::string(profile);
}

SummaryRun::SummaryRun(LlmCancel cancel, std::promise<Result<std::string>> writer,
                       std::shared_ptr<SummaryLane> lane, uint64_t generation)
    : cancel_(std::move(cancel)),
      writer_(std::move(writer)),
      lane_(std::move(lane)),
      generation_(generation) {}

// Clears the lane entry only if it is still this run's. If run 4 was replaced by run 5, the
// numbers differ and run 5 stays registered. The inner block releases the lock before lane_ is
// destroyed, as the mutex may go with it.
SummaryRun::~SummaryRun() {
    if (!lane_) return;  // moved from
    {
        std::lock_guard lock(lane_->mutex);
        if (lane_->in_flight && lane_->in_flight->generation == generation_)
            lane_->in_flight.reset();
    }
    // The promise breaks here when nothing was published: its joiners read "cancelled".
}

void SummaryRun::publish(const Result<std::string>& result) {
    // A promise takes one value, and a second set_value would throw, so later calls are ignored
    // and the first result stands.
    if (published_) return;
    published_ = true;
    writer_.set_value(result);
}

LlmHandle::LlmHandle(std::filesystem::path cache_dir, bool force_cpu, std::string profile,
                     LlmLoader loader, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(cache_dir), force_cpu, std::move(loader),
                                     std::move(clock))) {
    // No lock is needed yet: the state is not shared with another thread during construction.
    state_->profile = std::move(profile);
}

void LlmHandle::set_profile(std::string profile) {
    std::lock_guard lock(state_->profile_mutex);
    state_->profile = std::move(profile);
}

std::string LlmHandle::profile() const {
    std::lock_guard lock(state_->profile_mutex);
    return state_->profile;
}

// The caller must hold engine_mutex. The id is copied out first because the engine is moved from
// below.
void LlmHandle::set_engine(std::optional<LlmEngine> engine) {
    std::optional<std::string> id;
    if (engine) id = engine->entry().id;
    // The old engine is freed after the status already says so; nothing reads it meanwhile
    // because engine_mutex is held.
    state_->engine = std::move(engine);
    {
        // Held just for swapping the id, so is_loaded and loaded_model wait only briefly, even
        // during a long generation.
        std::lock_guard lock(state_->status_mutex);
        state_->loaded_id = std::move(id);
    }
    if (state_->engine) state_->last_use.mark_used();
}

Status LlmHandle::load(std::string_view model_id) {
    const LlmModelSpec* entry = find_llm_model(model_id);
    if (entry == nullptr) return make_error(ErrorCode::not_found, "unknown model: {}", model_id);
    Result<LlmEngine> engine = make_error("not loaded");
    try {
        // The loader runs before engine_mutex is taken, so tasks on the present engine go on
        // meanwhile. Until the swap, both engines can be in memory.
        engine = state_->loader(*entry, state_->cache_dir, state_->force_cpu);
    } catch (...) {
        return make_error("loading {}: {}", entry->id, exception_text(std::current_exception()));
    }
    if (!engine.ok()) return engine.error();
    std::lock_guard lock(state_->engine_mutex);
    // Checked under the lock, since a task may have failed while the loader was running; the
    // engine just loaded is then dropped.
    if (state_->failed.load()) return make_error("LLM lock poisoned");
    set_engine(std::move(*engine));
    return ok_status();
}

void LlmHandle::unload() {
    // This waits for a running task to end, because the task holds the mutex throughout.
    std::lock_guard lock(state_->engine_mutex);
    // Also after a failed task: the engine is freed rather than kept in memory for good.
    set_engine(std::nullopt);
}

bool LlmHandle::is_loaded() const {
    // After a failed task the id can still be set, as the engine stays in the slot until the next
    // task or an unload.
    if (state_->failed.load()) return false;
    std::lock_guard lock(state_->status_mutex);
    return state_->loaded_id.has_value();
}

std::optional<std::string> LlmHandle::loaded_model() const {
    if (state_->failed.load()) return std::nullopt;
    std::lock_guard lock(state_->status_mutex);
    return state_->loaded_id;
}

std::optional<std::chrono::steady_clock::duration> LlmHandle::idle_duration() const {
    bool loaded = false;
    {
        std::lock_guard lock(state_->status_mutex);
        loaded = state_->loaded_id.has_value();
    }
    return state_->last_use.idle_duration(loaded);
}

Status LlmHandle::run_with_engine(const std::function<void(LlmEngine&)>& task) {
    std::lock_guard lock(state_->engine_mutex);
    try {
        if (state_->failed.load()) {
            VLOG_WARN(kLlmHandleLogTarget,
                      "LLM lock was poisoned by an earlier panic; recovering by dropping the "
                      "engine");
            set_engine(std::nullopt);
        }
        if (!state_->engine) {
            const std::string profile = this->profile();
            const char* id = auto_load_model(profile);
            if (id == nullptr) return Error(ErrorCode::unavailable, "ai_disabled");
            VLOG_INFO(kLlmHandleLogTarget, "Auto-loading LLM for profile '{}': {}", profile, id);
            const LlmModelSpec* entry = find_llm_model(id);
            if (entry == nullptr) return make_error(ErrorCode::not_found, "unknown model: {}", id);
            // Loading happens under engine_mutex here, so a second task waits and then finds the
            // engine instead of loading another. An error returned by the loader leaves the slot
            // empty; an exception also marks it failed.
            auto engine = state_->loader(*entry, state_->cache_dir, state_->force_cpu);
            if (!engine.ok()) return engine.error();
            set_engine(std::move(*engine));
        }
        state_->last_use.mark_used();
        task(*state_->engine);
        return ok_status();
    } catch (...) {
        // The engine may be mid-generation in an unknown state: the slot stays failed and
        // every later task starts from a fresh load.
        state_->failed.store(true);
        const std::string what = exception_text(std::current_exception());
        VLOG_ERROR(kLlmHandleLogTarget, "LLM task failed while holding the engine: {}", what);
        return make_error("LLM task failed: {}", what);
    }
}

LlmCancel LlmHandle::install_qa_cancel() {
    LlmCancel fresh;
    std::lock_guard lock(state_->qa_mutex);
    // A new question cancels the one before it. The stored token and the returned one share a
    // flag, so cancel_active_qa reaches whoever holds the returned one.
    if (state_->qa_cancel) state_->qa_cancel->cancel();
    state_->qa_cancel = fresh;
    return fresh;
}

void LlmHandle::cancel_active_qa() {
    std::lock_guard lock(state_->qa_mutex);
    if (state_->qa_cancel) state_->qa_cancel->cancel();
}

void LlmHandle::cancel_active_summary() {
    std::lock_guard lock(state_->summary_lane->mutex);
    // Only the flag is set. The entry stays until its run is destroyed or another admission
    // replaces it.
    if (state_->summary_lane->in_flight) state_->summary_lane->in_flight->cancel.cancel();
}

SummaryAdmission LlmHandle::admit_summary(int64_t file_id) {
    SummaryLane& lane = *state_->summary_lane;
    std::lock_guard lock(lane.mutex);
    if (lane.in_flight) {
        // Ready means a result is there or the run is gone: either way nothing to join.
        const bool running =
            lane.in_flight->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        // With file 7 running, a request for 7 gets the shared result to wait on; a request for 9
        // cancels that run and starts its own.
        if (running && lane.in_flight->file_id == file_id) return lane.in_flight->result;
        lane.in_flight->cancel.cancel();
        lane.in_flight.reset();
    }
    LlmCancel cancel;
    std::promise<Result<std::string>> writer;
    SummaryResult reader = writer.get_future().share();
    const uint64_t generation = lane.next_summary_generation++;
    // Registered before the lock is released, so a second request for the same file finds this run
    // and joins it.
    lane.in_flight = InFlightSummary{cancel, reader, file_id, generation};
    return SummaryRun(cancel, std::move(writer), state_->summary_lane, generation);
}

Result<std::string> LlmHandle::join_summary(const SummaryResult& result) {
    try {
        // Blocks until the run publishes or is destroyed. A run destroyed without a result breaks
        // its promise, which arrives here as future_error.
        return result.get();
    } catch (const std::future_error&) {
        return Error(ErrorCode::cancelled, "cancelled");
    }
}

}  // namespace vantorel::llm
