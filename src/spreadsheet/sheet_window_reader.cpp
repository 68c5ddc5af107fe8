/*
 * Serves row windows from the last parsed sheet and parses only when path, modification time or
 * sheet index differ. The lock covers the cache check and the replacement but not the parse, so
 * two callers that miss together both parse and the later one to finish leaves its sheet in the
 * cache.
 */
#include "spreadsheet/sheet_window_reader.h"

#include <sys/stat.h>

#include <algorithm>

#include "spreadsheet/text_sheet.h"
#include "spreadsheet/workbook_sheet.h"

namespace vantorel::spreadsheet {

uint64_t mtime_ns(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
           static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

Result<SheetGrid> read_sheet_grid(const std::filesystem::path& path, uint64_t sheet_index) {
    std::string ext = path.extension().string();
    // The extension comes with its dot: ".CSV" becomes "CSV" here and "csv" below, where only
    // ASCII letters are lowered.
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    if (ext == "csv") return read_text_sheet(path, ',');
    if (ext == "tsv") return read_text_sheet(path, '\t');
    if (ext == "xlsx") return parse_xlsx_sheet_streaming(path, sheet_index);
    return parse_sheet(path, sheet_index);
}

Result<SheetWindow> SheetWindowReader::read_window_blocking(const std::string& path,
                                                            uint64_t sheet_index,
                                                            uint32_t row_start,
                                                            uint32_t row_count) {
    // Read before parsing: a file changed while it is parsed then no longer matches the
    // cached time, and the next request parses it again.
    const uint64_t mtime = mtime_ns(path);
    {
        // A hit is sliced under the lock, since another thread could replace the grid meanwhile.
        std::lock_guard lock(mutex_);
        if (cached_ && cached_->path == path && cached_->mtime_ns == mtime &&
            cached_->sheet_index == sheet_index) {
            return slice_window(cached_->grid, row_start, row_count);
        }
        // Counted before the parse, so a failed one counts too.
        ++parses_;
    }
    VANTOREL_ASSIGN_OR_RETURN(SheetGrid grid, read_sheet_grid(path, sheet_index));
    // Cut before the grid is moved into the cache.
    SheetWindow window = slice_window(grid, row_start, row_count);
    std::lock_guard lock(mutex_);
    // Keyed by the sheet actually read: a csv requested as sheet 3 is cached as sheet 0, and only
    // a request for 0 finds it.
    cached_ = Cached{path, mtime, grid.sheet_index, std::move(grid)};
    return window;
}

uint64_t SheetWindowReader::parses() const {
    std::lock_guard lock(mutex_);
    return parses_;
}

size_t SheetWindowReader::cached_cells() const {
    std::lock_guard lock(mutex_);
    return cached_ ? cached_->grid.cells.size() : 0;
}

}  // namespace vantorel::spreadsheet
