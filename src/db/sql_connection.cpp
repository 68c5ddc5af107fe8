/*
 * Wraps the SQLite C interface so that handles are owned by move-only objects and failures come
 * back as Status or Result values. A connection prepares a statement, which is bound, stepped and
 * then read through a row reader that keeps its own column position. Bound texts and text views
 * are borrowed, not copied, so the parameters must live until stepping ends and a view must be
 * dropped before the next step. Engine codes are mapped to the program's error kinds in one place.
 */
#include "db/sql_connection.h"

#include <sqlite3.h>

#include <climits>

#include "core/crypto_library.h"

namespace vantorel {

namespace {

// The default branch stands for NULL, which check() accepts before it ever asks for a type's name.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_TEXT:
            return "text";
        case SQLITE_BLOB:
            return "a blob";
        default:
            return "NULL";
    }
}

// The kind of failure an engine result code reports; extended codes are folded to their
// primary code.
ErrorCode error_code_for_engine(int rc) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xff gives 10, SQLITE_IOERR. Without the mask extended codes would fall through to internal,
    // since connections are opened with extended codes on.
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ErrorCode::busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return ErrorCode::corrupt;
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return ErrorCode::io;
        case SQLITE_INTERRUPT:
            return ErrorCode::cancelled;
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_TOOBIG:
            return ErrorCode::invalid_argument;
        default:
            return ErrorCode::internal;
    }
}

// Reads the connection's latest error, so it must be called before another engine call on the same
// connection replaces the code and message.
Error engine_error_of(sqlite3* db) {
    return Error(error_code_for_engine(sqlite3_extended_errcode(db)), sqlite3_errmsg(db));
}

}  // namespace

// Tests the column at next_ without moving past it; the readers advance next_ themselves, on
// failure too. NULL passes for each wanted type, so the optional readers have to test for it
// again. Once an error is stored the engine is not asked any more, which keeps the first error as
// the reported one.
bool RowReader::check(int type_wanted, const char* what) {
    if (!status_.ok()) return false;
    int column = next_;
    if (column >= sqlite3_column_count(stmt_)) {
        status_ = make_error("reading column {} of a row of {} columns", column,
                             sqlite3_column_count(stmt_));
        return false;
    }
    // The stored type is compared before a value is fetched, because the engine would otherwise
    // silently convert, for example turning the text "abc" into 0.
    int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL || type == type_wanted) return true;
    const char* name = sqlite3_column_name(stmt_, column);
    status_ = make_error("column {} ({}) holds {} where {} was expected", column, name ? name : "?",
                         type_name(type), what);
    return false;
}

int64_t RowReader::i64() {
    int64_t v = 0;
    // A NULL passes the check and the engine itself reads it as 0.
    if (check(SQLITE_INTEGER, "an integer")) v = sqlite3_column_int64(stmt_, next_);
    ++next_;
    return v;
}

std::optional<int64_t> RowReader::opt_i64() {
    std::optional<int64_t> v;
    if (check(SQLITE_INTEGER, "an integer") && sqlite3_column_type(stmt_, next_) != SQLITE_NULL)
        v = sqlite3_column_int64(stmt_, next_);
    ++next_;
    return v;
}

std::string RowReader::text() {
    return std::string(text_view());
}

std::optional<std::string> RowReader::opt_text() {
    const std::optional<std::string_view> v = opt_text_view();
    return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

std::string_view RowReader::text_view() {
    return opt_text_view().value_or(std::string_view());
}

std::optional<std::string_view> RowReader::opt_text_view() {
    std::optional<std::string_view> v;
    if (check(SQLITE_TEXT, "text") && sqlite3_column_type(stmt_, next_) != SQLITE_NULL) {
        // The text is fetched before its length: the first call settles the UTF-8 form, and the
        // byte count then belongs to that form. Using the count also keeps any NUL characters
        // inside the text.
        const auto* p = sqlite3_column_text(stmt_, next_);
        int n = sqlite3_column_bytes(stmt_, next_);
        v.emplace(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    ++next_;
    return v;
}

// Looks at a column by absolute position and leaves the reading position alone, so it can be asked
// before the column is read.
bool RowReader::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool RowReader::is_text(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_TEXT;
}

int RowReader::column_count() const {
    return sqlite3_column_count(stmt_);
}

SqlStatement::~SqlStatement() {
    sqlite3_finalize(stmt_);
}

SqlStatement::SqlStatement(SqlStatement&& other) noexcept : stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

SqlStatement& SqlStatement::operator=(SqlStatement&& other) noexcept {
    if (this != &other) {
        // The statement held so far is finalized first, or it would leak; finalizing a null handle
        // does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Error SqlStatement::engine_error() const {
    return engine_error_of(sqlite3_db_handle(stmt_));
}

// Values are matched to the marks by position and the counts must agree exactly; an unbound mark
// would otherwise run as NULL. A statement that has been stepped must be reset before it is bound
// again, or the engine refuses.
Status SqlStatement::bind(std::span<const SqlValue> params) {
    int wanted = sqlite3_bind_parameter_count(stmt_);
    if (static_cast<size_t>(wanted) != params.size())
        return make_error(ErrorCode::invalid_argument, "statement takes {} parameters, {} given",
                          wanted, params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        // The engine numbers parameters from 1, so params[0] goes to index 1.
        int index = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    return sqlite3_bind_null(stmt_, index);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    return sqlite3_bind_int64(stmt_, index, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    return sqlite3_bind_double(stmt_, index, v);
                } else {
                    // SQLITE_STATIC makes the engine keep the pointer instead of copying the text.
                    // The SqlValue objects must therefore stay alive and unchanged until the
                    // statement is finished, reset() or bound anew.
                    return sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC,
                                               SQLITE_UTF8);
                }
            },
            params[i].storage());
        if (rc != SQLITE_OK) return engine_error();
    }
    return {};
}

Result<bool> SqlStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return engine_error();
}

void SqlStatement::reset() {
    // The result is dropped because it only repeats the failure that the last step() already
    // returned.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

Result<SqlConnection> SqlConnection::open(const std::filesystem::path& path, OpenOptions options) {
    // NOMUTEX leaves out the engine's lock on the connection, which is why a connection may serve
    // only one thread at a time.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (!options.read_only && options.create) flags |= SQLITE_OPEN_CREATE;
    // The engine seeds its cipher from libcrypto when it first starts; without the library it
    // would only report a generic failure.
    if (const auto& crypto = crypto_library(); !crypto)
        return crypto.error().context("cannot open " + path.string());
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    SqlConnection conn(db);  // closes on every path below
    if (rc != SQLITE_OK) {
        // The engine usually hands back a handle even when opening fails, and its message is the
        // fuller one; the handle is null only if it could not be allocated. The message is copied
        // before conn closes the handle.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        return make_error(error_code_for_engine(rc), "{}: {}", message, path.string());
    }
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
    return conn;
}

SqlConnection::~SqlConnection() {
    // Statements are owned by their SqlStatement objects, which never outlive a borrow.
    sqlite3_close_v2(db_);
}

SqlConnection::SqlConnection(SqlConnection&& other) noexcept : db_(other.db_) {
    other.db_ = nullptr;
}

SqlConnection& SqlConnection::operator=(SqlConnection&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Result<SqlStatement> SqlConnection::prepare(std::string_view sql) {
    // The engine takes the length as an int, and a negative length would mean reading up to a NUL.
    if (sql.size() > static_cast<size_t>(INT_MAX))
        return Error(ErrorCode::invalid_argument, "statement too long");
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return engine_error_of(db_);
    // Text made only of blanks or comments compiles without an error but yields no statement.
    if (stmt == nullptr) return Error(ErrorCode::invalid_argument, "empty statement");
    return SqlStatement(stmt);
}

Result<int64_t> SqlConnection::execute(std::string_view sql, const SqlParams& params) {
    VANTOREL_ASSIGN_OR_RETURN(SqlStatement stmt, prepare(sql));
    VANTOREL_TRY(stmt.bind(params));
    for (;;) {
        VANTOREL_ASSIGN_OR_RETURN(bool has_row, stmt.step());
        if (!has_row) break;
    }
    // The engine counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so the
    // number describes this call only if its statement was one of these.
    return static_cast<int64_t>(sqlite3_changes64(db_));
}

int64_t SqlConnection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

int SqlConnection::max_parameters() const {
    // A limit of -1 asks for the current value without changing it.
    return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

std::string sqlite_library_version() {
    return sqlite3_libversion();
}

}  // namespace vantorel
