// The front end compiled into the executable: a read-only table from URL path ("/index.html",
// "/assets/main-1a2b3c4d.js") to the file's Brotli-compressed bytes, decompressed on each
// request. The embedded table lives for the whole process; any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vantorel {

struct AssetEntry {
    std::string_view path;        // absolute URL path, begins with "/"
    std::string_view compressed;  // Brotli stream
    uint64_t size = 0;            // bytes after decompression
};

class AssetTable {
  public:
    // Entries must outlive the table.
    explicit AssetTable(std::vector<AssetEntry> entries);

    // The table compiled into this executable.
    static const AssetTable& embedded();

    // Maps a request path to a key ("/" is "/index.html"); the query and fragment are cut.
    static std::string key_for(std::string_view request_path);

    const AssetEntry* find(std::string_view key) const;
    // The decompressed bytes of `key`; an error when the key is missing or the entry is
    // damaged.
    Result<std::string> read(std::string_view key) const;

    std::span<const AssetEntry> entries() const { return entries_; }

  private:
    std::vector<AssetEntry> entries_;  // sorted by path
};

// The Content-Type of a file by its extension ("text/html; charset=utf-8",
// "text/javascript; charset=utf-8", ...); "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// Brotli decompression of a stream whose decompressed size is known; bounded by `size`.
Result<std::string> brotli_decompress(std::string_view compressed, uint64_t size);

}  // namespace vantorel
