/*
 * Checks what opening a database does to the file on disk and to its schema. Opening creates an
 * encrypted file, converts a plaintext one by way of a temporary copy ending in .enc, or refuses a
 * file it cannot read and leaves its bytes alone. It also creates the tables and runs the
 * migrations, so the later tests compare the stored SQL, the added columns and their defaults.
 * Many tests close the database by ending a block before they look at the raw file or open it
 * again.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>

#include "db/database.h"
#include "db_test_support.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::DbFixture;
using testing::must;
using testing::TempDir;
using testing::test_key;

std::string file_bytes(const fs::path& p) {
    return testing::read_file(p);
}

// A plaintext database made by the same engine without a key.
void make_plaintext_db(const fs::path& path, int rows) {
    // The ASSERT macros return from this helper alone: a failure is recorded, but the calling test
    // goes on.
    SqlConnection conn = must(SqlConnection::open(path, {}));
    ASSERT_TRUE(conn.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)").ok());
    for (int i = 0; i < rows; ++i)
        ASSERT_TRUE(conn.execute("INSERT INTO notes (body) VALUES (?)",
                                 SqlParams{"note " + std::to_string(i)})
                        .ok());
}

int64_t count_notes(Database& db) {
    // Starts at -1 so that a callback that did not run cannot be mistaken for an empty table,
    // which gives 0.
    int64_t n = -1;
    must(db.query("SELECT count(*) FROM notes", {}, [&](RowReader& r) {
        n = r.i64();
        return Status();
    }));
    return n;
}

TEST(DatabaseOpen, CreatesEncryptedFileAndReopensWithTheSameKey) {
    TempDir dir;
    const fs::path path = dir / "vantorel.db";
    // A text unlikely to occur by chance in encrypted bytes, so finding it in a raw file means the
    // row was written in the clear.
    const std::string marker = "PLAINTEXT-MARKER-7f3a";
    {
        Database db = must(Database::open(path, test_key()));
        // The settings table is already there, because opening a new file creates the schema.
        ASSERT_TRUE(db.execute("INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?)",
                               {"probe", marker, "2025-01-01T00:00:00+00:00"})
                        .ok());
        // While open, the write-ahead log holds the row; it must be encrypted too.
        ASSERT_TRUE(fs::exists(path.string() + "-wal"));
        EXPECT_EQ(file_bytes(path.string() + "-wal").find(marker), std::string::npos);
    }
    // The block has closed the database, so the main file can now be read as it rests on disk.
    const std::string bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), 16u);
    // An unencrypted SQLite file begins with these 15 characters and a zero byte.
    EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");
    EXPECT_EQ(bytes.find(marker), std::string::npos);
    // SQLite keeps each table's creation statement as text inside the file, so a readable one
    // would show that the schema is not encrypted.
    EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);
    EXPECT_FALSE(is_plaintext_db(path));

    // Reading the row back shows that the marker was missing above because it was encrypted, not
    // because it was lost.
    Database again = must(Database::open(path, test_key()));
    std::string value;
    must(again.query("SELECT value FROM settings WHERE key = 'probe'", {}, [&](RowReader& r) {
        value = r.text();
        return Status();
    }));
    EXPECT_EQ(value, marker);
}

// The log is flushed at checkpoints, not at every commit (0 off, 1 normal, 2 full).
TEST(DatabaseOpen, CommitsInTheLogAreNotFlushedOneByOne) {
    TempDir dir;
    Database db = must(Database::open(dir / "vantorel.db", test_key()));
    // SQLite does not store this setting in the file; the value read is that of the connection
    // that answers.
    EXPECT_EQ(must(db.query_int("PRAGMA synchronous")), 1);
}

TEST(DatabaseOpen, FilesArePrivateToTheUser) {
    TempDir dir;
    const fs::path path = dir / "vantorel.db";
    Database db = must(Database::open(path, test_key()));
    // A write makes sure that the -wal and -shm files exist before their permissions are read.
    ASSERT_TRUE(
        db.execute("INSERT INTO settings (key, value, updated_at) VALUES ('a', 'b', 'c')").ok());
    for (const fs::path& p :
         {path, fs::path(path.string() + "-wal"), fs::path(path.string() + "-shm")}) {
        auto perms = fs::status(p).permissions();
        // Masks out the owner's bits: mode 0600 leaves nothing and passes, while 0644 would leave
        // 0044 and fail.
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << p;
    }
}

TEST(DatabaseOpen, WrongKeyFailsClearlyAndLeavesTheFileAsItWas) {
    TempDir dir;
    const fs::path path = dir / "vantorel.db";
    { Database db = must(Database::open(path, test_key(1))); }
    // Bytes and modification time are taken after the first database is closed, so a later
    // difference can come only from the attempt with the wrong key.
    const std::string before = file_bytes(path);
    const auto mtime = fs::last_write_time(path);

    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one call, so the text checked below belongs to the
    // failed open.
    auto wrong = Database::open(path, test_key(2));
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(wrong.ok());
    // The message must carry both the engine's own error text and the explanation that the key is
    // at fault.
    EXPECT_NE(wrong.error().message().find("file is not a database"), std::string::npos);
    EXPECT_NE(wrong.error().message().find("the key does not open"), std::string::npos);
    EXPECT_EQ(stderr_text, "") << "the engine must not write to standard error";
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(fs::last_write_time(path), mtime);
    // No temporary copy may remain: a file that the key does not open must not be taken for a
    // plaintext one to convert.
    EXPECT_FALSE(fs::exists(path.string() + ".enc"));
    // The right key still opens it.
    EXPECT_TRUE(Database::open(path, test_key(1)).ok());
}

TEST(DatabaseOpen, EmptyFileBecomesANewEncryptedDatabase) {
    TempDir dir;
    const fs::path path = dir / "vantorel.db";
    testing::write_file(path, "");
    // A file of zero bytes has no SQLite header, so it does not count as plaintext and there is
    // nothing to convert.
    EXPECT_FALSE(is_plaintext_db(path));
    Database db = must(Database::open(path, test_key()));
    // The seven tables are files, chunks, folders, settings, search_history, saved_views and
    // chat_jobs.
    EXPECT_EQ(must(db.table_definitions()).size(), 7u);
    EXPECT_FALSE(is_plaintext_db(path));
}

TEST(DatabaseOpen, NotADatabaseIsRefusedAndKept) {
    TempDir dir;
    const fs::path path = dir / "vantorel.db";
    // Has neither a SQLite header nor content the key can decrypt. The open must fail without
    // replacing the file, which could hold something the user still needs.
    const std::string junk(5000, 'j');
    testing::write_file(path, junk);
    EXPECT_FALSE(Database::open(path, test_key()).ok());
    EXPECT_EQ(file_bytes(path), junk);
}

TEST(DatabaseOpen, PlaintextDatabaseIsConvertedWithItsRowsIncludingItsLog) {
    // An apostrophe in the folder name must not break the copy's path.
    TempDir dir;
    const fs::path folder = dir / "it's here";
    fs::create_directories(folder);
    const fs::path path = folder / "vantorel.db";
    {
        // A plaintext database caught mid-use: some rows live only in its -wal.
        const fs::path live = dir / "live.db";
        SqlConnection conn = must(SqlConnection::open(live, {}));
        ASSERT_TRUE(conn.execute("PRAGMA journal_mode = WAL").ok());
        // Turns off automatic checkpoints, so the table and its 50 rows created below stay in the
        // log and are not moved into the main file.
        ASSERT_TRUE(conn.execute("PRAGMA wal_autocheckpoint = 0").ok());
        ASSERT_TRUE(conn.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)").ok());
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(conn.execute("INSERT INTO notes (body) VALUES ('n')").ok());
        // The copy is taken while conn is still open, because closing the last connection would
        // move the log into the main file and delete it. The -shm file can be left out, since
        // SQLite rebuilds it from the log.
        fs::copy_file(live, path);
        fs::copy_file(live.string() + "-wal", path.string() + "-wal");
    }
    // A leftover copy that is not a database must neither stop the conversion nor be mistaken for
    // its result.
    testing::write_file(path.string() + ".enc", "left over by a failed attempt");
    ASSERT_TRUE(is_plaintext_db(path));

    Database db = must(Database::open(path, test_key()));
    // The copied main file lacks even the notes table, so this count can be right only if the
    // conversion read the log too.
    EXPECT_EQ(count_notes(db), 50);
    EXPECT_FALSE(fs::exists(path.string() + ".enc"));
    EXPECT_FALSE(is_plaintext_db(path));
    EXPECT_NE(file_bytes(path).substr(0, 15), "SQLite format 3");
    // The schema was added beside the converted rows.
    EXPECT_EQ(must(db.table_definitions()).size(), 8u);
}

TEST(DatabaseOpen, FailedConversionLosesNothing) {
    TempDir dir;
    const fs::path path = dir / "vantorel.db";
    make_plaintext_db(path, 20);
    const std::string before = file_bytes(path);
    // A non-empty folder where the temporary copy must go: it can neither be removed nor
    // created, so the conversion fails before it starts.
    fs::create_directories(path.string() + ".enc/blocker");
    auto failed = Database::open(path, test_key());
    ASSERT_FALSE(failed.ok());
    // The original must keep its bytes until a complete encrypted copy exists; here no copy could
    // be made, so nothing may have changed.
    EXPECT_EQ(file_bytes(path), before);
    ASSERT_TRUE(is_plaintext_db(path));

    // Removing the obstacle is all the repair needed: the next open finds the same plaintext file,
    // converts it and keeps all 20 rows.
    fs::remove_all(path.string() + ".enc");
    Database db = must(Database::open(path, test_key()));
    EXPECT_EQ(count_notes(db), 20);
}

TEST(DatabaseOpen, ReportsTheBuiltInEngineAndKeepsTheSystemLibrarySeparate) {
    TempDir dir;
    Database db = must(Database::open(dir / "vantorel.db", test_key()));
    auto v = must(db.engine_versions());
    EXPECT_EQ(v.sqlite, "3.51.3");
    // Searching backwards from position 0 tests for a prefix, so text after the version number is
    // allowed.
    EXPECT_EQ(v.cipher.rfind("4.14.0", 0), 0u) << v.cipher;
    // Asks the linked library directly, whereas v came through an open database; both must name
    // the same engine.
    EXPECT_EQ(sqlite_library_version(), "3.51.3");

    // The system library loaded beside ours answers with its own version: no symbol of one
    // resolves into the other.
    void* system = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (system == nullptr) GTEST_SKIP() << "no system libsqlite3";
    using VersionFn = const char* (*)();
    // Looking the function up through the handle reaches the system library's copy; a plain call
    // would use the one linked into the test.
    auto fn = reinterpret_cast<VersionFn>(::dlsym(system, "sqlite3_libversion"));
    ASSERT_NE(fn, nullptr);
    EXPECT_NE(std::string(fn()), "3.51.3");
    ::dlclose(system);
}

// Adds nothing to DbFixture, whose db, path and count the tests use; it gives them a suite name of
// their own.
struct SchemaTest : DbFixture {};

TEST_F(SchemaTest, EveryTableReadsAsItsCreationStatementWithTheAddedColumns) {
    // The comparison is literal, so spacing, column order and table order all count. SQLite
    // appends an added column to the end of the stored statement, so changing the order in which
    // columns are added changes these texts even though the tables hold the same columns.
    const std::vector<std::string> expected = {
        "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, "
        "filename TEXT NOT NULL, extension TEXT, size_bytes INTEGER, modified_at TEXT, indexed_at "
        "TEXT NOT NULL, content_hash TEXT, chunk_count INTEGER DEFAULT 0, metadata_json TEXT, "
        "summary_status TEXT DEFAULT 'none', index_config_version INTEGER DEFAULT 0, folder_id "
        "INTEGER)",
        "CREATE TABLE chunks (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT NULL "
        "REFERENCES files(id) ON DELETE CASCADE, chunk_index INTEGER NOT NULL, text TEXT NOT "
        "NULL, token_count INTEGER, created_at TEXT NOT NULL, source_location TEXT)",
        "CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, "
        "enabled INTEGER DEFAULT 1, priority INTEGER DEFAULT 0, last_scan TEXT, file_count "
        "INTEGER DEFAULT 0, created_at TEXT NOT NULL, transcribe_audio INTEGER DEFAULT 0, "
        "analyze_video INTEGER DEFAULT 0, max_media_minutes INTEGER DEFAULT 30, "
        "schedule_interval INTEGER DEFAULT 0, scope TEXT DEFAULT 'picked', active_hours_start "
        "INTEGER, active_hours_end INTEGER, indexing_in_progress INTEGER DEFAULT 0, "
        "watcher_enabled INTEGER DEFAULT 1, scheduled_at TEXT, fully_indexed_at TEXT)",
        "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT NOT NULL)",
        "CREATE TABLE search_history (id INTEGER PRIMARY KEY AUTOINCREMENT, query TEXT NOT NULL, "
        "search_mode TEXT NOT NULL, result_count INTEGER, search_time_ms INTEGER, created_at TEXT "
        "NOT NULL)",
        "CREATE TABLE saved_views (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
        "UNIQUE, filters_json TEXT NOT NULL, created_at TEXT NOT NULL)",
        "CREATE TABLE chat_jobs (job_id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, question "
        "TEXT NOT NULL, pinned_ids_json TEXT, status TEXT NOT NULL, answer TEXT, citations_json "
        "TEXT, error TEXT, created_at TEXT NOT NULL, started_at TEXT, finished_at TEXT)",
    };
    EXPECT_EQ(must(db.table_definitions()), expected);

    // SQLite stores no SQL for the indexes it makes itself for UNIQUE and PRIMARY KEY. The query
    // leaves those out and sorts the rest by name, so the list does not depend on the order of
    // creation.
    std::vector<std::string> indexes;
    must(
        db.query("SELECT name || ' ' || sql FROM sqlite_master WHERE type = 'index' AND sql IS "
                 "NOT NULL ORDER BY name",
                 {}, [&](RowReader& r) {
                     indexes.push_back(r.text());
                     return Status();
                 }));
    const std::vector<std::string> expected_indexes = {
        "idx_chat_jobs_conversation CREATE INDEX idx_chat_jobs_conversation ON "
        "chat_jobs(conversation_id, created_at)",
        "idx_chunks_file_id CREATE INDEX idx_chunks_file_id ON chunks(file_id)",
        "idx_chunks_file_id_chunk_index CREATE INDEX idx_chunks_file_id_chunk_index ON "
        "chunks(file_id, chunk_index)",
        "idx_files_content_hash CREATE INDEX idx_files_content_hash ON files(content_hash)",
        "idx_files_extension CREATE INDEX idx_files_extension ON files(extension)",
        "idx_files_folder_id CREATE INDEX idx_files_folder_id ON files(folder_id)",
        "idx_files_path CREATE INDEX idx_files_path ON files(path)",
        "idx_folders_path CREATE INDEX idx_folders_path ON folders(path)",
    };
    EXPECT_EQ(indexes, expected_indexes);
}

TEST_F(SchemaTest, MigrationsRunAgainChangeNothing) {
    // The row has a last_scan but is marked as being indexed. If a repeated migration treated it
    // as finished, fully_indexed_at would become 'then' and the check for NULL below would fail.
    ASSERT_TRUE(db.execute("INSERT INTO folders (path, created_at, last_scan, "
                           "indexing_in_progress) VALUES ('/a', 'c', 'then', 1)")
                    .ok());
    const auto before = must(db.table_definitions());
    // The migrations already ran when the database was opened, so these are the second and third
    // runs. Adding a column that exists is an error in SQLite, so each run must cope with columns
    // that are already there.
    must(db.run_migrations());
    must(db.run_migrations());
    EXPECT_EQ(must(db.table_definitions()), before);
    // Seven columns from id to created_at and the eleven that follow them make 18; a column added
    // twice or lost would change the count.
    EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('folders')"), 18);
    // The folder marked as being indexed keeps no fully_indexed_at.
    EXPECT_EQ(count("SELECT count(*) FROM folders WHERE fully_indexed_at IS NULL"), 1);
    // A reopen runs both lists once more.
    Database again = must(Database::open(path, test_key()));
    EXPECT_EQ(must(again.table_definitions()), before);
}

TEST(DatabaseMigrations, EarlierLayoutGainsTheColumnsWithTheirDefaults) {
    TempDir dir;
    const fs::path path = dir / "vantorel.db";
    {
        // An encrypted database of an early layout: base tables only, plus the in-progress
        // column that arrived before fully_indexed_at.
        Database current = must(Database::open(path, test_key()));
        // The statements share one connection. It is declared after current, so it goes back
        // before the block closes the database.
        PooledConnection conn = must(current.connection());
        // The chunks table is dropped first because its rows refer to files. The three folders
        // differ in last_scan and indexing_in_progress, the two columns that decide what
        // fully_indexed_at receives.
        for (const char* sql : {
                 "DROP TABLE chunks",
                 "DROP TABLE files",
                 "DROP TABLE folders",
                 "CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL "
                 "UNIQUE, filename TEXT NOT NULL, extension TEXT, size_bytes INTEGER, modified_at "
                 "TEXT, indexed_at TEXT NOT NULL, content_hash TEXT, chunk_count INTEGER DEFAULT "
                 "0, metadata_json TEXT)",
                 "CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL "
                 "UNIQUE, enabled INTEGER DEFAULT 1, priority INTEGER DEFAULT 0, last_scan TEXT, "
                 "file_count INTEGER DEFAULT 0, created_at TEXT NOT NULL, indexing_in_progress "
                 "INTEGER DEFAULT 0)",
                 "INSERT INTO files (path, filename, indexed_at) VALUES ('/d/x.txt', 'x.txt', 't')",
                 "INSERT INTO folders (path, created_at, last_scan, indexing_in_progress) VALUES "
                 "('/done', 'c', 'scan-1', NULL), ('/busy', 'c', 'scan-2', 1), ('/new', 'c', "
                 "NULL, 0)",
                 "INSERT INTO settings (key, value, updated_at) VALUES ('auto_reindex', 'true', "
                 "'t'), ('theme', 'dark', 't')",
             })
            ASSERT_TRUE(conn->execute(sql).ok()) << sql;
    }
    // This second open does the work under test: it finds the old tables and adds what they lack.
    Database db = must(Database::open(path, test_key()));
    std::vector<std::string> rows;
    must(
        db.query("SELECT path, transcribe_audio, analyze_video, max_media_minutes, "
                 "schedule_interval, scope, active_hours_start IS NULL, watcher_enabled, "
                 "scheduled_at IS NULL, COALESCE(fully_indexed_at, '-') FROM folders ORDER BY id",
                 {}, [&](RowReader& r) {
                     // Each read takes the next column of the row, so the calls must follow the
                     // order of the SELECT list. The loop reads the four integers from
                     // transcribe_audio to schedule_interval.
                     std::string line = r.text();
                     for (int i = 0; i < 4; ++i) line += " " + std::to_string(r.i64());
                     line += " " + r.text();
                     line += " " + std::to_string(r.i64());
                     line += " " + std::to_string(r.i64());
                     line += " " + std::to_string(r.i64());
                     line += " " + r.text();
                     rows.push_back(line);
                     return Status();
                 }));
    // The row /done, whose indexing_in_progress is NULL, counts as finished and gets its
    // last_scan, scan-1. The row /busy was still being indexed, so scan-2 is not copied, and /new
    // has no scan to copy. In the three numbers after 'picked', the outer ones say that
    // active_hours_start and scheduled_at are NULL, and the middle one is watcher_enabled.
    EXPECT_EQ(rows, (std::vector<std::string>{"/done 0 0 30 0 picked 1 1 1 scan-1",
                                              "/busy 0 0 30 0 picked 1 1 1 -",
                                              "/new 0 0 30 0 picked 1 1 1 -"}));
    std::string file_defaults;
    must(db.query("SELECT summary_status, index_config_version, folder_id IS NULL FROM files", {},
                  [&](RowReader& r) {
                      file_defaults = r.text();
                      file_defaults += " " + std::to_string(r.i64());
                      file_defaults += " " + std::to_string(r.i64());
                      return Status();
                  }));
    // The old row takes the declared defaults 'none' and 0; folder_id has no default and stays
    // NULL, which the query reports as 1.
    EXPECT_EQ(file_defaults, "none 0 1");
    std::vector<std::string> keys;
    must(db.query("SELECT key FROM settings ORDER BY key", {}, [&](RowReader& r) {
        keys.push_back(r.text());
        return Status();
    }));
    // Opening removes the auto_reindex setting and must leave other settings, such as theme, in
    // place.
    EXPECT_EQ(keys, std::vector<std::string>{"theme"});
}

// SQLite enforces foreign keys per connection, not per file. A connection opened without that
// setting would delete the file and leave its three chunks behind, so the delete has to be tried
// on a new connection and not just on the first.
TEST_F(SchemaTest, DeletingAFileDeletesItsChunksOnWhicheverConnection) {
    ASSERT_TRUE(db.execute("INSERT INTO files (id, path, filename, indexed_at) VALUES (1, '/f', "
                           "'f', 't')")
                    .ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(db.execute("INSERT INTO chunks (file_id, chunk_index, text, created_at) "
                               "VALUES (1, ?, 'x', 't')",
                               {i})
                        .ok());
    // Hold four connections so the delete runs on a fifth, freshly opened one.
    std::vector<PooledConnection> held;
    for (int i = 0; i < 4; ++i) held.push_back(must(db.connection()));
    // The four loans in held are still out, so the pool cannot hand out one of those connections
    // here.
    PooledConnection fresh = must(db.connection());
    ASSERT_TRUE(fresh->execute("DELETE FROM files WHERE id = 1").ok());
    // The loans go back before the count, which then does not depend on a sixth connection.
    held.clear();
    EXPECT_EQ(count("SELECT count(*) FROM chunks"), 0);
}

}  // namespace
}  // namespace vantorel
