// The content hash by which a folder run recognises an unchanged file: SHA-256 over the file's
// first MiB followed by its length as eight little-endian bytes, as 64 lower-case hex digits.
// Also the hash text stored for files recorded by name only, which are never opened. Free
// functions; any thread (each call reads on the caller's thread).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/time_format.h"

namespace vantorel::indexer {

// Bytes of a file's start that take part in its hash.
inline constexpr size_t kHashedPrefixBytes = 1'048'576;

// The content hash of the file at `path`, opened with the checked opener (links, FIFOs,
// sockets and devices are refused). None when the file cannot be opened, read or examined
// (or libcrypto, which hashes it, cannot be loaded).
std::optional<std::string> compute_file_hash(const std::filesystem::path& path);
// As above, with the status of the file that was read, taken after the read, in `status`
// (left as it was when there is no hash).
std::optional<std::string> compute_file_hash(const std::filesystem::path& path,
                                             struct stat& status);

// The hash over a source of bytes: `read` fills up to n bytes and returns how many it gave
// (0 at the end, -1 on a failure; it may give fewer than asked at any time), and `length`
// gives the file's length once the prefix is read. Reading goes on until the prefix is full
// or the source ends, so short reads never change the hash.
std::optional<std::string> hash_byte_source(const std::function<ssize_t(char*, size_t)>& read,
                                            const std::function<std::optional<uint64_t>()>& length);

// The status of the regular file at `path` (not following a final link); none for anything
// else or when it cannot be read.
std::optional<struct stat> regular_file_state(const std::string& path);
// Whether `path` still names a regular file with the device, inode, size, modification and
// change times of `read`: a file read when it had status `read` has not been changed since.
bool same_file_state(const std::string& path, const struct stat& read);

// "nameonly:{size}:{whole seconds since 1970}"; the seconds are 0 without a modification time
// or for a time before 1970.
std::string name_only_hash(uint64_t size, const std::optional<TimePoint>& modified);

}  // namespace vantorel::indexer
