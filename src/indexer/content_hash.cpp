/*
 * Builds the texts by which a file's content is compared between runs. `compute_file_hash` opens
 * the file once and gives `hash_byte_source` two callbacks on that one descriptor, so the bytes,
 * the length and the returned status all belong to the same open file, even if the path is
 * replaced meanwhile. `same_file_state` can later set that status against what the path names now,
 * to tell whether a hash taken earlier still applies. `name_only_hash` works from values passed in
 * and touches no file.
 */
#include "indexer/content_hash.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/file_io.h"
#include "ml/sha256.h"

namespace vantorel::indexer {

std::optional<std::string> hash_byte_source(
    const std::function<ssize_t(char*, size_t)>& read,
    const std::function<std::optional<uint64_t>()>& length) {
    // One buffer per thread: the hash runs once per walked file on the run's thread.
    thread_local std::unique_ptr<char[]> buffer =
        std::make_unique_for_overwrite<char[]>(kHashedPrefixBytes);
    size_t filled = 0;
    while (filled < kHashedPrefixBytes) {
        const ssize_t n = read(buffer.get() + filled, kHashedPrefixBytes - filled);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    // Without a length there is no hash, even though the prefix was read: the prefix alone would
    // not tell a file from a longer one with the same start.
    const std::optional<uint64_t> size = length();
    if (!size) return std::nullopt;
    char tail[8];
    // Shifting makes the byte order independent of the machine: a length of 258 (0x102) becomes 02
    // 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<char>((*size >> (8 * i)) & 0xff);
    auto sha = ml::Sha256::create();
    if (!sha) return std::nullopt;
    sha->update(std::string_view(buffer.get(), filled));
    sha->update(std::string_view(tail, sizeof tail));
    return sha->hex_digest();
}

std::optional<std::string> compute_file_hash(const std::filesystem::path& path,
                                             struct stat& status) {
    auto file = open_regular_file(path);
    if (!file) return std::nullopt;
    const int fd = file->fd.get();
    auto read = [fd](char* out, size_t n) -> ssize_t {
        for (;;) {
            const ssize_t got = ::read(fd, out, n);
            // A read interrupted by a signal is repeated here, because `hash_byte_source` takes
            // any negative count as a failure and would give up the hash.
            if (got >= 0 || errno != EINTR) return got;
        }
    };
    // The length after the read, of the file that was read (not of whatever the path names
    // by then).
    struct stat st {};
    auto length = [fd, &st]() -> std::optional<uint64_t> {
        if (::fstat(fd, &st) != 0) return std::nullopt;
        return static_cast<uint64_t>(st.st_size);
    };
    std::optional<std::string> hash = hash_byte_source(read, length);
    // A hash exists only if `length` succeeded, so `st` has been filled by this point.
    if (hash) status = st;
    return hash;
}

std::optional<std::string> compute_file_hash(const std::filesystem::path& path) {
    struct stat unused {};
    return compute_file_hash(path, unused);
}

std::optional<struct stat> regular_file_state(const std::string& path) {
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return std::nullopt;
    return now;
}

bool same_file_state(const std::string& path, const struct stat& read) {
    const std::optional<struct stat> now = regular_file_state(path);
    if (!now) return false;
    // The change time is compared as well because a program can set the modification time back
    // after a rewrite, which itself updates the change time.
    return now->st_dev == read.st_dev && now->st_ino == read.st_ino &&
           now->st_size == read.st_size && now->st_mtim.tv_sec == read.st_mtim.tv_sec &&
           now->st_mtim.tv_nsec == read.st_mtim.tv_nsec &&
           now->st_ctim.tv_sec == read.st_ctim.tv_sec &&
           now->st_ctim.tv_nsec == read.st_ctim.tv_nsec;
}

std::string name_only_hash(uint64_t size, const std::optional<TimePoint>& modified) {
    int64_t secs = 0;
    if (modified) {
        // Rounds down, not toward zero: 1.9 s gives 1, and half a second before 1970 gives -1,
        // which the next line turns into 0.
        secs = std::chrono::floor<std::chrono::seconds>(modified->time_since_epoch()).count();
        if (secs < 0) secs = 0;
    }
    return "nameonly:" + std::to_string(size) + ":" + std::to_string(secs);
}

}  // namespace vantorel::indexer
