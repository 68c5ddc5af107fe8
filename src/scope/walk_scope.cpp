/*
 * Turns names and path text into answers about what belongs to the index. The extension and
 * bare-name tests look up lower-cased text in hash sets built from the header's tables, while the
 * group tables here are subtracted from the full extension list to give what the user has switched
 * off. Path questions go through one splitter, components_below, whose summary the private-entry
 * rule reads instead of parsing the path again. The only state is the two lookup sets, built on
 * first use and only read afterwards.
 */
#include "scope/walk_scope.h"

#include <algorithm>

#include "core/file_names.h"
#include "core/folder_paths.h"
#include "core/text_case.h"

namespace vantorel::scope {

namespace {

// Group entries are erased from the supported set by exact match, so they must be lower case and
// without a dot.
constexpr std::string_view kDocumentsExts[] = {"pdf", "docx", "doc", "xlsx", "xls", "pptx", "ppt",
                                               "odt", "ods",  "odp", "rtf",  "txt", "md",   "csv"};
constexpr std::string_view kImagesExts[] = {"jpg", "jpeg", "png",  "heic", "webp",
                                            "gif", "bmp",  "tiff", "tif",  "svg"};
constexpr std::string_view kMailBooksExts[] = {"eml", "msg", "epub"};
constexpr std::string_view kCodeConfigExts[] = {
    "json", "xml",   "html", "htm",   "tex", "latex",     "py",         "js",       "ts",   "tsx",
    "jsx",  "rs",    "go",   "java",  "c",   "cpp",       "h",          "hpp",      "cs",   "rb",
    "php",  "swift", "kt",   "scala", "sh",  "bash",      "ps1",        "sql",      "r",    "m",
    "lua",  "pl",    "dart", "zig",   "nim", "ex",        "exs",        "clj",      "yaml", "yml",
    "toml", "ini",   "cfg",  "conf",  "env", "gitignore", "dockerfile", "makefile", "css",  "scss"};
constexpr std::string_view kMediaExts[] = {"mp3", "wav", "m4a", "flac", "ogg",
                                           "mp4", "mkv", "mov", "webm", "avi"};

// The walker asks once per file: hash sets over the tables instead of linear searches.
template <size_t N>
std::unordered_set<std::string_view> set_of(const std::array<std::string_view, N>& table) {
    // The set holds views, not copies: the characters behind the table must outlive it, as string
    // literals do.
    return {table.begin(), table.end()};
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Folding keeps the byte count, so unequal sizes settle it, and b[i] below stays in range.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

const std::array<TypeGroup, 5> TYPE_GROUPS = {{
    {"documents", "Documents, spreadsheets, presentations, PDFs, text", kDocumentsExts, true},
    {"images", "Photos and screenshots", kImagesExts, true},
    {"mail_books", "Email and ebooks", kMailBooksExts, true},
    {"code_config", "Code and configuration files", kCodeConfigExts, false},
    {"media", "Audio and video (transcription)", kMediaExts, false},
}};

WalkScope walk_scope_from_stored(const std::optional<std::string>& stored) {
    // These texts must stay the ones stored_name returns, or a saved scope would read back as
    // Picked.
    if (stored && *stored == "home") return WalkScope::Home;
    if (stored && *stored == "whole_pc") return WalkScope::WholePc;
    return WalkScope::Picked;
}

std::string_view stored_name(WalkScope scope) {
    switch (scope) {
        case WalkScope::Home:
            return "home";
        case WalkScope::WholePc:
            return "whole_pc";
        case WalkScope::Picked:
            break;
    }
    return "picked";
}

std::string_view debug_name(WalkScope scope) {
    switch (scope) {
        case WalkScope::Home:
            return "Home";
        case WalkScope::WholePc:
            return "WholePc";
        case WalkScope::Picked:
            break;
    }
    return "Picked";
}

std::string compare_key(std::string_view path) {
    return std::string(path);
}

std::string lower_extension(std::string_view file_name) {
    return name_extension(file_name);
}

bool is_supported_extension(std::string_view lower_ext) {
    // Initialised once even when several threads arrive together; later calls only read it.
    static const auto supported = set_of(SUPPORTED_EXTENSIONS);
    return supported.contains(lower_ext);
}

bool is_extensionless_name(std::string_view lower_name) {
    static const auto names = set_of(EXTENSIONLESS_NAMES);
    return names.contains(lower_name);
}

bool is_ignored_dir_name(std::string_view name) {
    // The table itself has mixed-case entries such as "AppData", so both sides are folded; "BUILD"
    // matches "build".
    return std::any_of(IGNORED_DIR_NAMES.begin(), IGNORED_DIR_NAMES.end(),
                       [&](std::string_view ignored) { return ascii_iequals(name, ignored); });
}

bool has_supported_extension(const std::filesystem::path& path) {
    const std::string ext = file_extension(path);
    if (!ext.empty()) return is_supported_extension(ext);
    return is_extensionless_name(to_lower(file_name_text(path)));
}

ExtensionSet disabled_extensions_for_groups(std::span<const std::string> groups) {
    ExtensionSet out;
    for (std::string_view ext : SUPPORTED_EXTENSIONS) out.emplace(ext);
    for (const TypeGroup& group : TYPE_GROUPS) {
        // Walking the groups rather than the ids makes unknown or repeated ids harmless. With only
        // "mail_books" given, 3 of the 102 extensions go and 99 stay disabled.
        if (std::find(groups.begin(), groups.end(), group.id) == groups.end()) continue;
        for (std::string_view ext : group.exts) out.erase(std::string(ext));
    }
    return out;
}

ExtensionSet extension_set(std::span<const std::string> extensions) {
    ExtensionSet out;
    for (const std::string& e : extensions) {
        std::string_view text = e;
        if (!text.empty() && text.front() == '.') text.remove_prefix(1);
        // Tested again because "." alone is empty by now. Only one dot is removed: "..PDF" is kept
        // as ".pdf".
        if (!text.empty()) out.insert(to_lower(text));
    }
    return out;
}

bool is_hidden_name(std::string_view name) {
    return name.size() > 1 && name.front() == '.';
}

bool is_credential_file_name(std::string_view name) {
    const size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: ".pem" is no match, "a.b.PEM" is.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    return std::any_of(CREDENTIAL_EXTENSIONS.begin(), CREDENTIAL_EXTENSIONS.end(),
                       [&](std::string_view c) { return ascii_iequals(ext, c); });
}

std::optional<ComponentsBelow> components_below(std::string_view root, std::string_view path) {
    if (!path_is_under(path, root)) return std::nullopt;
    // With root "/home/ann/" the trimmed root has 9 bytes, so "/home/ann/docs/a.txt" leaves
    // "docs/a.txt". The views in the result point into the caller's `path` and are valid only as
    // long as its text.
    std::string_view rest = path.substr(trim_trailing_slashes(root).size() + 1);
    ComponentsBelow b;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty()) continue;
        // Must run before `last` is overwritten: it tests the previous component once another
        // follows. For ".git/x" the flag is set on reaching "x"; for ".git" alone it stays false.
        if (b.count > 0 && is_hidden_name(b.last)) b.hidden_before_last = true;
        if (b.count < b.first.size()) b.first[b.count] = part;
        b.last = part;
        ++b.count;
    }
    if (b.count == 0) return std::nullopt;
    return b;
}

bool is_private_path(std::string_view root, std::string_view path, bool is_directory) {
    const auto below = components_below(root, path);
    if (!below) return false;
    if (below->hidden_before_last) return true;
    // A hidden file name alone is not private: ".bashrc" directly below the root passes, while
    // ".ssh/config" was already caught above.
    return is_directory ? is_hidden_name(below->last) : is_credential_file_name(below->last);
}

}  // namespace vantorel::scope
