// The preview commands of the search overlay: image thumbnails as JPEG data URLs, pictures
// of other formats from the desktop's thumbnailers, audio decoded to WAV, and windows of
// spreadsheet rows. Each passes `require_indexed_path` first and does its work on the
// blocking pool. Registered once at start-up.
#pragma once

#include <filesystem>
#include <vector>

#include "commands/command_table.h"

namespace vantorel {

void add_previews_commands(CommandTable& table);

// The folders whose files the pages load as previews: the application-data folder's
// `previews` (audio) and the desktop's thumbnail cache of the exotic thumbnails.
std::vector<std::filesystem::path> preview_asset_roots(const std::filesystem::path& data_dir);

struct AppState;

// Points the state's asset scope at the preview folders and every indexed folder, so that
// the pages can read the indexed files they preview. Called at start once the database is
// open and after a folder is registered; any thread. Two folders registered at the same
// moment may leave the later one out until the next call (a failed preview, not a leak).
void refresh_asset_roots(const AppState& state);

}  // namespace vantorel
