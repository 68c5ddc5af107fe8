// Each kind of error through real paths of the program: the code is set where the failure is
// first seen and arrives with the text the caller saw before the codes existed.
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "commands/command_harness.h"
#include "core/child_process.h"
#include "core/file_io.h"
#include "core/shared_library.h"
#include "db/db_test_support.h"
#include "db/sql_connection.h"
#include "extract/text_extractor.h"
#include "llm/llm_handle.h"
#include "ml/vector_store.h"
#include "security/encryption_key.h"
#include "security/key_file_store.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using testing::must;
using testing::TempDir;
using testing::test_key;
using testing::write_file;

// One row of the table below. The failing call is kept as a function and runs only when the loop
// reaches its row, so building the table triggers nothing.
struct Case {
    const char* path;  // what the case goes through
    ErrorCode code;
    std::string message;  // the whole text, or a part of it when not `whole`
    std::function<Error()> fail;
    // Set to false for rows whose message goes on with text the test does not pin, such as the
    // loader's own reason after "cannot load libvantorel-absent.so.9: ".
    bool whole = true;
};

// Reduces results of different value types to a plain Error, so that one table can hold them all.
// An unexpected success becomes the text "no error", which matches no row's message, so the row
// fails instead of reading an error that does not exist.
template <typename T>
Error error_of(Result<T> r) {
    if (r.ok()) return Error("no error");
    return std::move(r).error();
}

// A saved vector file with one byte of its sealed contents flipped.
fs::path damaged_vector_file(const TempDir& dir) {
    // The width of 3 matches the single three-value entry, so the store itself is consistent and
    // the later load fails only because of the changed byte.
    ml::VectorStore store(3);
    store.entries.push_back({7, 70, {1.0f, 0.0f, -0.5f}});
    const fs::path path = dir / "damaged.bin";
    must(store.save(path, test_key(1)));
    std::string bytes = testing::read_file(path);
    // XOR with a nonzero mask always changes the byte. The middle of the file is past whatever
    // marks it as encrypted, so loading gets as far as decryption and fails there, unlike
    // plain.bin, which is turned down as not encrypted.
    bytes[bytes.size() / 2] ^= 0x40;
    write_file(path, bytes);
    return path;
}

// Sets up all files, databases and locks first, then runs the rows in order. Many rows capture
// these locals by reference, so they must stay alive until the loop ends.
TEST(ErrorCodes, EachKindThroughTheProgramsOwnPaths) {
    TempDir dir;
    CommandHarness h;
    write_file(dir / "a.txt", "text");
    write_file(dir / "plain.bin", "not a vector file at all");
    // 62 hex digits decode to 31 bytes, one short of the 32 expected; this is the 31 in the
    // message of the wrong-length row.
    write_file(dir / "short.key", std::string(62, 'a'));
    // Two databases, because plain.db is locked below. The read-only row uses other.db, so its
    // write is refused for being read-only and not for the lock.
    for (const char* name : {"plain.db", "other.db"}) {
        auto made = SqlConnection::open(dir / name, {});
        ASSERT_TRUE(made.ok()) << made.error().message();
        ASSERT_TRUE(made->execute("CREATE TABLE t (a)").ok());
    }
    // A connection that holds the write lock while the cases run.
    auto holder = SqlConnection::open(dir / "plain.db", {});
    ASSERT_TRUE(holder.ok());
    // The transaction is left open on purpose: closing the holder or ending it would release the
    // lock, and the busy row's insert would succeed.
    ASSERT_TRUE(holder->execute("BEGIN EXCLUSIVE").ok());
    {
        // The inner scope creates the database under key 2 and closes it again, before a row opens
        // the same file with key 3.
        auto encrypted = Database::open(dir / "keyed.db", test_key(2));
        ASSERT_TRUE(encrypted.ok()) << encrypted.error().message();
    }
    const fs::path damaged = damaged_vector_file(dir);
    const std::string unregistered = (dir / "elsewhere").string();
    // The folder exists on disk, so the only thing it lacks is its row in the database.
    fs::create_directories(unregistered);

    const std::vector<Case> cases = {
        {"an extraction stopped before it began", ErrorCode::cancelled, extract::kCancelledMessage,
         [&] {
             std::stop_source stop;
             // Stopped before the call, so the outcome does not depend on timing; a.txt exists and
             // gives no other reason to fail.
             stop.request_stop();
             extract::ExtractOptions options;
             options.stop = stop.get_token();
             return error_of(extract::extract_with_metadata(dir / "a.txt", options));
         }},
        {"a program past its timeout", ErrorCode::cancelled, "sleep timed out",
         [] {
             ChildOptions options;
             // 50 ms against a sleep of 5 seconds leaves a wide margin, even on a slow machine.
             options.timeout = std::chrono::milliseconds(50);
             return error_of(run_child({"sleep", "5"}, options));
         }},
        {"a profile that selects no model", ErrorCode::unavailable, "ai_disabled",
         [] {
             llm::LlmHandle lite("/tmp/models", false, "lite",
                                 [](const llm::LlmModelSpec&, const fs::path&, bool) {
                                     // A loader that fails with its own text: if the profile did
                                     // select a model, the row would show this message instead of
                                     // "ai_disabled".
                                     return Result<llm::LlmEngine>(Error("not loaded here"));
                                 });
             return error_of(lite.with_engine<int>([](llm::LlmEngine&) { return Result<int>(1); }));
         }},
        {"a program that is not installed", ErrorCode::unavailable,
         "cannot run vantorel-no-such-program-here: No such file or directory",
         [] { return error_of(run_child({"vantorel-no-such-program-here"})); }},
        {"a library that is not installed", ErrorCode::unavailable,
         "cannot load libvantorel-absent.so.9: ",
         [] { return error_of(SharedLibrary::open("libvantorel-absent.so.9")); }, false},
        {"a folder without a row", ErrorCode::not_found, "not a registered folder: " + unregistered,
         [&] {
             return error_of(h.call("index_directory", {{"path", unregistered}}));
         }},
        {"a file that is not there", ErrorCode::not_found,
         "cannot open " + (dir / "gone.txt").string() + ": No such file or directory",
         [&] { return error_of(read_file_bounded(dir / "gone.txt", 100)); }},
        {"a vector file in no known format", ErrorCode::corrupt,
         "vector file " + (dir / "plain.bin").string() + " is not encrypted",
         [&] { return error_of(ml::VectorStore::load(dir / "plain.bin", test_key(1))); }},
        {"a vector file damaged on disk", ErrorCode::corrupt,
         "decrypt vectors: AES-GCM decrypt failed (tag mismatch?)",
         [&] { return error_of(ml::VectorStore::load(damaged, test_key(1))); }, false},
        {"a stored key of the wrong length", ErrorCode::corrupt,
         "stored key has wrong length: 31 (expected 32) (the key file " +
             (dir / "short.key").string() + ")",
         [&] {
             KeyFileStore file(dir / "short.key");
             return error_of(get_or_create_encryption_key({nullptr, &file, dir / "none.db"}));
         }},
        {"a database opened with another key", ErrorCode::corrupt,
         "file is not a database (the key does not open " + (dir / "keyed.db").string() +
             ", or the file is not a Vantorel database)",
         [&] { return error_of(Database::open(dir / "keyed.db", test_key(3))); }, false},
        {"a database another connection holds", ErrorCode::busy, "database is locked",
         [&] {
             // With no busy timeout the insert fails at once instead of waiting for the holder,
             // which never lets go during the loop.
             auto other = SqlConnection::open(dir / "plain.db", {.busy_timeout_ms = 0});
             // A failed open is returned as it is, so the row reports that text rather than using
             // a missing connection.
             if (!other.ok()) return other.error();
             return error_of(other->execute("INSERT INTO t VALUES (1)"));
         }},
        {"a write through a read-only connection", ErrorCode::io,
         "attempt to write a readonly database",
         [&] {
             auto reader = SqlConnection::open(dir / "other.db", {.read_only = true});
             if (!reader.ok()) return reader.error();
             return error_of(reader->execute("CREATE TABLE u (a)"));
         }},
        {"a command argument that is absent", ErrorCode::invalid_argument,
         testing::missing_arg_text("index_directory", "path").substr(7),
         [&] { return error_of(h.call("index_directory")); }},
        {"a command argument of the wrong type", ErrorCode::invalid_argument,
         testing::invalid_arg_text("index_directory", "path",
                                   "invalid type: integer `5`, "
                                   "expected a string")
             .substr(7),
         [&] {
             // A number where a string is expected. Both argument rows cut the first seven
             // characters off the helper's text, the length of "error: ", since the Error is
             // compared without that prefix.
             return error_of(h.call("index_directory", {{"path", 5}}));
         }},
        {"a statement the engine cannot read", ErrorCode::internal, "near \"SELEC\": syntax error",
         [&] { return error_of(holder->execute("SELEC 1")); }},
    };
    for (const Case& c : cases) {
        const Error e = c.fail();
        // Compares names rather than enum values so that a mismatch prints readable codes. The
        // checks are EXPECTs, so one failing row does not keep the rest from running.
        EXPECT_EQ(error_code_name(e.code()), error_code_name(c.code))
            << c.path << ": " << e.message();
        if (c.whole)
            EXPECT_EQ(e.message(), c.message) << c.path;
        else
            EXPECT_NE(e.message().find(c.message), std::string::npos)
                << c.path << ": " << e.message();
    }
}

}  // namespace
}  // namespace vantorel
