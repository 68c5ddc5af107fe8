// Content hashes of a folder run's walked files, read ahead of the run's loop by a few threads
// of its own, so that a pass over an unchanged folder does not wait on one file read after
// another. A hash made ahead is used only when the file's status (device, inode, size,
// modification and change times) is still the one its read ended with; otherwise, and for
// any file whose hash is not ready when its turn comes, the run's thread hashes the file
// itself (it never waits for a worker: while a worker reads the file it reads the files
// further on, and reads this one too only when the window leaves it nothing else), so every
// hash is the one `compute_file_hash` would give at that moment.
//
// Owned by one folder run. `take` is called by that run's thread only, for the files in their
// order; the workers run at the priority of the thread that made the object and end when it
// is destroyed.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scope/file_walker.h"

namespace vantorel::indexer {

class HashAhead {
  public:
    // Workers over `files` (which must outlive this object), at most `window` files ahead of
    // the last one taken. Name-only files are never read, so they are left to `take`.
    HashAhead(const std::vector<scope::FileInfo>& files, size_t workers, size_t window);
    ~HashAhead();
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;

    // The content hash of files[index]: `compute_file_hash` of its path, or the name-only
    // hash for a name-only file. Indexes must be taken in increasing order (some may be
    // passed over).
    std::optional<std::string> take(size_t index);

    // The number of workers a run starts on this machine.
    static size_t default_workers();

  private:
    struct Slot {
        size_t index = 0;  // the file this slot holds, valid when `done`
        bool done = false;
        std::optional<std::string> hash;
        struct stat status {};  // of the file that was read, when `hash`
    };

    // Reads the next file nobody has started into its slot; called and returns with `lock`
    // held, released during the read.
    void read_next(std::unique_lock<std::mutex>& lock);
    // Whether a file may be started now (one is left, within the window); under the lock.
    bool may_start_next() const;
    void work();

    const std::vector<scope::FileInfo>& files_;
    const size_t window_;
    std::mutex mutex_;
    std::condition_variable window_moved_;  // `taken_` grew, or the object is ending
    std::vector<Slot> slots_;               // file i in slots_[i % window_]
    size_t next_ = 0;                       // the next file nobody has started
    size_t taken_ = 0;                      // files below this are taken or passed over
    bool ending_ = false;
    std::vector<std::jthread> workers_;
};

}  // namespace vantorel::indexer
