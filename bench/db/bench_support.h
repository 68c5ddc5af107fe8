// Shared set-up for the database benchmarks: a private temporary folder, a fixed key, and
// bulk loading of chunk and file rows through one prepared statement per transaction.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/database.h"

namespace vantorel::bench {

// Gives a benchmark what it needs to build a database from nothing: a folder, a key that is the
// same on every call, and rows whose contents depend only on their position. A benchmark creates
// the folder object first, opens a database inside it with the key, then passes a connection to
// the loader. Failures during set-up abort the process, so no measurement runs on partial data.
inline DatabaseKey bench_key() {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x5a ^ i);
    return DatabaseKey(b);
}

// Owns a uniquely named folder and deletes it with everything inside on destruction. Declare it
// before the database that lives in it, so the database is closed first.
class BenchDir {
  public:
    BenchDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "vantorel-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~BenchDir() {
        // The error_code overload keeps a failed deletion from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The fallback applies only when the variable is unset; a value of "0" really gives 0.
inline size_t env_count(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

inline std::string chunk_text(size_t i) {
    return "chunk " + std::to_string(i) +
           " of a document about quarterly budgets, travel plans and the usual meeting notes";
}

// Inserts `files` file rows and `chunks_per_file` chunks for each, in transactions of
// `batch` rows, on `conn`.
inline void load_rows(SqlConnection& conn, size_t files, size_t chunks_per_file,
                      const std::string& folder = "/bench") {
    auto check = [](bool ok) {
        if (!ok) std::abort();
    };
    // The loader opens its own transaction, so the connection must not already be inside one.
    check(conn.execute("BEGIN").ok());
    auto file_stmt = conn.prepare(
        "INSERT INTO files (path, filename, extension, size_bytes, indexed_at, chunk_count) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    auto chunk_stmt = conn.prepare(
        "INSERT INTO chunks (file_id, chunk_index, text, token_count, created_at) VALUES (?, ?, "
        "?, ?, ?)");
    check(file_stmt.ok() && chunk_stmt.ok());
    static const char* kExt[] = {"pdf", "docx", "txt", "md", "jpg", "xlsx"};
    // Runs on across files, so every chunk of one call has a different text; a further call starts
    // at 0 again.
    size_t n = 0;
    for (size_t f = 0; f < files; ++f) {
        // File 207 becomes /bench/d7/file207 with extension "md" (207 % 6 = 3) and size 2070.
        SqlParams fp = {folder + "/d" + std::to_string(f % 100) + "/file" + std::to_string(f),
                        "file" + std::to_string(f),
                        kExt[f % 6],
                        static_cast<int64_t>(f * 10),
                        "2025-01-01T00:00:00+00:00",
                        static_cast<int64_t>(chunks_per_file)};
        check(file_stmt->bind(fp).ok() && file_stmt->step().ok());
        file_stmt->reset();
        // Read before the chunk inserts below, which change the connection's last row id.
        int64_t file_id = conn.last_insert_rowid();
        for (size_t c = 0; c < chunks_per_file; ++c) {
            SqlParams cp = {file_id, static_cast<int64_t>(c), chunk_text(n++), 20, "t"};
            check(chunk_stmt->bind(cp).ok() && chunk_stmt->step().ok());
            chunk_stmt->reset();
        }
        // Counts files, not rows: it commits after file 999, 1999 and so on, so with 5 chunks each
        // a transaction holds 6,000 rows.
        if (f % 1000 == 999) check(conn.execute("COMMIT").ok() && conn.execute("BEGIN").ok());
    }
    // Commits the remainder, which is empty when the file count is a multiple of 1000.
    check(conn.execute("COMMIT").ok());
}

}  // namespace vantorel::bench
