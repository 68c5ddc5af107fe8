// The folder commands: registering folders and scopes and listing them, the file-type groups
// and the disabled extensions, the whole-computer scope estimate and the per-extension
// statistics. Registered once into the command table at start-up; the bodies run on the
// dispatcher's threads and share only the state's handles.
#pragma once

#include "commands/command_table.h"

namespace vantorel {

void add_folders_commands(CommandTable& table);

}  // namespace vantorel
