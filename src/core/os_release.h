// The operating system's names from os-release (/etc/os-release, else /usr/lib/os-release):
// its long name (PRETTY_NAME) and short version (VERSION_ID). The reader takes the file-system
// root so that tests can hand it a fixture tree; it reads a bounded prefix of the file. Free
// functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorel {

struct OsNames {
    std::optional<std::string> long_name;      // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
    std::optional<std::string> short_version;  // VERSION_ID, e.g. "12"
};

OsNames read_os_names(const std::filesystem::path& root = "/");

// The long name, else the short version, else "linux".
std::string os_description(const std::filesystem::path& root = "/");

}  // namespace vantorel
