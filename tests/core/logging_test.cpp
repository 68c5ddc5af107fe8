/*
 * Checks logging from the filter to the disk: directives decide which lines pass, escaping keeps
 * an entry on one line, a bounded queue leads to one file per UTC day, and old files are pruned.
 * Tests that read a log file flush first, because log() may return before the line is written.
 * File times and a fake clock are set by hand where the date matters.
 */
#include "core/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using testing::TempDir;

// sys_days counts in UTC, so the result does not depend on the machine's time zone.
TimePoint log_time_at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// A file that cannot be opened gives an empty list, since getline fails at once on such a stream.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(LogFilter, DefaultKeepsOwnInfoAndOthersWarn) {
    LogFilter f = LogFilter::default_filter();
    EXPECT_TRUE(f.enabled("app_lib", LogLevel::Info));
    EXPECT_TRUE(f.enabled("app_lib::db", LogLevel::Info));
    EXPECT_FALSE(f.enabled("app_lib::db", LogLevel::Debug));
    EXPECT_FALSE(f.enabled("app_library", LogLevel::Info));  // not under app_lib
    EXPECT_FALSE(f.enabled("webkit", LogLevel::Info));
    EXPECT_TRUE(f.enabled("webkit", LogLevel::Warn));
}

TEST(LogFilter, ParsesDirectivesAndRefusesInvalidOnes) {
    // The target app_lib::db::pool falls under both app_lib=warn and app_lib::db=trace and gets
    // the level of the latter. Spaces around a directive are ignored.
    auto f = LogFilter::parse("debug, app_lib=warn ,app_lib::db=trace");
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_TRUE(f->enabled("other", LogLevel::Debug));
    EXPECT_FALSE(f->enabled("app_lib::search", LogLevel::Info));
    EXPECT_TRUE(f->enabled("app_lib::db::pool", LogLevel::Trace));
    for (const char* bad : {"", "loud", "app_lib=", "=info", "a b=info", "app_lib=verbose"}) {
        EXPECT_FALSE(LogFilter::parse(bad).ok()) << bad;
    }
}

TEST(Logger, LineFormatAndEscaping) {
    std::string line =
        Logger::format_line(log_time_at(2025, 3, 1, 10, 11, 12) + microseconds(345678),
                            LogLevel::Warn, "app_lib::db", "a\nb\x01\\");
    // The level is padded to five characters, hence two spaces before WARN and one before ERROR.
    // The backslash is doubled so that an escape cannot be confused with the same characters typed
    // in the text.
    EXPECT_EQ(line, "2025-03-01T10:11:12.345678Z  WARN app_lib::db: a\\nb\\x01\\\\");
    EXPECT_EQ(log_escape("plain text ü"), "plain text ü");
}

// The marks are the bytes C2 AB and C2 BB, while U+00A0 is C2 A0, so the second byte has to be
// looked at before anything is replaced.
TEST(Logger, UserTextKeepsTheQuotationMarksForTheLine) {
    struct Case {
        const char* text;
        const char* logged;
    };
    for (const Case& c :
         {Case{"plain «» text", "plain \\u00ab\\u00bb text"}, Case{"a»b\nc", "a\\u00bbb\\nc"},
          // A typed escape stays distinct from the mark's.
          Case{"\\u00bb", "\\\\u00bb"},
          // Other characters of the same lead byte are kept.
          Case{"\u00a0\u00e9\u00ac", "\u00a0\u00e9\u00ac"}}) {
        EXPECT_EQ(log_user_text(c.text), c.logged) << c.text;
    }
}

TEST(Logger, WritesDailyFileAndRollsOverAtUtcMidnight) {
    TempDir dir;
    auto clock = std::make_shared<FakeClock>(log_time_at(2025, 3, 1, 23, 59, 59));
    Logger::Options o;
    o.folder = dir.path();
    o.clock = clock;
    Logger logger(o);
    logger.log(LogLevel::Info, "app_lib", "[Vantorel] before midnight");
    logger.log(LogLevel::Info, "other", "filtered out");
    // Two seconds after 23:59:59 is 00:00:01 of the next day. Nothing is flushed before the clock
    // moves, so the first entry must keep the time at which it was logged.
    clock->advance(seconds(2));
    logger.log(LogLevel::Error, "app_lib::db", "after\nmidnight");
    logger.flush();

    EXPECT_EQ(log_file_name(log_time_at(2025, 3, 1, 0, 0, 0)), "vantorel.log.2025-03-01");
    auto first = lines_of(dir / "vantorel.log.2025-03-01");
    auto second = lines_of(dir / "vantorel.log.2025-03-02");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "2025-03-01T23:59:59.000000Z  INFO app_lib: [Vantorel] before midnight");
    ASSERT_EQ(second.size(), 1u);  // the line break did not start a second line
    EXPECT_EQ(second[0], "2025-03-02T00:00:01.000000Z ERROR app_lib::db: after\\nmidnight");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "vantorel.log.2025-03-02").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Logger, DropsLinesWhenTheQueueIsFullInsteadOfBlocking) {
    TempDir dir;
    Logger::Options o;
    o.folder = dir.path();
    o.queue_capacity = 4;
    Logger logger(o);
    for (int i = 0; i < 10000; ++i) logger.log(LogLevel::Info, "app_lib", "line");
    logger.flush();
    auto lines = lines_of(dir / log_file_name(system_clock()->now()));
    // How many lines are dropped depends on the speed of the writer, so the test checks only that
    // written and dropped lines add up.
    EXPECT_EQ(lines.size() + logger.dropped(), 10000u);
}

void set_mtime(const fs::path& p, TimePoint t) {
    // Splits the count, taken as nanoseconds, into seconds and a remainder. This holds for times
    // from 1970 on, as a negative count would give a negative remainder.
    auto ns = t.time_since_epoch().count();
    timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void touch_at(const fs::path& p, TimePoint t) {
    testing::write_file(p, "x");
    // The time is set last because writing the file would renew it.
    set_mtime(p, t);
}

TEST(PruneLogFolder, RemovesOnlyRegularFilesOlderThanFourteenDays) {
    TempDir dir;
    // The limit falls on 6 March at 12:00. Age comes from the modification time, as panic.log has
    // no date in its name and is still removed.
    TimePoint now = log_time_at(2025, 3, 20, 12, 0, 0);
    touch_at(dir / "vantorel.log.2025-03-05", now - days(15));
    touch_at(dir / "vantorel.log.2025-03-07", now - days(13));
    touch_at(dir / "panic.log", now - days(20));
    fs::create_directory(dir / "old-folder");
    set_mtime(dir / "old-folder", now - days(30));
    fs::create_symlink(dir / "vantorel.log.2025-03-07", dir / "link");

    EXPECT_EQ(prune_log_folder(dir.path(), now), 2u);
    EXPECT_FALSE(fs::exists(dir / "vantorel.log.2025-03-05"));
    EXPECT_FALSE(fs::exists(dir / "panic.log"));
    EXPECT_TRUE(fs::exists(dir / "vantorel.log.2025-03-07"));
    EXPECT_TRUE(fs::exists(dir / "old-folder"));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(prune_log_folder(dir / "missing", now), 0u);
}

}  // namespace
}  // namespace vantorel
