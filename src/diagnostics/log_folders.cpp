/*
 * Locates the log folder and decides whether the crash log is newer than the user's last
 * acknowledgement. `mark_panic_seen` stores the log's modification time as decimal text, and
 * `panic_log_status` parses it back and compares it with the file's current time.
 */
#include "diagnostics/log_folders.h"

#include <sys/stat.h>

#include <charconv>
#include <string>

#include "core/file_io.h"

namespace vantorel::diagnostics {

namespace fs = std::filesystem;

Result<fs::path> logs_dir() {
    auto base = app_data_base_dir();
    if (!base.ok()) return Error(ErrorCode::unavailable, "app data dir unavailable");
    return *base / "logs";
}

std::optional<uint64_t> panic_log_mtime(const fs::path& logs) {
    struct stat st {};
    // stat follows a link, as reading the crash log would.
    if (::stat((logs / kPanicLogName).c_str(), &st) != 0) return std::nullopt;
    // Cast to unsigned, a negative time would become a huge value that no acknowledgement could
    // reach.
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec);
}

std::optional<uint64_t> parse_plus_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Checked before `from_chars`, so "++5" fails on its second sign; 18446744073709551616 passes
    // here but overflows below and gives none.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

uint64_t parse_seen_at(std::string_view text) {
    return parse_plus_decimal(text).value_or(0);
}

Json PanicLogStatus::to_json() const {
    Json j = Json::object();
    j["exists"] = exists;
    j["mtime_secs"] = mtime_secs;
    j["seen"] = seen;
    return j;
}

PanicLogStatus panic_log_status(const Database& db, const fs::path& logs) {
    const std::optional<uint64_t> mtime = panic_log_mtime(logs);
    if (!mtime) return PanicLogStatus{};
    uint64_t stored = 0;
    if (auto row = db.get_setting(kPanicSeenSetting); row.ok() && row->has_value())
        stored = parse_seen_at(**row);
    // Acknowledged at 100 and unchanged, the log is seen; a crash that moves its time to 160 makes
    // 100 >= 160 false and it is unseen again.
    return PanicLogStatus{true, *mtime, stored >= *mtime};
}

Status mark_panic_seen(const Database& db, const fs::path& logs) {
    const uint64_t mtime = panic_log_mtime(logs).value_or(0);
    return db.set_setting(kPanicSeenSetting, std::to_string(mtime));
}

}  // namespace vantorel::diagnostics
