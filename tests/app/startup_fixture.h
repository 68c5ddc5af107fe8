// What the start-up tests share: a data folder with its database under a fixed key, rows
// written the way an earlier process left them, and a setting whose read fails while the
// others work (the settings table turned into a view that raises an error on that key).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/database.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

inline DatabaseKey startup_test_key() {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x5a + i * 3);
    return DatabaseKey(b);
}

inline void ok_or_fail(const Status& st) {
    ASSERT_TRUE(st.ok()) << st.error().message();
}

// A folder row with the given flags.
inline void add_folder(const Database& db, const std::string& path, bool in_progress,
                       bool enabled = true, bool fully_indexed = false,
                       const std::string& scope = "picked") {
    ok_or_fail(db.insert_folder(path));
    ok_or_fail(db.run(
        "UPDATE folders SET indexing_in_progress = ?, enabled = ?, scope = ?, "
        "fully_indexed_at = ? WHERE path = ?",
        {int64_t{in_progress}, int64_t{enabled}, scope,
         fully_indexed ? SqlValue(std::string("2026-01-02T03:04:05+00:00")) : SqlValue(nullptr),
         path}));
}

// After this, reading `key` fails (its row is made first when missing); every other setting
// still reads. Writes of settings fail from here on.
inline void make_setting_unreadable(const Database& db, const std::string& key) {
    ok_or_fail(
        db.run("INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES (?, 'x', "
               "'2026-01-01T00:00:00+00:00')",
               {key}));
    ok_or_fail(db.run("ALTER TABLE settings RENAME TO settings_rows"));
    ok_or_fail(db.run("CREATE VIEW settings AS SELECT key, CASE WHEN key = '" + key +
                      "' THEN abs(-9223372036854775808) ELSE value END AS value, updated_at FROM "
                      "settings_rows"));
}

}  // namespace vantorel::testing
