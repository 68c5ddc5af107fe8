/*
 * Reads the system's names line by line from the first os-release file that can be read, strips
 * their quotes, and picks one of them as a description with a fixed fallback.
 */
#include "core/os_release.h"

#include <string_view>

#include "core/file_io.h"

namespace vantorel {

namespace {

constexpr uint64_t kMaxOsReleaseBytes = 64 * 1024;

// A value as os-release writes it: bare, or in single or double quotes (inside double quotes
// a backslash escapes the next character).
std::string unquote(std::string_view v) {
    // The size test keeps a lone quote character from counting as both opening and closing quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char q = v.front();
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (size_t i = 0; i < v.size(); ++i) {
            // Skips the backslash and keeps what follows, so "a\"b" gives a"b. A backslash in last
            // place has nothing to escape and stays.
            if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

OsNames read_os_names(const std::filesystem::path& root) {
    OsNames names;
    // The paths are relative because joining an absolute path would discard root. The second file
    // is tried only when the first cannot be read, not when it lacks the names.
    for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
        auto text = read_file_bounded(root / file, kMaxOsReleaseBytes, FinalLink::Follow);
        if (!text.ok()) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            std::string_view line = rest.substr(0, lf);
            // A last line without a line feed is still parsed, and then ends the loop.
            rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
            const size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            const std::string_view key = line.substr(0, eq);
            std::string value = unquote(line.substr(eq + 1));
            // An empty value counts as absent, which lets os_description move on to its next
            // choice. Of repeated keys the last non-empty one wins.
            if (value.empty()) continue;
            if (key == "PRETTY_NAME") names.long_name = std::move(value);
            if (key == "VERSION_ID") names.short_version = std::move(value);
        }
        return names;
    }
    return names;
}

std::string os_description(const std::filesystem::path& root) {
    OsNames names = read_os_names(root);
    if (names.long_name) return *names.long_name;
    if (names.short_version) return *names.short_version;
    return "linux";
}

}  // namespace vantorel
