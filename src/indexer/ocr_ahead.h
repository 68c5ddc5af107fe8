// Text recognition of a folder run's new image files, made ahead of the run's loop by one
// thread of its own, so that the recognition of an image (tens to hundreds of milliseconds)
// overlaps the reading and writing of the files before it instead of holding the loop. Only
// one thread recognises: the run's thread waits for the worker's result rather than start a
// second recogniser, whose model and working images would double the memory OCR takes. A
// result is used only when the file's status (device, inode, size, modification and change
// times) is the one it had while it was recognised; otherwise `take` gives nothing and the
// caller recognises the file itself, so every text is the one a recognition at that moment
// would give. After each recognition the memory freed is handed back to the system.
//
// Owned by one folder run. `take` is called by that run's thread only, for the files in their
// order; the worker runs at the priority of the thread that made the object and ends when it
// is destroyed (after the recognition it is in, if any).
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "indexer/image_enrichment.h"
#include "scope/file_walker.h"

namespace vantorel::indexer {

class OcrAhead {
  public:
    // Recognises files[i] with `ocr` for each i of `candidates` (increasing indexes into
    // `files`, which must outlive this object), at most `window` files ahead of the last file
    // the run reached. No recognition starts while `held` (called on the worker) is true: a
    // paused or stopping run takes no CPU for files it has not reached.
    OcrAhead(const std::vector<scope::FileInfo>& files, std::vector<size_t> candidates,
             ImageOcr ocr, size_t window, std::function<bool()> held);
    ~OcrAhead();
    OcrAhead(const OcrAhead&) = delete;
    OcrAhead& operator=(const OcrAhead&) = delete;

    // The recognition of files[index], waited for when the worker has not made it yet; none
    // when `index` is no candidate, the file changed since, or the worker is held and has not
    // started it (the caller then recognises it itself). What the recognition threw is thrown here.
    // Indexes must be taken in increasing order (some may be passed over).
    std::optional<Result<std::string>> take(size_t index);
    // The run has reached files[index]: results of the files before it are dropped and the
    // window moves on.
    void reach(size_t index);

  private:
    struct Made {
        Result<std::string> text = Error("not recognised");
        std::exception_ptr thrown;          // what the recognition threw, if it did
        std::optional<struct stat> status;  // unchanged during the recognition; else none
    };

    void work();
    // Whether the next candidate lies in the window; with the lock held.
    bool next_in_window() const;
    // Moves the window to `index`; true when that brings the next candidate into it (the
    // worker waiting for it must be woken). With the lock held.
    bool reach_locked(size_t index);

    const std::vector<scope::FileInfo>& files_;
    const std::vector<size_t> candidates_;
    const ImageOcr ocr_;
    const size_t window_;
    const std::function<bool()> held_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a candidate came in reach, a result is made, or the end
    size_t next_ = 0;                  // candidates_[next_] is the next one to recognise
    size_t reached_ = 0;               // the file the run is at
    std::map<size_t, Made> made_;      // by file index, at or after reached_
    std::optional<size_t> working_;    // the file the worker recognises now
    bool ending_ = false;
    std::jthread worker_;  // last: starts once the members above exist
};

}  // namespace vantorel::indexer
