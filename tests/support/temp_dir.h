// A private temporary folder for one test, removed with everything in it when the object
// goes out of scope. Not thread-safe; each test owns its own.
#pragma once

#include <filesystem>
#include <string>

namespace vantorel::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating parent folders; fails the test on error.
void write_file(const std::filesystem::path& path, const std::string& bytes);
// Reads a whole file; an empty string when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vantorel::testing
