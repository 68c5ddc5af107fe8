// Windows of rows of one sheet of a spreadsheet file, with the last parsed sheet kept in a
// one-entry cache (path, modification time in nanoseconds, sheet index), so scrolling copies
// at most a window's rows out of memory instead of parsing again. The reader is chosen by the
// extension: csv and tsv text, xlsx streamed, anything else by its content. One object is
// shared by every caller; any thread may read, parsing runs outside the cache's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "spreadsheet/sheet_types.h"

namespace vantorel::spreadsheet {

// The file's modification time in nanoseconds since the epoch; 0 when it cannot be read or
// lies before the epoch.
uint64_t mtime_ns(const std::filesystem::path& path);

// The grid of one sheet by the reader the extension picks.
Result<SheetGrid> read_sheet_grid(const std::filesystem::path& path, uint64_t sheet_index);

class SheetWindowReader {
  public:
    // Blocking: the window from the cache, or after parsing the file (which then replaces
    // the cached sheet). Errors are the readers'; a failure leaves the cache as it was.
    Result<SheetWindow> read_window_blocking(const std::string& path, uint64_t sheet_index,
                                             uint32_t row_start, uint32_t row_count);

    // For tests and diagnostics: files parsed so far, and non-empty cells the cache holds.
    uint64_t parses() const;
    size_t cached_cells() const;

  private:
    struct Cached {
        std::string path;
        uint64_t mtime_ns = 0;
        uint64_t sheet_index = 0;  // the effective index, which a request must name
        SheetGrid grid;
    };

    mutable std::mutex mutex_;
    std::optional<Cached> cached_;  // guarded by mutex_
    uint64_t parses_ = 0;           // guarded by mutex_
};

}  // namespace vantorel::spreadsheet
