/*
 * Checks which folders a whole-computer scan leaves out and which ones a watcher starts from, on
 * Linux paths. The exclusion and watch-root cases run on made-up paths: a set of names replaces
 * the regular-file check and a map replaces the folder listing, so nothing on the real disk
 * decides them. The user names taken from the home folder and the environment feed both rules,
 * since they tell the user's own folders from those of others. Only the folder listing itself runs
 * against a temporary directory.
 */
#include "scope/system_exclusions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "support/temp_dir.h"

namespace vantorel::scope {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Each row gives a path, the current home and the expected answer under the root "/", with "ann"
// as the only user name.
TEST(IsSystemExcluded, WholeComputerRulesOnLinuxPaths) {
    const std::vector<std::string> ann = {"ann"};
    const std::set<fs::path> files = {"/home/ann/docs/.env", "/home/bob/x.pdf", "/run/x.pdf"};
    // Of all the paths in the table, only the three in the set count as regular files. That is why
    // /home/ann/docs/.env stays in although its name starts with a dot, while /home/ann/.ssh is
    // taken for a folder and is excluded.
    const RegularFileTest is_file = [&](const fs::path& p) { return files.contains(p); };
    struct Case {
        const char* path;
        const char* home;
        bool excluded;
    };
    // /run and /run/media must stay open because the way to /run/media/ann/usb leads through them,
    // while /run/user, bob's media folder and a file directly in /run are out. Names are compared
    // by case, so /USR is not /usr.
    const Case cases[] = {
        {"/usr/lib", "/home/ann", true},
        {"/proc/1", "/home/ann", true},
        {"/home/bob/x.pdf", "/home/ann", true},
        {"/home/ann/.ssh", "/home/ann", true},
        {"/run/user", "/home/ann", true},
        {"/run/user/0/x.pdf", "/home/ann", true},
        {"/run/media/bob/usb", "/home/ann", true},
        {"/run/x.pdf", "/home/ann", true},
        {"/root/docs", "/home/ann", true},
        {"/lost+found", "/home/ann", true},
        {"/USR", "/home/ann", false},
        {"/home", "/home/ann", false},
        {"/home/ann/docs/.env", "/home/ann", false},
        {"/home/ann/docs", "/home/ann", false},
        {"/run", "/home/ann", false},
        {"/run/media", "/home/ann", false},
        {"/run/media/ann/usb", "/home/ann", false},
        {"/media/usb/photo.jpg", "/home/ann", false},
        {"/data/.hidden/x.txt", "/home/ann", true},
        {"/", "/home/ann", false},
        // The current user's home is never excluded by the table, nor the way down to it.
        {"/root/docs", "/root", false},
        {"/root/.ssh", "/root", true},
        {"/var", "/var/lib/ann", false},
        {"/var/lib/ann/notes.txt", "/var/lib/ann", false},
        {"/var/log", "/var/lib/ann", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_system_excluded("/", c.path, ann, fs::path(c.home), is_file), c.excluded)
            << c.path << " with home " << c.home;
    }
    // Relative to another root, and outside it.
    EXPECT_TRUE(is_system_excluded("/mnt/disk/", "/mnt/disk/usr/share", ann, std::nullopt));
    // A path outside the root is not judged by the table, and the root itself is not excluded
    // either.
    EXPECT_FALSE(is_system_excluded("/mnt/disk", "/usr/share", ann, std::nullopt));
    EXPECT_FALSE(is_system_excluded("/mnt/disk", "/mnt/disk", ann, std::nullopt));
    // Other users' homes stay excluded without any user name.
    EXPECT_TRUE(is_system_excluded("/", "/home/ann", {}, std::nullopt));
}

TEST(ProfileNames, HomeNameThenTheEnvironmentTrimmedAndOnce) {
    EXPECT_EQ(profile_names(" ann \t", fs::path("/home/ann")), std::vector<std::string>{"ann"});
    // The name from the home folder comes first, and a trailing slash on the home path does not
    // hide it.
    EXPECT_EQ(profile_names("bob", fs::path("/home/ann/")),
              (std::vector<std::string>{"ann", "bob"}));
    // The two bytes are a no-break space in UTF-8, which trimming removes as well, and "/" has no
    // last component to take a name from, so the list stays empty.
    EXPECT_EQ(profile_names("\xC2\xA0", fs::path("/")), std::vector<std::string>{});
    EXPECT_EQ(profile_names(std::nullopt, std::nullopt), std::vector<std::string>{});
}

TEST(CurrentUserNames, UserIsReadOnlyWhenUsernameIsUnset) {
    // An empty saved value means the variable was not set before the test, so restoring removes it
    // instead of setting it to an empty text.
    struct Env {
        const char* name;
        std::optional<std::string> saved;
    } env[] = {{"USERNAME", {}}, {"USER", {}}, {"HOME", {}}};
    // The values are copied into strings because the pointer from getenv may not survive the later
    // setenv and unsetenv calls.
    for (Env& e : env)
        if (const char* v = ::getenv(e.name)) e.saved = v;
    ::unsetenv("USERNAME");
    ::setenv("USER", "  ann ", 1);
    ::setenv("HOME", "/home/ann", 1);
    // HOME gives "ann" and the trimmed USER gives "ann" again, so the name is listed once.
    const auto from_user = current_user_names();
    ::setenv("USERNAME", "carol", 1);
    const auto from_username = current_user_names();
    // The environment belongs to the whole process, so it is put back before the results are
    // compared.
    for (const Env& e : env) {
        if (e.saved)
            ::setenv(e.name, e.saved->c_str(), 1);
        else
            ::unsetenv(e.name);
    }
    EXPECT_EQ(from_user, std::vector<std::string>{"ann"});
    EXPECT_EQ(from_username, (std::vector<std::string>{"ann", "carol"}));
}

TEST(ListSubdirectories, SortedFoldersWithoutLinks) {
    testing::TempDir dir;
    // "b" is created before "a", so that creation order cannot pass for sorted order.
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "a");
    testing::write_file(dir / "c.txt", "x");
    fs::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_EQ(list_subdirectories(dir.path()), (Paths{dir / "a", dir / "b"}));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_EQ(list_subdirectories(dir / "missing"), Paths{});
}

// A made-up tree: each folder's listing, as the lister would give it.
DirectoryLister tree_lister(std::map<fs::path, Paths> tree) {
    // The closure owns the map. A folder without an entry lists as empty, so the watch roots may
    // ask for any path.
    return [tree = std::move(tree)](const fs::path& dir) {
        auto it = tree.find(dir);
        return it == tree.end() ? Paths{} : it->second;
    };
}

TEST(EverydayWatchRoots, LinuxRootIsWatchedThroughTheUsersFolders) {
    const auto lister = tree_lister({
        {"/",
         {"/.snapshots", "/bin", "/boot", "/data", "/home", "/media", "/mnt", "/proc", "/root",
          "/run", "/usr", "/var", "/vendor"}},
        {"/home", {"/home/ann", "/home/bob"}},
        {"/home/ann",
         {"/home/ann/.cache", "/home/ann/Desktop", "/home/ann/Documents",
          "/home/ann/node_modules"}},
        {"/home/bob", {"/home/bob/Documents"}},
        {"/run", {"/run/media", "/run/user"}},
        {"/run/media", {"/run/media/ann", "/run/media/bob"}},
        {"/run/media/ann", {"/run/media/ann/usb"}},
        {"/root", {"/root/.ssh", "/root/Documents", "/root/projects"}},
    });
    const std::vector<std::string> ann = {"ann"};
    // /home gives way to the children of /home/ann, without the hidden .cache and without
    // node_modules. Under /run only ann's media folder is kept, as a whole and not through its
    // child usb.
    EXPECT_EQ(everyday_watch_roots("/", ann, fs::path("/home/ann"), lister),
              (Paths{"/data", "/home/ann/Desktop", "/home/ann/Documents", "/media", "/mnt",
                     "/run/media/ann"}));

    // A home outside /home (root's, as in CI) gives its children; /home/ann is not this
    // user's and /run/media has no folder of theirs.
    const std::vector<std::string> root = {"root"};
    // /root is replaced by its children here, and the hidden .ssh among them is dropped.
    EXPECT_EQ(everyday_watch_roots("/", root, fs::path("/root"), lister),
              (Paths{"/data", "/media", "/mnt", "/root/Documents", "/root/projects"}));
}

}  // namespace
}  // namespace vantorel::scope
