// The local files a page may load through the asset origin (previews): only files inside
// the allowed roots (the indexed folders and the application's own preview folder), judged
// after resolving every symbolic link, so neither ".." nor a link can lead outside. The
// roots may change while the application runs; every method may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/result.h"

namespace vantorel {

class AssetScope {
  public:
    // Replaces the roots; each is resolved once here (a root that does not exist is kept as
    // given, so it starts to count when it appears).
    void set_roots(std::vector<std::filesystem::path> roots);
    std::vector<std::filesystem::path> roots() const;

    // The resolved path of `requested` when it is an absolute path of an existing regular
    // file inside a root; an error saying why not otherwise.
    Result<std::filesystem::path> resolve(const std::string& requested) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> roots_;  // guarded by mutex_
};

}  // namespace vantorel
