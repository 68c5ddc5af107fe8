// vantorel-dev cmd NAME [JSON]: runs one command through the application's dispatcher in this
// process, over the shared state of the application-data folder of XDG_DATA_HOME. Prints the result
// JSON on standard output (or the error text on standard error, exit 1) and every event the command
// emitted as one JSON line on standard error.
#include <future>
#include <iostream>
#include <mutex>

#include "app/app_state_builder.h"
#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "core/file_io.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

// Writes each event as {"event", "payload", "target"} on standard error.
class StderrEventSink final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target) override {
        Json line = {{"event", event}, {"payload", payload}};
        line["target"] = target ? Json(*target) : Json(nullptr);
        std::lock_guard lock(mutex_);
        std::cerr << dump_json(line) << "\n";
    }

  private:
    std::mutex mutex_;
};

int run_cmd(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return fail("usage: vantorel-dev cmd NAME [JSON]");
    Json input = Json::object();
    if (args.size() == 2) {
        auto parsed = parse_json(args[1], "command arguments");
        if (!parsed.ok()) return fail(parsed.error().message());
        input = std::move(parsed).value();
    }
    auto data_dir = app_data_base_dir();
    if (!data_dir.ok()) return fail(data_dir.error().message());
    HeadlessOptions options;
    options.events = std::make_shared<StderrEventSink>();
    auto opened = HeadlessApp::open(*data_dir, std::move(options));
    if (!opened) return fail(opened.error().message());
    const HeadlessApp& headless = **opened;

    std::promise<Result<Json>> done;
    auto reply = done.get_future();
    {
        CommandDispatcher dispatcher(build_command_table(), headless.state(), headless.app(), 2);
        dispatcher.dispatch(args[0], std::move(input), "main",
                            [&done](Result<Json> r) { done.set_value(std::move(r)); });
        reply.wait();
    }
    Result<Json> result = reply.get();
    if (!result.ok()) {
        std::cerr << result.error().message() << "\n";
        return 1;
    }
    print_json(*result);
    return 0;
}

const SubcommandRegistrar kRegistrar(
    {"cmd", "cmd NAME [JSON]   one command through the dispatcher, events on stderr", run_cmd});

}  // namespace
}  // namespace vantorel::dev
