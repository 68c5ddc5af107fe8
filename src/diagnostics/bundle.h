// The log bundle that bug reports attach: the newest three daily logs and the crash log, one
// header line per file, every line optionally redacted, compressed as one gzip member, with a
// sample of the first lines for the preview. Everything is read afresh on each call; the
// build blocks on the file system and on compression, so callers run it on the blocking
// pool. Free functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "diagnostics/redaction.h"

namespace vantorel::diagnostics {

inline constexpr size_t kDailyLogsInBundle = 3;
inline constexpr size_t kSampleLines = 40;
// Of a larger log file only its last 64 MiB are read, from the first line that starts there.
inline constexpr uint64_t kMaxLogBytesRead = uint64_t{64} << 20;

struct Bundle {
    std::string gzip;                // one gzip member of the bundle text
    std::vector<std::string> files;  // the file names in bundle order
    std::string sample;              // the first 40 content lines, joined by line feeds
    uint64_t raw_bytes = 0;          // the bundle text's length

    // The preview of it: {"files", "raw_bytes", "gzip_bytes", "sample"}.
    Json preview_json() const;
};

// The newest three daily logs (names starting "vantorel.log", newest name first), then
// panic.log when it exists. A folder that cannot be listed gives no daily logs.
std::vector<std::filesystem::path> bundle_files(const std::filesystem::path& logs);

// A log file's text: at most its last kMaxLogBytesRead bytes (then from the first line that
// starts inside them), every invalid UTF-8 sequence as U+FFFD; "read PATH" when it cannot be
// opened or read.
Result<std::string> read_log_text(const std::filesystem::path& path);

// The bundle of `logs`, each line redacted with `names` when `redact` is set. A file that
// cannot be read fails the build with "read " and its path; bytes that are not UTF-8 are read
// as U+FFFD.
Result<Bundle> build_bundle(const std::filesystem::path& logs, bool redact,
                            const RedactionNames& names = RedactionNames::of_process());

// The lines of a log text: split at each line feed, one carriage return before it removed; a
// last line without a line feed is a line, the empty rest after a final one is not.
std::vector<std::string_view> log_lines(std::string_view text);

// `text` as one gzip member at level 6 with no name, no comment and modification time 0.
Result<std::string> gzip_compress(std::string_view text);

}  // namespace vantorel::diagnostics
