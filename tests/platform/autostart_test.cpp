// The start-at-login entry: Exec quoting by the Desktop Entry rules, and writing and removing
// the entry file.
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AutostartTest, ExecArgumentsAreQuotedAndEscapedAsTheDesktopEntryRulesSay) {
    struct Case {
        std::string arg;
        std::string written;
    };
    const Case cases[] = {
        {"/usr/bin/vantorel", "/usr/bin/vantorel"},
        {"/opt/My Apps/vantorel", "\"/opt/My Apps/vantorel\""},
        // An ampersand is reserved: quoted, with nothing else changed (no XML escaping).
        {"/opt/Tom & Jerry/vantorel", "\"/opt/Tom & Jerry/vantorel\""},
        // Inside quotes `$` gets a backslash, which the string escapes then double.
        {"/home/a$b/vantorel", "\"/home/a\\\\$b/vantorel\""},
        {"/home/a\\b/vantorel", "\"/home/a\\\\\\\\b/vantorel\""},
        {"/home/a\"b/vantorel", "\"/home/a\\\\\"b/vantorel\""},
        {"/home/a`b/vantorel", "\"/home/a\\\\`b/vantorel\""},
        {"/home/it's/vantorel", "\"/home/it's/vantorel\""},
        // A percent sign is doubled so that it is no field code; it needs no quotes.
        {"/home/100%/vantorel", "/home/100%%/vantorel"},
        {"/home/a\nb/vantorel", "\"/home/a\\nb/vantorel\""},
        {"/home/a\tb/vantorel", "\"/home/a\\tb/vantorel\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_exec_argument(c.arg), c.written) << c.arg;
}

TEST(AutostartTest, OnWritesAPrivateEntryForTheExecutableAndOffRemovesIt) {
    TempDir tmp;
    const fs::path dir = tmp / "config/autostart";
    const fs::path file = dir / kAutostartFileName;

    ASSERT_TRUE(apply_launch_at_startup(true, dir, fs::path("/opt/My Apps/vantorel")).ok());
    const std::string entry = read_file(file);
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/vantorel\" --minimized\n"), std::string::npos)
        << entry;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the entry is left in the folder: the temporary sibling went into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // Applied again, the entry follows the executable's new place.
    ASSERT_TRUE(apply_launch_at_startup(true, dir, fs::path("/usr/bin/vantorel")).ok());
    EXPECT_NE(read_file(file).find("\nExec=/usr/bin/vantorel --minimized\n"), std::string::npos);

    ASSERT_TRUE(apply_launch_at_startup(false, dir, std::nullopt).ok());
    EXPECT_FALSE(fs::exists(file));
    // Off without an entry is no error.
    EXPECT_TRUE(apply_launch_at_startup(false, dir, std::nullopt).ok());
}

TEST(AutostartTest, WithoutAnExecutableGivenTheRunningOneIsNamed) {
    TempDir tmp;
    ASSERT_TRUE(apply_launch_at_startup(true, tmp.path(), std::nullopt).ok());
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_NE(read_file(tmp / kAutostartFileName)
                  .find("\nExec=" + quote_exec_argument(self.string()) + " --minimized\n"),
              std::string::npos);
}

TEST(AutostartTest, FailuresAreReportedWithTheirStep) {
    TempDir tmp;
    // The autostart folder's place is taken by a file.
    write_file(tmp / "autostart", "not a folder");
    auto st = apply_launch_at_startup(true, tmp / "autostart", fs::path("/usr/bin/vantorel"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("create autostart dir: ", 0), 0u) << st.error().message();

    // An executable path that is not UTF-8 is refused, never written altered.
    st = apply_launch_at_startup(true, tmp / "a", fs::path("/opt/\xff/vantorel"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("current_exe: ", 0), 0u);
    EXPECT_FALSE(fs::exists(tmp / "a" / kAutostartFileName));

    // An entry in a folder this user may not change stays, with the reason.
    if (::geteuid() != 0) {
        const fs::path locked = tmp / "locked";
        ASSERT_TRUE(apply_launch_at_startup(true, locked, fs::path("/usr/bin/vantorel")).ok());
        ::chmod(locked.c_str(), 0500);
        st = apply_launch_at_startup(false, locked, std::nullopt);
        ::chmod(locked.c_str(), 0700);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message().rfind("remove autostart entry: ", 0), 0u);
        EXPECT_TRUE(fs::exists(locked / kAutostartFileName));
    }
}

TEST(AutostartTest, TheFolderFollowsXdgConfigHome) {
    const char* saved_xdg = ::getenv("XDG_CONFIG_HOME");
    const std::string keep = saved_xdg ? saved_xdg : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(autostart_dir(), fs::path("/tmp/cfg/autostart"));
    // A relative value is ignored, as the base-directory rules say.
    ::setenv("XDG_CONFIG_HOME", "cfg", 1);
    EXPECT_EQ(autostart_dir(), fs::path(::getenv("HOME")) / ".config/autostart");
    if (saved_xdg) {
        ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace vantorel
