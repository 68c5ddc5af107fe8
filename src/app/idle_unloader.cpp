/*
 * Frees the memory of models that have not been used for a while. The timeout is settled once,
 * from the environment or the machine's memory, and the background task then sleeps for a period,
 * runs a pass and repeats until it is stopped. A pass asks each model for its idle time through
 * one common interface, which the language-model and re-ranker handles get from a small adapter.
 * Two conditions hold models back: the chat hold flag and a running index pass.
 */
#include "app/idle_unloader.h"

#include <cstdlib>
#include <limits>
#include <utility>

#include "core/logging.h"
#include "core/system_info.h"

namespace vantorel {

namespace {

constexpr const char* kIdleUnloaderLogTarget = "app_lib";

// A model handle (copies share one model) seen as an unloadable model. LlmHandle::unload is
// not const because it takes the engine, hence the mutable copy.
template <typename Handle>
class HandleUnloadable final : public indexer::UnloadableModel {
  public:
    explicit HandleUnloadable(Handle handle) : handle_(std::move(handle)) {}
    std::optional<std::chrono::steady_clock::duration> idle_duration() const override {
        return handle_.idle_duration();
    }
    void unload() const override { handle_.unload(); }

  private:
    mutable Handle handle_;
};

// The whole seconds of idle time when the model is loaded, used and idle for at least the
// timeout. Whole seconds compare the same as the exact time against a whole-second timeout.
std::optional<uint64_t> idle_at_least(const indexer::UnloadableModel* model, uint64_t timeout) {
    if (model == nullptr) return std::nullopt;
    auto idle = model->idle_duration();
    if (!idle) return std::nullopt;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*idle).count();
    // The sign is tested before the cast, because a negative count would become a huge unsigned
    // number and pass as idle. With a timeout of 90, an idle time of 89.9 s is cut to 89 and is
    // not enough.
    if (secs < 0 || static_cast<uint64_t>(secs) < timeout) return std::nullopt;
    return static_cast<uint64_t>(secs);
}

}  // namespace

std::optional<uint64_t> parse_idle_timeout(std::string_view text) {
    // Removes a single sign, so "+90" gives 90, while "+" alone and "++90" give none.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit of 5 gives exactly 2^64 - 1 and is accepted; a 6 is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

IdleTimeout idle_timeout_from(const char* env_value, uint64_t total_ram_mb) {
    if (env_value != nullptr) {
        // A value of 0 is accepted and makes a loaded, used model due at every pass. Text that
        // does not parse falls through to the memory default, as if the variable were unset.
        if (auto secs = parse_idle_timeout(env_value)) return {*secs, true};
    }
    // The limit itself counts as low memory: 12,288 MB gives 90 s and 12,289 MB gives 600 s.
    return {total_ram_mb <= kLowMemoryMb ? uint64_t{90} : uint64_t{600}, false};
}

IdleTimeout idle_timeout_from_environment() {
    return idle_timeout_from(std::getenv(kIdleTimeoutVariable), total_ram_mb());
}

std::shared_ptr<const indexer::UnloadableModel> unloadable_of(llm::LlmHandle handle) {
    return std::make_shared<HandleUnloadable<llm::LlmHandle>>(std::move(handle));
}

std::shared_ptr<const indexer::UnloadableModel> unloadable_of(ml::RerankerHandle handle) {
    return std::make_shared<HandleUnloadable<ml::RerankerHandle>>(std::move(handle));
}

std::vector<std::string> run_idle_pass(const IdleUnloadTargets& targets, uint64_t timeout_secs) {
    std::vector<std::string> unloaded;
    // Read once per pass, before the idle time is looked at; an empty function counts as not held.
    const bool held = targets.chat_held && targets.chat_held();
    if (!held) {
        if (auto s = idle_at_least(targets.chat.get(), timeout_secs)) {
            targets.chat->unload();
            VLOG_INFO(kIdleUnloaderLogTarget, "LLM unloaded (idle for {}s)", *s);
            Json payload = Json::object();
            payload["loaded"] = false;
            // Sent after the unload, so listeners hear of it once it is done. `events` is used
            // without a check and must not be null.
            targets.events->emit("llm-status", payload);
            unloaded.emplace_back("chat");
        }
    }
    if (auto s = idle_at_least(targets.summary.get(), timeout_secs)) {
        targets.summary->unload();
        VLOG_INFO(kIdleUnloaderLogTarget, "Summary LLM unloaded (idle for {}s)", *s);
        unloaded.emplace_back("summary");
    }
    if (auto s = idle_at_least(targets.reranker.get(), timeout_secs)) {
        targets.reranker->unload();
        VLOG_INFO(kIdleUnloaderLogTarget, "Reranker unloaded (idle for {}s)", *s);
        unloaded.emplace_back("reranker");
    }
    // Placed after the first three models because an index run protects only the two below. The
    // names collected so far are still returned.
    if (targets.index_run_active && targets.index_run_active->load()) return unloaded;
    // The check and the unload use the same copy taken from the slot, so a model put in place in
    // between is not unloaded by mistake.
    if (auto clip = targets.slots.clip_embedder()) {
        if (auto s = idle_at_least(clip.get(), timeout_secs)) {
            clip->unload();
            VLOG_INFO(kIdleUnloaderLogTarget, "CLIP unloaded (idle for {}s)", *s);
            unloaded.emplace_back("clip");
        }
    }
    if (auto captioner = targets.slots.image_captioner()) {
        if (auto s = idle_at_least(captioner.get(), timeout_secs)) {
            captioner->unload();
            VLOG_INFO(kIdleUnloaderLogTarget, "Moondream unloaded (idle for {}s)", *s);
            unloaded.emplace_back("captioner");
        }
    }
    return unloaded;
}

TaskHandle spawn_idle_unloader(TaskRuntime& runtime, IdleUnloadTargets targets, IdleTimeout timeout,
                               std::chrono::nanoseconds period) {
    // Sleeps first, so no pass runs at start-up, and the loop ends when the sleep answers false on
    // a stop. With a period of 60 s and a timeout of 90 s, a model is unloaded after roughly 90 to
    // 150 s without use.
    return runtime.spawn("idle-unloader",
                         [targets = std::move(targets), timeout, period](std::stop_token stop) {
                             while (sleep_for(stop, period)) run_idle_pass(targets, timeout.secs);
                         });
}

}  // namespace vantorel
