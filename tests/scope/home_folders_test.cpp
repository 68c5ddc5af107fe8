/*
 * Checks how the user's standard folders become a list of search roots. Text in the user-dirs
 * format is parsed for one key, the folder found there or a fallback name under the home is
 * chosen, and repeated or nested folders are folded into one root. The fixture redirects the
 * environment to a temporary folder for tests that use the disk; the selection test passes its own
 * directory check and needs none.
 */
#include "scope/home_folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_dir.h"

namespace vantorel::scope {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using testing::TempDir;

TEST(ParseUserDir, HomeRelativeOrAbsoluteValuesOnly) {
    const fs::path home = "/home/ann";
    struct Case {
        const char* text;
        std::optional<fs::path> want;
    };
    // A value counts only when it is quoted, closed and starts with $HOME/ or a slash. Of two
    // assignments the last wins, so A then B gives B. Path comparison ignores the doubled slash
    // but not a trailing one, which is why "Shared Docs/" keeps it.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", fs::path("/home/ann/Docs")},
        {"  XDG_DOCUMENTS_DIR = \"$HOME//Shared Docs/\"\r\n", fs::path("/home/ann/Shared Docs/")},
        {"XDG_DOCUMENTS_DIR=\"/srv/share\"", fs::path("/srv/share")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Files\\\"\"", fs::path("/home/ann/My \"Files\"")},
        {"# XDG_DOCUMENTS_DIR=\"$HOME/Old\"\nXDG_DOCUMENTS_DIR=\"$HOME/New\"",
         fs::path("/home/ann/New")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"", fs::path("/home/ann/B")},
        // Set to the home folder: disabled, never the whole home.
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"/home/ann\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"Documents\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/Docs", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Docs", std::nullopt},
        {"XDG_DOCUMENTS_DIRX=\"$HOME/Docs\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_user_dir(c.text, "XDG_DOCUMENTS_DIR", home), c.want) << c.text;
}

// HOME and XDG_CONFIG_HOME point into a temporary folder for one test.
class HomeFolderRoots : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only variables that are set are saved, so one that was unset at the start is unset again
        // after the test.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (const char* v = ::getenv(name)) saved_.emplace_back(name, v);
        home_ = dir_ / "home";
        // The config folder is not created here, so a test that never calls user_dirs runs without
        // a user-dirs file.
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        // Both variables are removed first; restoring alone would leave the temporary path in one
        // that had no earlier value.
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    void user_dirs(const std::string& text) {
        testing::write_file(dir_ / "config" / "user-dirs.dirs", text);
    }
    void folders(std::initializer_list<const char*> names) {
        for (const char* n : names) fs::create_directories(home_ / n);
    }

    TempDir dir_;
    fs::path home_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HomeFolderRoots, UserDirsWithDisabledDuplicateAndNestedFolders) {
    user_dirs(
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/Docs/\"\n"
        "XDG_PICTURES_DIR=\"$HOME/Docs/Pics\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/Vids\"\n");
    // Downloads exists on disk although its key names Docs; neither list below contains it.
    folders({"Docs/Pics", "Vids", "Music", "Downloads"});
    EXPECT_EQ(HomeFolder(HomeFolder::Documents).os_dir(), home_ / "Docs");
    EXPECT_EQ(HomeFolder(HomeFolder::Desktop).os_dir(), std::nullopt);

    const std::vector<std::string> docs = {"documents"};
    EXPECT_EQ(home_folder_roots(docs), Paths{home_ / "Docs"});
    // Music has no key: its fallback folder is used. The home itself never appears.
    const std::vector<std::string> media = {"documents", "media"};
    // Docs appears once although two keys name it, and Docs/Pics is left out because Docs already
    // covers it.
    EXPECT_EQ(home_folder_roots(media), (Paths{home_ / "Docs", home_ / "Vids", home_ / "Music"}));
}

TEST_F(HomeFolderRoots, WithoutUserDirsTheFallbackNamesAreUsed) {
    folders({"Desktop", "Documents", "Videos", "Music"});
    const std::vector<std::string> docs = {"documents"};
    EXPECT_EQ(home_folder_roots(docs), (Paths{home_ / "Desktop", home_ / "Documents"}));
    const std::vector<std::string> media = {"media"};
    // The media group on its own also brings in Desktop and Documents. Pictures was not created,
    // so it is missing from the list.
    EXPECT_EQ(home_folder_roots(media),
              (Paths{home_ / "Desktop", home_ / "Documents", home_ / "Videos", home_ / "Music"}));
}

TEST(SelectHomeRoots, OperatingSystemFolderFirstThenTheFallback) {
    const std::vector<HomeFolderEntry> entries = {
        {HomeFolder::Desktop, fs::path("/elsewhere/Desk")},
        {HomeFolder::Documents, fs::path("/missing/Docs")},
        {HomeFolder::Pictures, fs::path("/elsewhere/Desk/Pics")},
        {HomeFolder::Music, std::nullopt},
    };
    // Stands in for the disk: exactly these four paths count as existing folders.
    const DirectoryTest is_dir = [](const fs::path& p) {
        return p == "/elsewhere/Desk" || p == "/home/ann/Documents" ||
               p == "/elsewhere/Desk/Pics" || p == "/home/ann/Music";
    };
    // Documents falls back to the home because /missing/Docs does not exist, and Pics lies inside
    // Desk. Music has no system folder and, with false passed, is left out even though
    // /home/ann/Music exists.
    EXPECT_EQ(select_home_roots(entries, fs::path("/home/ann"), false, is_dir),
              (Paths{"/elsewhere/Desk", "/home/ann/Documents"}));
    // Without a home no fallback path can be formed, so Documents and Music drop out even with
    // true.
    EXPECT_EQ(select_home_roots(entries, std::nullopt, true, is_dir), Paths{"/elsewhere/Desk"});
}

}  // namespace
}  // namespace vantorel::scope
