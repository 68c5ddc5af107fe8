// The file commands the pages send for a result: open it, reveal it, move files to the trash
// and keep the index in step, rename an indexed file on disk and in the index, and show a
// file in the desktop's previewer; and what the index holds about one file (its OCR word
// boxes, chunks and metadata), and the duplicate searches (duplicate_finder.h). Registered once at
// start-up; the bodies run on the command pool, any number at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "commands/app_state.h"
#include "commands/command_table.h"
#include "core/json.h"
#include "core/result.h"

namespace vantorel {

void add_files_commands(CommandTable& table);

// The bodies, for the tests. `before_rename` runs between the check that nothing is at the
// target and the rename itself.
Result<Json> trash_files(AppState& state, const Json& paths);
Result<std::string> rename_indexed_file(AppState& state, int64_t file_id,
                                        const std::string& new_name,
                                        const std::function<void()>& before_rename = {});

}  // namespace vantorel
