/*
 * Stores command bodies by name and looks them up, returning pointers into its own map.
 */
#include "commands/command_table.h"

#include <cassert>

#include "commands/command_names.h"

namespace vantorel {

std::string unknown_command_error(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

void CommandTable::add(std::string name, CommandRuns runs, CommandBody body) {
    // Checked only in builds with assertions.
    assert(is_command_name(name));
    // Adding a name twice replaces the earlier body.
    entries_[std::move(name)] = CommandEntry{runs, std::move(body)};
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(std::string(name));
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace vantorel
