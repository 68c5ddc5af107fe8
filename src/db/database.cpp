/*
 * Opens the encrypted index database and runs statements on it through the connection pool.
 * Opening first converts a plaintext file, then builds a pool whose hook keys each new connection,
 * proves the key with a read, and only then switches the journal mode and applies the schema. The
 * conversion fills an encrypted copy beside the original and renames it into place. Afterwards
 * each statement call borrows a connection for its own duration, and copies of the handle share
 * one pool.
 */
#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "core/secure_memory.h"
#include "core/unique_fd.h"
#include "db/schema.h"
#include "security/encryption_key.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDatabaseLogTarget = "app_lib::db";

// Wipes a string that held key material when it goes out of scope.
struct WipeOnExit {
    // Held by reference, so the guard must be declared after the string it wipes. Locals are
    // destroyed in reverse order, and the wipe then runs while the text still exists.
    std::string& text;
    ~WipeOnExit() { wipe_secret(text.data(), text.size()); }
};

// The raw-key literal: x'<64 hex digits>' (SQLCipher takes the 32 bytes as the cipher key,
// with no passphrase derivation).
std::string raw_key_literal(const DatabaseKey& key) {
    return "x'" + key.to_hex() + "'";
}

Status key_connection(SqlConnection& conn, const DatabaseKey& key) {
    // The key must be set before any statement reads the file. A wrong key is not noticed here but
    // at the first read, which is why Database::open() makes one.
    std::string statement = "PRAGMA key = \"" + raw_key_literal(key) + "\"";
    WipeOnExit wipe{statement};
    // The engine's message never echoes the statement, so the error carries no key.
    if (auto r = conn.execute(statement); !r)
        return std::move(r).error().context("cannot key the connection");
    // SQLite keeps this setting per connection and not in the file, so every new connection needs
    // it.
    VANTOREL_TRY(conn.execute("PRAGMA foreign_keys = ON"));
    return {};
}

Error errno_error(std::string_view what, const fs::path& path) {
    // Saved first, because building the message can overwrite errno.
    const int err = errno;
    return make_error(error_code_for_errno(err), "{} {}: {}", what, path.string(),
                      std::strerror(err));
}

Status fsync_path(const fs::path& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return errno_error("cannot open", path);
    if (::fsync(fd.get()) != 0) return errno_error("cannot flush", path);
    return {};
}

}  // namespace

// Runs on success and failure alike. Callers start the timer after borrowing the connection, so
// time spent waiting for the pool is not counted.
Database::SlowStatementTimer::~SlowStatementTimer() {
    auto took = std::chrono::steady_clock::now() - start_;
    if (took > std::chrono::seconds(1))
        VLOG_WARN(kDatabaseLogTarget,
                  "slow statement: execution time exceeded alert threshold ({} ms)",
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

ConnectionPool::Options Database::default_pool_options() {
    ConnectionPool::Options o;
    o.max_connections = 5;
    o.acquire_timeout = std::chrono::seconds(30);
    o.idle_timeout = std::chrono::seconds(600);
    o.max_lifetime = std::chrono::seconds(1800);
    o.test_before_acquire = true;
    o.open = {.read_only = false, .create = true, .busy_timeout_ms = 5000};
    return o;
}

bool is_plaintext_db(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // SQLite accepts an empty file as a valid database, so without this check it would pass for
    // plaintext and be converted. A missing file sets ec and fails at the open below.
    if (!ec && size == 0) return false;
    auto conn = SqlConnection::open(path, {.read_only = true, .create = false});
    if (!conn) return false;
    // Opening alone does not prove the file readable; this query has to read the schema, which
    // fails on an encrypted file.
    return conn->execute("SELECT count(*) FROM sqlite_master").ok();
}

Status migrate_plaintext_to_encrypted(const fs::path& path, const DatabaseKey& key) {
    // For example, index.db is copied to index.db.enc. Staying in the same folder keeps both names
    // on one filesystem, which rename() needs.
    fs::path tmp = path.has_filename() ? fs::path(path.string() + ".enc")
                                       : path.parent_path() / "vantorel_enc.db";
    std::error_code ec;
    fs::remove(tmp, ec);  // a copy left by an earlier failed attempt
    {
        // Creates the file empty and readable by its owner alone before SQLite fills it. O_EXCL
        // refuses a name that is already taken, and the block closes the descriptor before the
        // file is attached.
        UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return errno_error("cannot create", tmp);
    }
    bool done = false;
    // Declared only after the file was created here, so a failed creation removes nothing. It
    // reads `done` through a reference, so each early return below deletes the unfinished copy.
    struct RemoveUnlessDone {
        const fs::path& tmp;
        const bool& done;
        ~RemoveUnlessDone() {
            if (done) return;
            std::error_code ignored;
            fs::remove(tmp, ignored);
        }
    } cleanup{tmp, done};

    {
        // The enclosing block closes this connection before the copy is flushed and the original
        // replaced.
        VANTOREL_ASSIGN_OR_RETURN(SqlConnection conn,
                                  SqlConnection::open(path, {.read_only = false, .create = false}));
        // Folds a write-ahead log into the file first, so that no plaintext -wal is left to
        // be replayed onto the encrypted copy once it takes the file's place.
        VANTOREL_TRY(conn.execute("PRAGMA journal_mode = DELETE"));
        std::string key_text = raw_key_literal(key);
        WipeOnExit wipe{key_text};
        // Bound values: no quoting of the path, and the key never appears in SQL text.
        SqlParams attach = {tmp.string(), key_text};
        VANTOREL_TRY(conn.execute("ATTACH DATABASE ? AS encrypted KEY ?", attach));
        VANTOREL_TRY(conn.execute("SELECT sqlcipher_export('encrypted')"));
        VANTOREL_TRY(conn.execute("DETACH DATABASE encrypted"));
    }
    // The copy must reach the disk before the rename, or a crash could leave the database's name
    // on incomplete data.
    VANTOREL_TRY(fsync_path(tmp, O_RDONLY));
    fs::path wal = path.string() + "-wal";
    // A missing log sets ec and counts as gone; an empty one passes too and is removed below.
    if (auto n = fs::file_size(wal, ec); !ec && n > 0)
        return make_error("{} still has a write-ahead log; the conversion is not safe",
                          path.string());
    fs::remove(wal, ec);
    fs::remove(path.string() + "-shm", ec);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return errno_error("cannot replace", path);
    done = true;
    // A bare file name has an empty parent path, so the current directory is flushed instead.
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    (void)fsync_path(dir, O_RDONLY | O_DIRECTORY);  // best effort: the rename has happened
    return {};
}

Result<Database> Database::open(const fs::path& path, const DatabaseKey& key,
                                ConnectionPool::Options pool) {
    std::error_code ec;
    if (fs::exists(path, ec) && is_plaintext_db(path)) {
        VLOG_INFO(kDatabaseLogTarget,
                  "Detected plaintext SQLite DB; migrating to encrypted (sqlcipher)…");
        VANTOREL_TRY(migrate_plaintext_to_encrypted(path, key));
        VLOG_INFO(kDatabaseLogTarget, "Plaintext → encrypted migration complete.");
    }
    pool.open.read_only = false;
    pool.open.create = true;
    // The hook keeps its own copy of the key, because the pool goes on opening connections after
    // this call has returned.
    pool.after_connect = [key](SqlConnection& conn) { return key_connection(conn, key); };
    VANTOREL_ASSIGN_OR_RETURN(auto shared, ConnectionPool::create(path, std::move(pool)));
    Database db(std::move(shared));

    // The first read of the file: a wrong key, or a file that is no database, fails here,
    // before anything is written.
    if (auto r = db.execute("SELECT count(*) FROM sqlite_master"); !r) {
        Error error = std::move(r).error();
        // Errors of other kinds pass through unchanged, since the hint about the key would mislead
        // there.
        if (!error.is(ErrorCode::corrupt)) return error;
        return Error(ErrorCode::corrupt, error.message() + " (the key does not open " +
                                             path.string() +
                                             ", or the file is not a Vantorel database)");
    }
    VANTOREL_TRY(db.execute("PRAGMA foreign_keys = ON"));
    // This can write to the file, so it must follow the key check. The mode is stored in the file,
    // so setting it on one connection is enough.
    VANTOREL_TRY(db.execute("PRAGMA journal_mode = WAL"));
    VANTOREL_TRY(db.run_migrations());
    return db;
}

Result<Database> Database::open(const fs::path& path) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    VANTOREL_ASSIGN_OR_RETURN(DatabaseKey key, current_encryption_key(dir));
    return open(path, key);
}

Result<PooledConnection> Database::connection() const {
    return pool_->acquire();
}

// Two calls in a row may run on different connections, so a BEGIN or a temporary table does not
// carry over. Use transaction() or connection() for statements that belong together.
Result<int64_t> Database::execute(std::string_view sql, const SqlParams& params) const {
    VANTOREL_ASSIGN_OR_RETURN(PooledConnection conn, connection());
    SlowStatementTimer timer;
    return conn->execute(sql, params);
}

Status Database::run_migrations() const {
    // These run at every open, so each must also succeed on a schema that already has what it
    // creates; the first failure fails the open.
    for (std::string_view sql : schema_creation_statements()) VANTOREL_TRY(execute(sql));
    // Results are dropped here, so a failing statement stops neither the ones after it nor the
    // open.
    for (std::string_view sql : schema_additive_statements()) (void)execute(sql);
    return {};
}

Result<Database::EngineVersions> Database::engine_versions() const {
    EngineVersions v;
    VANTOREL_TRY(query("SELECT sqlite_version()", {}, [&](RowReader& r) {
        v.sqlite = r.text();
        return Status();
    }));
    VANTOREL_TRY(query("PRAGMA cipher_version", {}, [&](RowReader& r) {
        v.cipher = r.text();
        return Status();
    }));
    return v;
}

Result<std::vector<std::string>> Database::table_definitions() const {
    std::vector<std::string> out;
    // An unescaped underscore in LIKE matches any character, so a table named sqlitestuff would be
    // left out too. With the escape, only names that start with "sqlite_", SQLite's own tables,
    // are skipped.
    VANTOREL_TRY(
        query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' "
              "ESCAPE '!' ORDER BY rowid",
              {}, [&](RowReader& r) {
                  out.push_back(r.text());
                  return Status();
              }));
    return out;
}

std::shared_ptr<const ScheduleStore> schedule_store_of(const Database& db) {
    // Copies the handle, which shares the pool, so the store stays usable after `db` itself is
    // gone.
    return std::make_shared<const Database>(db);
}

std::shared_ptr<const ScheduleStore> schedule_store_of(const std::optional<Database>& db) {
    return db ? schedule_store_of(*db) : nullptr;
}

}  // namespace vantorel
