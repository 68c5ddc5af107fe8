// The logs folder rule and the crash-log status: the stored acknowledgement's grammar, the
// status against modification times set like `touch -d` (equal, one second apart), the
// acknowledgement, and that neither creates the logs folder.
#include "diagnostics/log_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace vantorel::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

DatabaseKey test_key() {
    DatabaseKey::Bytes b{};
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
    return DatabaseKey(b);
}

void set_mtime(const fs::path& path, time_t secs) {
    const timespec times[2] = {{secs, 0}, {secs, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LogFolders, TheStoredAcknowledgementGrammar) {
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"+5", 5},
        {"5", 5},
        {"007", 7},
        {"", 0},
        {"+", 0},
        {"-1", 0},
        {"-0", 0},
        {"1a", 0},
        {" 5", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_seen_at(text), value) << text;
}

TEST(LogFolders, LogsDirIsTheDataFolderJoinedWithLogsAndIsNotCreated) {
    TempDir dir;
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto logs = logs_dir();
    if (saved != nullptr)
        ::setenv("XDG_DATA_HOME", before.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(logs.ok()) << logs.error().message();
    EXPECT_EQ(*logs, dir / "com.vantorel.app" / "logs");
    EXPECT_FALSE(fs::exists(*logs));
}

TEST(LogFolders, StatusFollowsTheCrashLogAndTheAcknowledgement) {
    TempDir dir;
    auto opened = Database::open(dir / "v.db", test_key());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Database& db = *opened;
    const fs::path logs = dir / "logs";

    // No crash log: seen, the database untouched; the status does not create the folder.
    EXPECT_EQ(panic_log_status(db, logs).to_json().dump(),
              R"({"exists":false,"mtime_secs":0,"seen":true})");
    EXPECT_FALSE(fs::exists(logs));
    ASSERT_TRUE(mark_panic_seen(db, logs).ok());
    EXPECT_EQ(*db.get_setting("panic_seen_at"), std::optional<std::string>("0"));
    EXPECT_FALSE(fs::exists(logs));

    fs::create_directories(logs);
    testing::write_file(logs / "panic.log", "[t] PANIC at a:1: x\n");
    set_mtime(logs / "panic.log", 1700000000);
    EXPECT_EQ(panic_log_status(db, logs).to_json().dump(),
              R"({"exists":true,"mtime_secs":1700000000,"seen":false})");
    ASSERT_TRUE(db.set_setting("panic_seen_at", "1700000000").ok());
    EXPECT_TRUE(panic_log_status(db, logs).seen);
    ASSERT_TRUE(db.set_setting("panic_seen_at", "1699999999").ok());
    EXPECT_FALSE(panic_log_status(db, logs).seen);
    ASSERT_TRUE(db.set_setting("panic_seen_at", "+1700000000").ok());
    EXPECT_TRUE(panic_log_status(db, logs).seen);
    ASSERT_TRUE(db.set_setting("panic_seen_at", "garbage").ok());
    EXPECT_FALSE(panic_log_status(db, logs).seen);

    // The acknowledgement stores the time found now; a second panic within that second stays
    // seen, one a second later does not.
    ASSERT_TRUE(mark_panic_seen(db, logs).ok());
    EXPECT_EQ(*db.get_setting("panic_seen_at"), std::optional<std::string>("1700000000"));
    EXPECT_TRUE(panic_log_status(db, logs).seen);
    set_mtime(logs / "panic.log", 1700000001);
    EXPECT_FALSE(panic_log_status(db, logs).seen);

    // Deleting the crash log reports none, whatever is stored.
    fs::remove(logs / "panic.log");
    EXPECT_EQ(panic_log_status(db, logs).to_json().dump(),
              R"({"exists":false,"mtime_secs":0,"seen":true})");
}

}  // namespace
}  // namespace vantorel::diagnostics
