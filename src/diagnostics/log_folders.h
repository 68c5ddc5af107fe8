// Where the logs live and whether the crash log holds a crash the user has not acknowledged:
// the logs folder inside the application-data folder, the crash log's modification time, and
// the status and acknowledgement kept in the setting "panic_seen_at". Nothing here writes a
// log file or creates the logs folder. Free functions; any thread (the database calls block).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "db/database.h"

namespace vantorel::diagnostics {

inline constexpr std::string_view kPanicSeenSetting = "panic_seen_at";
inline constexpr std::string_view kPanicLogName = "panic.log";

// The application-data folder joined with "logs"; "app data dir unavailable" when the
// application-data folder cannot be found. Creates nothing below the application-data folder.
Result<std::filesystem::path> logs_dir();

// The modification time of <logs>/panic.log in whole seconds since the epoch; none when the
// file is missing, its status cannot be read or the time lies before the epoch.
std::optional<uint64_t> panic_log_mtime(const std::filesystem::path& logs);

// An optional "+" and decimal digits only, within 64 bits; none for any other text (empty, a
// sign alone, "-1", "1a", an overflow). The stored times and the GPU tool's figures read so.
std::optional<uint64_t> parse_plus_decimal(std::string_view text);

// The stored acknowledgement: an optional "+" and decimal digits only, within 64 bits; any
// other text (empty, a sign alone, "-1", "1a", an overflow) reads as 0.
uint64_t parse_seen_at(std::string_view text);

struct PanicLogStatus {
    bool exists = false;
    uint64_t mtime_secs = 0;
    bool seen = true;

    Json to_json() const;  // {"exists", "mtime_secs", "seen"}
};

// The status of the crash log in `logs`; the database is read only when the log exists, and
// an unreadable setting counts as never acknowledged.
PanicLogStatus panic_log_status(const Database& db, const std::filesystem::path& logs);

// Stores the crash log's current modification time (0 without one) as the acknowledgement.
Status mark_panic_seen(const Database& db, const std::filesystem::path& logs);

}  // namespace vantorel::diagnostics
