// vantorel-dev: runs one piece of the system from the command line, printing JSON.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "core/event_sink.h"
#include "tools/vantorel-dev/subcommand.h"

namespace vantorel::dev {

namespace {
// Registrars in other source files run before main in no fixed order, so the list is a local
// static, built on first use, and exists whichever registrar comes first.
std::vector<Subcommand>& table() {
    static std::vector<Subcommand> t;
    return t;
}

class StderrLines final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>&) override {
        std::lock_guard lock(mutex_);
        std::cerr << event << " " << dump_json(payload) << "\n";
    }

  private:
    std::mutex mutex_;
};

// The lock keeps lines from several threads whole, but it belongs to this sink alone:
// print_json_line does not take it, so a caller mixing the two must print from the same thread or
// after the events have ended.
class StdoutLines final : public EventSink {
  public:
    void emit(const std::string& event, const Json& payload,
              const std::optional<std::string>&) override {
        Json line = Json::object();
        line["event"] = event;
        line["payload"] = payload;
        std::lock_guard lock(mutex_);
        // Flushed at each event, so a program reading through a pipe sees it at once.
        std::cout << dump_json(line) << std::endl;
    }

  private:
    std::mutex mutex_;
};
}  // namespace

std::shared_ptr<EventSink> stderr_event_lines() {
    return std::make_shared<StderrLines>();
}

std::shared_ptr<EventSink> stdout_event_lines() {
    return std::make_shared<StdoutLines>();
}

const std::vector<Subcommand>& subcommands() {
    return table();
}

SubcommandRegistrar::SubcommandRegistrar(Subcommand command) {
    table().push_back(std::move(command));
}

void print_json(const Json& value) {
    // Text that is not valid UTF-8 gets replacement characters; the default handler would throw.
    std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

void print_json_line(const Json& value) {
    std::cout << dump_json(value) << "\n";
}

void print_summary_line(const Json& summary) {
    Json line = Json::object();
    line["summary"] = summary;
    print_json_line(line);
}

// Writes to standard error so that standard output holds only results, and returns the exit code
// so callers can write "return fail(...)".
int fail(const std::string& message) {
    std::cerr << "vantorel-dev: " << message << "\n";
    return 1;
}

// Takes the first match only: {"--scope", "home", "/d"} gives "home" and leaves {"/d"}. A repeated
// flag stays in the list for the caller to refuse. The next argument is the value even if it
// starts with "--".
FlagResult take_flag(std::vector<std::string>& args, const std::string& name) {
    FlagResult r;
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return r;
    r.present = true;
    if (it + 1 == args.end()) {
        r.error = name + " needs a value";
        args.erase(it);
        return r;
    }
    r.value = *(it + 1);
    args.erase(it, it + 2);
    return r;
}

bool take_switch(std::vector<std::string>& args, const std::string& name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end()) return false;
    args.erase(it);
    return true;
}

Result<std::optional<double>> seconds_flag(const FlagResult& flag, const std::string& name) {
    // Absent is kept apart from 0: the watcher runs until interrupted for the first and stops at
    // once for the second.
    if (!flag.present) return std::optional<double>();
    const char* text = flag.value.c_str();
    char* end = nullptr;
    // The end pointer exposes text without a number and trailing characters, as in "5s". Writing
    // the test as !(secs >= 0) also rejects NaN, and the cap rejects infinity.
    const double secs = std::strtod(text, &end);
    // The cap keeps every later conversion to a clock duration in range.
    if (end == text || *end != '\0' || !(secs >= 0) || secs > 1e9)
        return Error(name + " takes a number of seconds, not \"" + flag.value + "\"");
    return std::optional<double>(secs);
}

std::optional<std::string> missing_path_error(const std::string& path) {
    std::error_code ec;
    // A lookup that fails, for example for lack of permission, counts as missing too.
    if (std::filesystem::exists(path, ec)) return std::nullopt;
    return "no such file or folder: " + path;
}

std::string folder_key(const std::string& arg) {
    std::error_code ec;
    // Callers compare the result with stored folder paths character by character. From /home/u,
    // "a/../b/" becomes "/home/u/b/" and then loses its slash; "/" alone is kept. Symbolic links
    // are not resolved.
    std::string s = std::filesystem::absolute(arg, ec).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // Empty items are dropped, so "pdf,,txt" gives two items and an empty text none.
        std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        if (!item.empty()) out.push_back(std::move(item));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

}  // namespace vantorel::dev

int main(int argc, char** argv) {
    using namespace vantorel::dev;
    std::vector<std::string> args(argv + 1, argv + argc);
    auto usage = [] {
        std::string u = "usage: vantorel-dev <subcommand> [arguments]\n";
        // A copy, so sorting for display leaves the registered list alone.
        auto cmds = subcommands();
        std::sort(cmds.begin(), cmds.end(),
                  [](const Subcommand& a, const Subcommand& b) { return a.name < b.name; });
        for (const auto& c : cmds) u += "  " + c.usage + "\n";
        return u;
    };
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << usage();
        // Asking for help succeeds, while a call without arguments prints the same text but fails.
        return args.empty() ? 1 : 0;
    }
    for (const auto& c : subcommands()) {
        if (c.name == args[0]) {
            try {
                // The subcommand gets the arguments after its own name. A standard exception that
                // escapes it becomes an error message and exit code 1 instead of ending the
                // process abruptly.
                return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
            } catch (const std::exception& e) {
                return fail(e.what());
            }
        }
    }
    std::cerr << "vantorel-dev: unknown subcommand \"" << args[0] << "\"\n" << usage();
    return 1;
}
