// The shared state of a temporary data folder as the command bodies see it: a `HeadlessApp`
// whose events are recorded, and the application's dispatcher over the full command table.
// `call` runs one command as a window calls it and waits for its answer. One test owns one
// harness; `call` may be used from any thread, the rest from the test's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state_builder.h"
#include "app/command_dispatcher.h"
#include "core/waitable_event_sink.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

class CommandHarness {
  public:
    // `adjust` changes the state's options before the folder opens (models, a fake loader).
    explicit CommandHarness(const std::function<void(HeadlessOptions&)>& adjust = {});
    ~CommandHarness();
    CommandHarness(const CommandHarness&) = delete;
    CommandHarness& operator=(const CommandHarness&) = delete;

    Result<Json> call(const std::string& name, Json args = Json::object(),
                      const std::string& window = "main");
    // The compact JSON of the result, or "error: " and the error text.
    std::string text(const std::string& name, Json args = Json::object(),
                     const std::string& window = "main");

    HeadlessApp& headless() const { return *headless_; }
    AppState& state() const { return *headless_->state(); }
    const AppHandle& app() const { return headless_->app(); }
    const Database& db() const { return *state().db; }
    const IndexQueue& queue() const { return *state().index_queue; }
    WaitableEventSink& events() const { return *events_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const TempDir& temp() const { return tmp_; }

    // The payloads of the recorded events of that name, in order.
    std::vector<Json> payloads(const std::string& event) const;
    // The first event of that name at or after position `from`, waiting at most `limit`.
    std::optional<Json> wait_event(const std::string& event, size_t from = 0,
                                   std::chrono::nanoseconds limit = std::chrono::seconds(20)) const;

    // Makes every statement of `when` on `table` fail (a RAISE(ABORT) trigger named `name`),
    // e.g. fail_statements("no_insert", "INSERT", "folders"); drop_trigger undoes it.
    void fail_statements(const std::string& name, const std::string& when,
                         const std::string& table) const;
    void drop_trigger(const std::string& name) const;

  private:
    TempDir tmp_;
    std::filesystem::path data_dir_;
    std::shared_ptr<WaitableEventSink> events_ = std::make_shared<WaitableEventSink>();
    std::unique_ptr<HeadlessApp> headless_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

// The dispatcher's argument errors as `CommandHarness::text` prints them: a required key that
// is absent, and a value that does not decode (`reason` is the decoder's text).
inline std::string missing_arg_text(const std::string& command, const std::string& key) {
    return "error: invalid args `" + key + "` for command `" + command + "`: command " + command +
           " missing required key " + key;
}
inline std::string invalid_arg_text(const std::string& command, const std::string& key,
                                    const std::string& reason) {
    return "error: invalid args `" + key + "` for command `" + command + "`: " + reason;
}

}  // namespace vantorel::testing
