// Helpers shared by the database tests: a fixed key, a fresh database in a temporary folder,
// and raw file reads. Each test owns its fixture; nothing is shared between tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/database.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

inline DatabaseKey test_key(uint8_t seed = 0x11) {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return DatabaseKey(b);
}

// Unwraps a Result in a test, failing it with the error text.
template <typename T>
T must(Result<T> r) {
    if (!r.ok()) {
        ADD_FAILURE() << r.error().message();
        std::abort();
    }
    return std::move(r).value();
}
inline void must(Status s) {
    ASSERT_TRUE(s.ok()) << s.error().message();
}

struct DbFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path path = dir / "vantorel.db";
    Database db = must(Database::open(path, test_key()));

    int64_t count(const std::string& sql, const SqlParams& params = {}) {
        int64_t n = -1;
        must(db.query(sql, params, [&](RowReader& r) {
            n = r.i64();
            return Status();
        }));
        return n;
    }
};

}  // namespace vantorel::testing
