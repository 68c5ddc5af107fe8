// One index write per file path at a time: the single-file re-index, the name-only writer and
// the folder run's per-file write each hold the path while they replace its row, chunks and
// vectors, so two writers of one path (the watcher and a heal job, say) cannot interleave and
// leave vectors of chunks that no longer exist. A second writer of the same path waits for
// the first; writers of different paths never wait. One set per index, held by its pipeline
// and handed to every writer through its host; any thread. A holder never takes a second
// path, so holders cannot deadlock each other.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_set>

namespace vantorel::indexer {

class PathWriteLocks {
  public:
    // Holds one path from construction to destruction.
    class Guard {
      public:
        Guard(PathWriteLocks& owner, std::string path);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        PathWriteLocks& owner_;
        std::string path_;
    };

    // Whether some writer holds `path` now (for tests).
    bool held(const std::string& path) const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::unordered_set<std::string> in_flight_;  // guarded by mutex_
};

}  // namespace vantorel::indexer
