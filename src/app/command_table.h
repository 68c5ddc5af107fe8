// Builds the dispatcher's table of built command bodies. Each group of bodies registers
// itself through one add_* function: the shell's here, the others' in src/commands
// (add_<area>_commands in commands/<area>.h); names not registered by any group stay unknown.
// Called once at start-up (and by the developer program); not thread-safe while building.
#pragma once

#include "app/command_dispatcher.h"

namespace vantorel {

CommandTable build_command_table();

// Window, monitor, tray and hand-over commands of the shell.
void add_window_commands(CommandTable& table);
// Developer hooks answered inside the handler.
void add_dev_commands(CommandTable& table);

}  // namespace vantorel
