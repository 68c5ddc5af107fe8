// The settings commands: the general settings (read with their defaults, written key by key,
// start at login and the tray theme as their effects outside the database), the search and
// mode-toggle hot keys re-registered through the application handle's registrar, the
// first-run hot-key gate and the setup-complete flag, the update channel and the Full Disk
// Access pair (which this desktop does not have). Registered once at start-up; the bodies run
// on the command pool, the two access commands in the handler.
#pragma once

#include "commands/command_table.h"

namespace vantorel {

void add_settings_commands(CommandTable& table);

}  // namespace vantorel
