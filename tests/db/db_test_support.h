// Helpers shared by the database tests: a fixed key, a fresh database in a temporary folder,
// and raw file reads. Each test owns its fixture; nothing is shared between tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/database.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

inline DatabaseKey test_key(uint8_t seed = 0x11) {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return DatabaseKey(b);
}

// What `must` throws: the test framework reports it as this test's failure, with the error
// text, and goes on with the next test.
struct MustFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Unwraps a Result in a test; an error ends the test (only it) as failed, with its text. On a
// helper thread an error ends the process, as any exception that leaves a thread does.
template <typename T>
T must(Result<T> r) {
    if (!r.ok()) throw MustFailed(r.error().message());
    return std::move(r).value();
}
inline void must(Status s) {
    if (!s.ok()) throw MustFailed(s.error().message());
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
