// Test-only ZIP writer over libzip: entries from bytes, or generated lazily (a long run of one
// byte, so a 200 MiB entry costs no memory), deflated or stored. Single-threaded.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

namespace vantorel::testing {

class ZipWriter {
  public:
    ZipWriter& add(const std::string& name, std::string data, bool store = false);
    // An entry of `size` copies of `byte`, produced while the archive is written.
    ZipWriter& add_repeated(const std::string& name, uint64_t size, char byte);
    // Writes the archive; fails the test on error.
    void write(const std::filesystem::path& path) const;

  private:
    struct Entry {
        std::string name;
        std::string data;
        bool store = false;
        bool repeated = false;
        uint64_t size = 0;
        char byte = 0;
    };
    std::deque<Entry> entries_;
};

}  // namespace vantorel::testing
