// One SQLite/SQLCipher connection and its prepared statements: opening with the engine's
// flags, binding parameters in the order of the `?` marks, stepping rows and reading their
// columns by position with type checks. `SqlConnection` and `SqlStatement` are move-only and
// used by one thread at a time (the connection pool hands each connection to one borrower).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vantorel {

// A bound parameter: NULL, an integer, a real or a text. Flags are bound as 1 or 0 through
// `SqlValue::flag`.
class SqlValue {
  public:
    SqlValue() = default;
    SqlValue(std::nullptr_t) {}                           // NOLINT: implicit
    SqlValue(int v) : v_(static_cast<int64_t>(v)) {}      // NOLINT: implicit
    SqlValue(int64_t v) : v_(v) {}                        // NOLINT: implicit
    SqlValue(double v) : v_(v) {}                         // NOLINT: implicit
    SqlValue(std::string v) : v_(std::move(v)) {}         // NOLINT: implicit
    SqlValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT: implicit
    SqlValue(const char* v) : v_(std::string(v)) {}       // NOLINT: implicit
    template <typename T>
    SqlValue(const std::optional<T>& v) : SqlValue(v ? SqlValue(*v) : SqlValue()) {}  // NOLINT
    SqlValue(bool) = delete;                                                          // say flag(b)

    static SqlValue flag(bool b) { return SqlValue(b ? 1 : 0); }

    using Storage = std::variant<std::monostate, int64_t, double, std::string>;
    const Storage& storage() const { return v_; }

  private:
    Storage v_;
};

using SqlParams = std::vector<SqlValue>;

// Reads the columns of the current row in order. The first type error is kept and every
// later read returns a default, so a record is filled in one pass and checked once.
class RowReader {
  public:
    explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}

    int64_t i64();                     // NULL reads as 0
    std::string text();                // NULL reads as ""
    std::optional<int64_t> opt_i64();  // NULL reads as absent
    std::optional<std::string> opt_text();
    // The same texts without a copy: valid until the statement steps again.
    std::string_view text_view();  // NULL reads as ""
    std::optional<std::string_view> opt_text_view();
    bool flag() { return i64() != 0; }  // NULL reads as false
    bool is_null(int column) const;
    bool is_text(int column) const;
    int column_count() const;
    void skip() { ++next_; }

    const Status& status() const { return status_; }

  private:
    bool check(int type_wanted, const char* what);
    sqlite3_stmt* stmt_;
    int next_ = 0;
    Status status_;
};

class SqlStatement {
  public:
    SqlStatement() = default;
    explicit SqlStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~SqlStatement();
    SqlStatement(SqlStatement&& other) noexcept;
    SqlStatement& operator=(SqlStatement&& other) noexcept;
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    Status bind(std::span<const SqlValue> params);
    // True when a row is ready; false when the statement is done.
    Result<bool> step();
    RowReader row() { return RowReader(stmt_); }
    // Back to the start with the bindings cleared, for the next execution.
    void reset();

  private:
    Error engine_error() const;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqlConnection {
  public:
    struct OpenOptions {
        bool read_only = false;
        bool create = true;
        int busy_timeout_ms = 5000;
    };

    static Result<SqlConnection> open(const std::filesystem::path& path, OpenOptions options);

    SqlConnection() = default;
    ~SqlConnection();
    SqlConnection(SqlConnection&& other) noexcept;
    SqlConnection& operator=(SqlConnection&& other) noexcept;
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    bool valid() const { return db_ != nullptr; }

    Result<SqlStatement> prepare(std::string_view sql);
    // Runs one statement to its end, ignoring any rows; returns the changed-row count.
    Result<int64_t> execute(std::string_view sql, const SqlParams& params = {});
    // Calls `on_row(RowReader&)` (returning Status) for every row.
    template <typename F>
    Status query(std::string_view sql, const SqlParams& params, F&& on_row) {
        VANTOREL_ASSIGN_OR_RETURN(SqlStatement stmt, prepare(sql));
        VANTOREL_TRY(stmt.bind(params));
        for (;;) {
            VANTOREL_ASSIGN_OR_RETURN(bool has_row, stmt.step());
            if (!has_row) return {};
            RowReader reader = stmt.row();
            VANTOREL_TRY(on_row(reader));
            VANTOREL_TRY(reader.status());
        }
    }

    int64_t last_insert_rowid() const;
    // The most parameters one statement may bind on this connection.
    int max_parameters() const;
    sqlite3* raw() const { return db_; }

  private:
    explicit SqlConnection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// "3.51.3" and "4.14.0 community" as the linked engine reports them.
std::string sqlite_library_version();

}  // namespace vantorel
