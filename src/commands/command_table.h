// The table of built command bodies the dispatcher (app/command_dispatcher.h) serves: each
// body with how it runs, found by its exact name, and the context a body receives. Each group
// of bodies registers itself through its own add_*_commands function; the table is built once
// at start-up on one thread and only read afterwards, from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/command_args.h"
#include "core/json.h"
#include "core/result.h"

namespace vantorel {

struct CommandContext {
    AppState& state;
    AppHandle& app;
    const std::string& window;  // label of the calling window
    const CommandArgs& args;
};

// A body returns its JSON result (null for none) or its exact error text.
using CommandBody = std::function<Result<Json>(CommandContext&)>;

enum class CommandRuns { InHandler, AsTask };

struct CommandEntry {
    CommandRuns runs = CommandRuns::AsTask;
    CommandBody body;
};

// "Command NAME not found".
std::string unknown_command_error(std::string_view name);

class CommandTable {
  public:
    // Adds a built body; `name` must be one of `all_command_names()`.
    void add(std::string name, CommandRuns runs, CommandBody body);
    const CommandEntry* find(std::string_view name) const;
    size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<std::string, CommandEntry> entries_;
};

}  // namespace vantorel
