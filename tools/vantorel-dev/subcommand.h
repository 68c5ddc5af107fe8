// The subcommand table of vantorel-dev. Each cmd_<name>.cpp registers one subcommand with a
// static `SubcommandRegistrar`; main() looks the name up. Registration happens before main;
// the table is read-only afterwards.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vantorel {
class EventSink;
}  // namespace vantorel

namespace vantorel::dev {

struct Subcommand {
    std::string name;
    std::string usage;  // one or more lines shown by `vantorel-dev --help`
    // Receives the arguments after the subcommand name; returns the exit code.
    std::function<int(const std::vector<std::string>& args)> run;
};

const std::vector<Subcommand>& subcommands();

struct SubcommandRegistrar {
    explicit SubcommandRegistrar(Subcommand command);
};

// Prints a JSON value on standard output (pretty, one document).
void print_json(const Json& value);
// Prints a JSON value on standard output as one compact line (for JSON-lines output).
void print_json_line(const Json& value);
// Prints {"summary": SUMMARY} as one JSON line: the last line of a command that streams events.
void print_summary_line(const Json& summary);
// Prints "vantorel-dev: <message>" on standard error and returns 1.
int fail(const std::string& message);

// A sink that writes each event as "EVENT PAYLOAD" on one line of standard error (download
// progress, for example); any thread may emit.
std::shared_ptr<EventSink> stderr_event_lines();
// A sink that prints each event as one JSON line {"event", "payload"} on standard output,
// flushed at once (the front end's view of a run); any thread may emit.
std::shared_ptr<EventSink> stdout_event_lines();

// Takes "--name VALUE" out of args; nullopt when absent. A flag without a value is an error.
struct FlagResult {
    bool present = false;
    std::string value;
    std::string error;
};
FlagResult take_flag(std::vector<std::string>& args, const std::string& name);
bool take_switch(std::vector<std::string>& args, const std::string& name);
// A flag's value as a number of seconds (0 to 10^9, fractions allowed); nullopt when the flag
// is absent, and the error "NAME takes a number of seconds, not "VALUE"" for anything else.
Result<std::optional<double>> seconds_flag(const FlagResult& flag, const std::string& name);

// "no such file or folder: PATH" when nothing exists at `path`; nothing otherwise.
std::optional<std::string> missing_path_error(const std::string& path);

// A folder argument as the folders table stores it: absolute, normalised, without a trailing
// separator.
std::string folder_key(const std::string& arg);

// "a,b,,c" -> {"a", "b", "c"}.
std::vector<std::string> split_commas(const std::string& text);

}  // namespace vantorel::dev
