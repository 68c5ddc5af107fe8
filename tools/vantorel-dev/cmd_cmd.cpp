// vantorel-dev cmd [--window LABEL] [OPTIONS] NAME [JSON]: runs one command through the
// application's dispatcher in this process, over the shared state of the application-data
// folder of XDG_DATA_HOME, as the window LABEL (default main) calls it. Prints the result JSON
// on standard output (or the error text on standard error, exit 1) and every event as one JSON
// line {"event", "payload", "target"} on standard error.
//
// vantorel-dev cmd --batch [--window LABEL] [--timeout SECS] [OPTIONS] < SCRIPT: runs the lines
// of standard input over one shared state (the queue, the flags and the task slot persist from
// line to line). A line is `NAME [JSON]` or `wait EVENT`; empty lines and lines starting with
// "#" are skipped. Each line prints one JSON line: {"command", "result"} or {"command",
// "error"}; a wait prints {"command": "wait EVENT", "result": PAYLOAD} for the first EVENT
// emitted since the previous command started (and after the event an earlier wait returned).
// A wait that sees no such event within SECS seconds (default 30) ends the tool with exit
// code 2; otherwise the exit code is 1 when a line failed and 0 when none did.
#include <future>
#include <iostream>
#include <mutex>

#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "core/file_io.h"
#include "tools/vantorel-dev/cmd_session.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {
namespace {

constexpr double kDefaultWaitSecs = 30;

// Writes each event as {"event", "payload", "target"} on standard error and records it.
class CmdEventSink final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>& target) override {
        Json line = {{"event", event}, {"payload", payload}};
        line["target"] = target ? Json(*target) : Json(nullptr);
        {
            std::lock_guard lock(mutex_);
            std::cerr << dump_json(line) << "\n";
        }
        recorded_.emit(event, payload, target);
    }
    const WaitableEventSink& recorded() const { return recorded_; }

  private:
    std::mutex mutex_;
    WaitableEventSink recorded_;
};

// One command through the dispatcher, waiting for its reply.
Result<Json> call(CommandDispatcher& dispatcher, const std::string& name, Json args,
                  const std::string& window) {
    std::promise<Result<Json>> done;
    auto reply = done.get_future();
    dispatcher.dispatch(name, std::move(args), window,
                        [&done](Result<Json> r) { done.set_value(std::move(r)); });
    return reply.get();
}

// The JSON argument text of a line or of the command line; an empty text is {}.
Result<Json> parse_args(const std::string& text) {
    if (text.find_first_not_of(" \t") == std::string::npos) return Json::object();
    return parse_json(text, "command arguments");
}

struct Batch {
    CommandDispatcher& dispatcher;
    const WaitableEventSink& recorded;
    const std::string& window;
    std::chrono::duration<double> wait_limit;
    size_t wait_from = 0;  // where the next wait starts looking
    bool failed = false;

    void print(const std::string& command, const Result<Json>& result) {
        Json line = {{"command", command}};
        if (result.ok())
            line["result"] = *result;
        else
            line["error"] = result.error().message();
        if (!result.ok()) failed = true;
        print_json_line(line);
        std::cout.flush();
    }

    // One script line; false when a wait timed out.
    bool run_line(const std::string& line) {
        const size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos || line[begin] == '#') return true;
        const size_t end = line.find_first_of(" \t", begin);
        const std::string name = line.substr(begin, end == std::string::npos ? end : end - begin);
        const std::string rest = end == std::string::npos ? "" : line.substr(end + 1);
        if (name == "wait") return wait(rest);
        auto args = parse_args(rest);
        if (!args) {
            print(name, args.error());
            return true;
        }
        wait_from = recorded.size();
        print(name, call(dispatcher, name, std::move(args).value(), window));
        return true;
    }

    bool wait(const std::string& rest) {
        const size_t begin = rest.find_first_not_of(" \t");
        const size_t end = rest.find_last_not_of(" \t");
        const std::string event =
            begin == std::string::npos ? "" : rest.substr(begin, end - begin + 1);
        const std::string command = "wait " + event;
        if (event.empty() || event.find_first_of(" \t") != std::string::npos) {
            print(command, Error("usage: wait EVENT"));
            return true;
        }
        auto found = recorded.wait_for(
            event, wait_from, std::chrono::duration_cast<std::chrono::nanoseconds>(wait_limit));
        if (!found) {
            print(command, make_error("no \"{}\" event within {} s", event, wait_limit.count()));
            return false;
        }
        wait_from = found->first + 1;
        print(command, found->second.payload);
        return true;
    }
};

std::string usage() {
    std::string options;
    for (const CmdOption& o : cmd_options()) options += " " + o.usage;
    return "usage: vantorel-dev cmd [--window LABEL]" + options +
           " NAME [JSON]\n       vantorel-dev cmd --batch [--window LABEL] [--timeout SECS]" +
           options + " < SCRIPT";
}

int run_cmd(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    FlagResult window = take_flag(args, "--window");
    FlagResult timeout = take_flag(args, "--timeout");
    for (const FlagResult* f : {&window, &timeout})
        if (!f->error.empty()) return fail(f->error);
    const bool batch = take_switch(args, "--batch");
    auto wait_secs = seconds_flag(timeout, "--timeout");
    if (!wait_secs) return fail(wait_secs.error().message());
    if (timeout.present && !batch) return fail("--timeout bounds the waits of --batch\n" + usage());
    std::vector<CmdPreparation> preparations;
    for (const CmdOption& option : cmd_options()) {
        auto taken = option.take(args);
        if (!taken) return fail(taken.error().message());
        if (*taken) preparations.push_back(std::move(**taken));
    }
    for (const std::string& a : args)
        if (a.starts_with("--")) return fail(usage());
    if (batch ? !args.empty() : (args.empty() || args.size() > 2)) return fail(usage());
    Json input = Json::object();
    if (args.size() == 2) {
        auto parsed = parse_args(args[1]);
        if (!parsed) return fail(parsed.error().message());
        input = std::move(parsed).value();
    }
    const std::string label = window.present ? window.value : "main";

    auto data_dir = app_data_base_dir();
    if (!data_dir.ok()) return fail(data_dir.error().message());
    auto events = std::make_shared<CmdEventSink>();
    HeadlessOptions options;
    options.events = events;
    for (const CmdPreparation& p : preparations)
        if (p.before_open) p.before_open(options);
    auto opened = HeadlessApp::open(*data_dir, std::move(options));
    if (!opened) return fail(opened.error().message());
    HeadlessApp& headless = **opened;
    CmdSession session{headless, events->recorded()};
    for (const CmdPreparation& p : preparations)
        if (p.after_open)
            if (Status st = p.after_open(session); !st) return fail(st.error().message());

    CommandDispatcher dispatcher(build_command_table(), headless.state(), headless.app(), 4);
    if (!batch) {
        Result<Json> result = call(dispatcher, args[0], std::move(input), label);
        if (!result.ok()) {
            std::cerr << result.error().message() << "\n";
            return 1;
        }
        // One line, as a batch line's result reads, so scripts can compare it whole.
        print_json_line(*result);
        return 0;
    }
    Batch script{dispatcher, events->recorded(), label,
                 std::chrono::duration<double>(wait_secs->value_or(kDefaultWaitSecs))};
    for (std::string line; std::getline(std::cin, line);)
        if (!script.run_line(line)) return 2;
    return script.failed ? 1 : 0;
}

const SubcommandRegistrar kRegistrar(
    {"cmd",
     "cmd [--window LABEL] [--worker] [--embedder DIR] [--llm FILE_OR_DIR] ... NAME [JSON]\n"
     "                               one command through the dispatcher, events on stderr\n"
     "cmd --batch [--timeout SECS] ... < SCRIPT\n"
     "                               lines `NAME [JSON]` or `wait EVENT` over one shared state,\n"
     "                               one {\"command\",\"result\"|\"error\"} line each",
     run_cmd});

}  // namespace
}  // namespace vantorel::dev
