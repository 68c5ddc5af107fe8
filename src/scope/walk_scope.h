// Which files of a watched folder belong to the index: the folder's scope and its stored
// names, the supported extensions and extension-less names, the folder names no walk enters,
// the five file-type groups the user turns on or off, and the private-entry rule (hidden
// folders below a root and credential files are never listed, in any scope). Constant tables
// and pure functions over names and paths; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/folder_paths.h"

namespace vantorel::scope {

// Linux paths are compared byte for byte: the database's owner rule is the scope's.
using ::vantorel::owning_folder_index;
using ::vantorel::path_is_under;

enum class WalkScope { Picked = 0, Home = 1, WholePc = 2 };

// Exactly "home" gives Home and exactly "whole_pc" gives WholePc; any other text, a missing
// value and a failed read give Picked.
WalkScope walk_scope_from_stored(const std::optional<std::string>& stored);
// "picked", "home", "whole_pc": the text stored in folders.scope.
std::string_view stored_name(WalkScope scope);
// "Picked", "Home", "WholePc".
std::string_view debug_name(WalkScope scope);

inline constexpr std::array<std::string_view, 102> SUPPORTED_EXTENSIONS = {
    "pdf",   "docx", "doc",   "xlsx", "xls",     "pptx",  "ppt",       "odt",        "ods",
    "odp",   "rtf",  "txt",   "md",   "csv",     "json",  "xml",       "html",       "htm",
    "epub",  "tex",  "latex", "py",   "js",      "ts",    "tsx",       "jsx",        "rs",
    "go",    "java", "c",     "cpp",  "h",       "hpp",   "cs",        "rb",         "php",
    "swift", "kt",   "scala", "sh",   "bash",    "ps1",   "sql",       "r",          "m",
    "lua",   "pl",   "dart",  "zig",  "nim",     "ex",    "exs",       "clj",        "yaml",
    "yml",   "toml", "ini",   "cfg",  "conf",    "env",   "gitignore", "dockerfile", "makefile",
    "svg",   "css",  "scss",  "less", "graphql", "proto", "tf",        "hcl",        "jpg",
    "jpeg",  "png",  "gif",   "bmp",  "tiff",    "tif",   "webp",      "heic",       "raw",
    "cr2",   "nef",  "arw",   "mp3",  "flac",    "wav",   "aac",       "ogg",        "wma",
    "m4a",   "opus", "mp4",   "mkv",  "avi",     "mov",   "wmv",       "webm",       "flv",
    "eml",   "msg",  "log"};

// Compared with the lower-cased file name.
inline constexpr std::array<std::string_view, 5> EXTENSIONLESS_NAMES = {
    "readme", "license", "makefile", "changelog", "dockerfile"};

// Compared with a folder's own name, A-Z folded to a-z and other bytes exact.
inline constexpr std::array<std::string_view, 18> IGNORED_DIR_NAMES = {
    ".git",    "node_modules", "__pycache__",  ".venv",
    "venv",    ".env",         "target",       "build",
    "dist",    ".next",        ".nuxt",        "vendor",
    ".cache",  ".tmp",         "$RECYCLE.BIN", "System Volume Information",
    "Windows", "AppData"};

// Files with these extensions hold keys and password stores; they are never listed.
inline constexpr std::array<std::string_view, 10> CREDENTIAL_EXTENSIONS = {
    "pem", "key", "p12", "pfx", "kdbx", "gpg", "asc", "jks", "keystore", "ppk"};

struct TypeGroup {
    std::string_view id;
    std::string_view label;
    std::span<const std::string_view> exts;
    bool default_on;
};

// The five groups in the order the folder commands list them.
extern const std::array<TypeGroup, 5> TYPE_GROUPS;

using ExtensionSet = std::unordered_set<std::string>;

// The text paths are compared by. Linux paths are case-sensitive and "/" is their only
// separator, so the key is the path's bytes unchanged.
std::string compare_key(std::string_view path);

// The lower-cased extension of a file name (empty when there is none), and the tests of the
// tables on lower-cased texts.
std::string lower_extension(std::string_view file_name);
bool is_supported_extension(std::string_view lower_ext);
bool is_extensionless_name(std::string_view lower_name);
bool is_ignored_dir_name(std::string_view name);

// A non-empty extension decides alone; without one the lower-cased name must be one of
// EXTENSIONLESS_NAMES.
bool has_supported_extension(const std::filesystem::path& path);

// Every supported extension except those of the named groups (ids compared exactly; unknown
// ids ignored). The fifteen extensions of no group are always in the result.
ExtensionSet disabled_extensions_for_groups(std::span<const std::string> groups);
// Stored extension texts as the walker's set: lower-cased, a leading "." removed, empty ones
// dropped.
ExtensionSet extension_set(std::span<const std::string> extensions);

// A name that starts with "." and is longer than one byte.
bool is_hidden_name(std::string_view name);
// A file name whose extension is one of CREDENTIAL_EXTENSIONS, in any letter case.
bool is_credential_file_name(std::string_view name);
// The components of `path` below `root`, empty ones skipped: the first three, the last, their
// count, and whether one before the last is hidden. Nothing when `path` is not strictly below
// `root`.
struct ComponentsBelow {
    std::array<std::string_view, 3> first{};
    std::string_view last;
    size_t count = 0;
    bool hidden_before_last = false;
};
std::optional<ComponentsBelow> components_below(std::string_view root, std::string_view path);

// The private-entry rule, for the walker's entries and for single paths (file events,
// single-file re-index): true when a folder between `root` and `path` (and `path` itself
// when it is a folder) has a hidden name, or when `path` is a file with a credential
// extension. The root itself may be hidden. A path not below the root is not private.
bool is_private_path(std::string_view root, std::string_view path, bool is_directory);

}  // namespace vantorel::scope
