// The last known load state of each model, kept where the model events pass: a sink that
// forwards every event to the pages unchanged and remembers, per model key ("embedder", "clip",
// "captioner", "llm"), the status the latest "model-status", "clip-status", "captioner-status"
// or "llm-status" announced, so that a page opened after the event (the first-run wizard
// during a start-up download) still learns that a load failed. Failed builds that send no
// event are recorded directly. One board per process, held by the shared state and used as
// the application handle's event channel; any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"

namespace vantorel {

struct ModelStatusEntry {
    std::optional<std::string> status;  // "loading", "ready", "failed", ...; none: no news
    std::optional<std::string> error;   // the failure's text, when one was given
    bool failed() const { return status == "failed"; }
};

class ModelStatusBoard final : public EventSink {
  public:
    explicit ModelStatusBoard(std::shared_ptr<EventSink> pages = std::make_shared<NullEventSink>())
        : pages_(std::move(pages)) {}

    // Records what a model event says, then forwards the event.
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target = std::nullopt) override;

    // A failed load that sends no event: the key's status becomes "failed" with `error`.
    void record_failure(std::string_view key, std::string error);

    ModelStatusEntry entry(std::string_view key) const;

  private:
    void record(std::string_view key, ModelStatusEntry entry);

    const std::shared_ptr<EventSink> pages_;
    mutable std::mutex mutex_;
    std::map<std::string, ModelStatusEntry, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace vantorel
