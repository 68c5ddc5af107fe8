/*
 * Finds which of the user's standard home folders should become index roots. home_folder_roots
 * asks each HomeFolder for os_dir, which reads user-dirs.dirs and lets parse_user_dir extract one
 * key; select_home_roots then tries the conventional name under home where needed and removes
 * duplicate and nested picks. A missing home, file or key becomes an empty optional, so the
 * outcome is a fallback or a shorter list, not an error. Nothing is cached between calls.
 */
#include "scope/home_folders.h"

#include <stdlib.h>

#include <algorithm>

#include "core/file_io.h"
#include "core/folder_paths.h"
#include "scope/system_exclusions.h"

namespace vantorel::scope {

namespace fs = std::filesystem;

namespace {

// user-dirs.dirs is a few lines; anything larger is not one.
constexpr uint64_t kMaxUserDirsBytes = 64 * 1024;

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Lines are split at '\n' alone, so a file with CRLF endings leaves a '\r' here that would
    // otherwise stay attached to the line.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The text between the first pair of double quotes, with backslash escapes undone.
std::optional<std::string> quoted_value(std::string_view v) {
    if (v.size() < 2 || v.front() != '"') return std::nullopt;
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
        // The byte after a backslash is copied as it stands, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) {
            out.push_back(v[++i]);
        } else if (v[i] == '"') {
            // Whatever follows the closing quote is ignored.
            return out;
        } else {
            out.push_back(v[i]);
        }
    }
    return std::nullopt;  // no closing quote
}

std::optional<fs::path> config_home(const std::optional<fs::path>& home) {
    const char* xdg = ::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME counts as unset, and the default below home applies.
    if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    if (home) return *home / ".config";
    return std::nullopt;
}

bool is_existing_directory(const fs::path& p) {
    std::error_code ec;
    // The error_code overload answers false instead of throwing when the path is missing or cannot
    // be examined.
    return fs::is_directory(p, ec);
}

}  // namespace

std::optional<fs::path> parse_user_dir(std::string_view text, std::string_view key,
                                       const fs::path& home) {
    std::optional<fs::path> found;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = trim_blanks(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != key) continue;
        const auto value = quoted_value(trim_blanks(line.substr(eq + 1)));
        // An unquoted or unterminated value leaves an earlier result standing, while a quoted
        // value of an unsupported form clears it further down.
        if (!value) continue;
        // The last assignment of a key wins, as when the file is sourced by a shell.
        std::string_view v = *value;
        if (v == "$HOME" || v.starts_with("$HOME/")) {
            // Removes the five characters of "$HOME" and then the slashes, since joining home with
            // an absolute path would discard home. With home /home/u, "$HOME/Music" becomes
            // "/Music", then "Music", then /home/u/Music.
            v.remove_prefix(5);
            while (!v.empty() && v.front() == '/') v.remove_prefix(1);
            found = v.empty() ? home : home / v;
        } else if (v.starts_with("/")) {
            found = fs::path(v);
        } else {
            found.reset();
        }
    }
    if (found && trim_trailing_slashes(found->native()) == trim_trailing_slashes(home.native()))
        return std::nullopt;  // set to the home folder: the folder is disabled
    return found;
}

std::optional<fs::path> HomeFolder::os_dir() const {
    const auto home = current_home_dir();
    if (!home) return std::nullopt;
    const auto config = config_home(home);
    if (!config) return std::nullopt;
    auto text = read_file_bounded(*config / "user-dirs.dirs", kMaxUserDirsBytes, FinalLink::Follow);
    if (!text.ok()) return std::nullopt;
    return parse_user_dir(*text, xdg_key(), *home);
}

std::string_view HomeFolder::xdg_key() const {
    switch (kind_) {
        case Desktop:
            return "XDG_DESKTOP_DIR";
        case Documents:
            return "XDG_DOCUMENTS_DIR";
        case Downloads:
            return "XDG_DOWNLOAD_DIR";
        case Pictures:
            return "XDG_PICTURES_DIR";
        case Movies:
            return "XDG_VIDEOS_DIR";
        case Music:
            return "XDG_MUSIC_DIR";
    }
    return {};
}

std::string_view HomeFolder::fallback_name() const {
    switch (kind_) {
        case Desktop:
            return "Desktop";
        case Documents:
            return "Documents";
        case Downloads:
            return "Downloads";
        case Pictures:
            return "Pictures";
        case Movies:
            return "Videos";
        case Music:
            return "Music";
    }
    return {};
}

bool HomeFolder::is_media() const {
    return kind_ == Movies || kind_ == Music;
}

std::vector<fs::path> select_home_roots(std::span<const HomeFolderEntry> entries,
                                        const std::optional<fs::path>& home, bool include_media,
                                        const DirectoryTest& is_dir) {
    std::vector<fs::path> picks;
    for (const HomeFolderEntry& entry : entries) {
        if (entry.folder.is_media() && !include_media) continue;
        std::optional<fs::path> pick;
        // The fallback is also tried when the configured folder is set but is not a directory, not
        // just when the key is absent.
        if (entry.os_dir && is_dir(*entry.os_dir)) {
            pick = entry.os_dir;
        } else if (home) {
            fs::path fallback = *home / std::string(entry.folder.fallback_name());
            if (is_dir(fallback)) pick = std::move(fallback);
        }
        if (!pick) continue;
        // key is a view into the text held by pick, so it must not be used after pick is moved
        // into the list.
        const std::string_view key = trim_trailing_slashes(pick->native());
        const bool seen = std::any_of(picks.begin(), picks.end(), [&](const fs::path& p) {
            return trim_trailing_slashes(p.native()) == key;
        });
        if (!seen) picks.push_back(std::move(*pick));
    }
    std::vector<fs::path> out;
    // Nesting needs a second pass because a parent can be picked after its child: Desktop at
    // /data/a/desk comes before Documents at /data/a. Each pick is also compared with itself, so
    // path_is_under must be false for equal paths.
    for (const fs::path& p : picks) {
        const bool nested = std::any_of(picks.begin(), picks.end(), [&](const fs::path& other) {
            return path_is_under(p.native(), other.native());
        });
        // Copied, not moved, because later comparisons still read every element of picks.
        if (!nested) out.push_back(p);
    }
    return out;
}

std::vector<fs::path> home_folder_roots(std::span<const std::string> groups) {
    const bool include_media = std::find(groups.begin(), groups.end(), "media") != groups.end();
    std::vector<HomeFolderEntry> entries;
    // Each os_dir call reads the file again. Media folders are looked up too and are filtered out
    // later by select_home_roots.
    for (HomeFolder folder : HOME_FOLDERS) entries.push_back({folder, folder.os_dir()});
    return select_home_roots(entries, current_home_dir(), include_media, is_existing_directory);
}

}  // namespace vantorel::scope
