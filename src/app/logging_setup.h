// Start-up of logging: the filter from VANTOREL_LOG (or the default), with the latency stamps
// added when asked (a process under --automation), the log folder inside
// the application-data folder with pruning of files older than 14 days, the global logger and
// the panic hook. Called once by `main` before anything else runs.
#pragma once

#include <filesystem>
#include <optional>

namespace vantorel {

// Returns the log folder, or nullopt when logging fell back to standard output.
std::optional<std::filesystem::path> setup_logging(bool latency_stamps = false);

}  // namespace vantorel
