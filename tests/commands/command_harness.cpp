/*
 * Opens a headless application over a temporary data folder and sends commands through the real
 * dispatcher, turning its callback replies into plain return values. The constructor builds the
 * application first and the dispatcher on its state, and the destructor goes the other way. Events
 * land in a shared sink that the test can query or wait on. Triggers let a test make chosen SQL
 * statements fail.
 */
#include "commands/command_harness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/command_table.h"

namespace vantorel::testing {

CommandHarness::CommandHarness(const std::function<void(HeadlessOptions&)>& adjust)
    : data_dir_(tmp_ / "data/com.vantorel.app") {
    HeadlessOptions options;
    options.missing = MissingDataFolder::Create;
    options.events = events_;
    options.runtime = TaskRuntime::Options{2, 2};
    options.recommended_profile = [] { return PerformanceProfile::Lite; };
    options.pipeline_host.diagnostics = [](std::string_view) {};
    options.search_diagnostics = [](std::string_view) {};
    // Runs after the defaults are set, so a test can override any of them. Replacing
    // options.events would leave payloads and wait_event looking at a sink that receives nothing.
    if (adjust) adjust(options);
    auto opened = HeadlessApp::open(data_dir_, std::move(options));
    // A constructor cannot use the ASSERT macros, so the failure is recorded and dispatcher_ stays
    // null, which call answers with "no state".
    if (!opened) {
        ADD_FAILURE() << opened.error().message();
        return;
    }
    headless_ = std::move(opened).value();
    dispatcher_ = std::make_unique<CommandDispatcher>(build_command_table(), headless_->state(),
                                                      headless_->app(), 4);
}

CommandHarness::~CommandHarness() {
    // The dispatcher works on the application's state, so it has to go first.
    dispatcher_.reset();
    headless_.reset();
}

Result<Json> CommandHarness::call(const std::string& name, Json args, const std::string& window) {
    if (!dispatcher_) return Error("no state");
    std::promise<Result<Json>> done;
    auto reply = done.get_future();
    // The reply may come on another thread; the promise hands it over to the waiting caller.
    dispatcher_->dispatch(name, std::move(args), window,
                          [&done](Result<Json> r) { done.set_value(std::move(r)); });
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return Error("no reply within 60 s");
    return reply.get();
}

std::string CommandHarness::text(const std::string& name, Json args, const std::string& window) {
    Result<Json> r = call(name, std::move(args), window);
    return r.ok() ? dump_json(*r) : "error: " + r.error().message();
}

std::vector<Json> CommandHarness::payloads(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : events_->recorded().named(event)) out.push_back(e.payload);
    return out;
}

std::optional<Json> CommandHarness::wait_event(const std::string& event, size_t from,
                                               std::chrono::nanoseconds limit) const {
    auto found = events_->wait_for(event, from, limit);
    if (!found) return std::nullopt;
    return found->second.payload;
}

// SQLite triggers fire per row, so a statement that touches no row still succeeds. The names are
// joined into the SQL unquoted and must be plain identifiers.
void CommandHarness::fail_statements(const std::string& name, const std::string& when,
                                     const std::string& table) const {
    auto made = db().execute("CREATE TRIGGER " + name + " BEFORE " + when + " ON " + table +
                             " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    ASSERT_TRUE(made.ok()) << made.error().message();
}

void CommandHarness::drop_trigger(const std::string& name) const {
    auto dropped = db().execute("DROP TRIGGER IF EXISTS " + name);
    ASSERT_TRUE(dropped.ok()) << dropped.error().message();
}

}  // namespace vantorel::testing
