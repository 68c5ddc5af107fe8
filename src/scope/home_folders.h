// The everyday folders a home-scope index covers: the six standard folders of the XDG user
// dirs (read from $XDG_CONFIG_HOME/user-dirs.dirs, default ~/.config/user-dirs.dirs) with
// their fallback names under the home folder, and the choice of existing, distinct,
// non-nested folders for the chosen file-type groups. Pure functions apart from reading the
// environment and that file; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::scope {

class HomeFolder {
  public:
    enum Kind { Desktop, Documents, Downloads, Pictures, Movies, Music };

    constexpr HomeFolder(Kind kind) : kind_(kind) {}  // NOLINT: implicit, like the enum
    constexpr Kind kind() const { return kind_; }
    bool operator==(const HomeFolder&) const = default;

    // The folder the user's XDG user dirs name for this kind; nothing when the file or the
    // key is missing, the value is neither "$HOME/..." nor absolute, or it names the home
    // folder itself (which is how a folder is disabled).
    std::optional<std::filesystem::path> os_dir() const;
    // The user-dirs key: "XDG_DESKTOP_DIR", ..., "XDG_VIDEOS_DIR" for Movies.
    std::string_view xdg_key() const;
    // The name joined to the home folder when os_dir gives none that exists: "Desktop",
    // "Documents", "Downloads", "Pictures", "Videos" for Movies, "Music".
    std::string_view fallback_name() const;
    // Movies and Music are included only with the "media" group.
    bool is_media() const;

  private:
    Kind kind_;
};

inline constexpr std::array<HomeFolder, 6> HOME_FOLDERS = {
    HomeFolder::Desktop,  HomeFolder::Documents, HomeFolder::Downloads,
    HomeFolder::Pictures, HomeFolder::Movies,    HomeFolder::Music};

// The value of one key of a user-dirs.dirs text: `KEY="$HOME/sub"` or `KEY="/abs"`, with
// backslash escapes inside the quotes; comments and other lines ignored. Nothing when the key
// is absent or its value is of another form, or names `home` itself.
std::optional<std::filesystem::path> parse_user_dir(std::string_view text, std::string_view key,
                                                    const std::filesystem::path& home);

struct HomeFolderEntry {
    HomeFolder folder;
    std::optional<std::filesystem::path> os_dir;
};

using DirectoryTest = std::function<bool(const std::filesystem::path&)>;

// For each entry in order (Movies and Music only with `include_media`): the first of its
// operating-system folder and home/fallback name for which `is_dir` holds; a pick equal to an
// earlier one (trailing "/" ignored) is dropped, and at the end every pick that lies below
// another pick.
std::vector<std::filesystem::path> select_home_roots(
    std::span<const HomeFolderEntry> entries, const std::optional<std::filesystem::path>& home,
    bool include_media, const DirectoryTest& is_dir);

// select_home_roots over the six folders and the current home folder, with existing
// directories (links followed); media folders when one of `groups` is exactly "media".
std::vector<std::filesystem::path> home_folder_roots(std::span<const std::string> groups);

}  // namespace vantorel::scope
