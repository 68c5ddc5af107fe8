// Reading the files handed to the readers: an open file that reads in blocks and whole-file
// reads bounded by a size limit. Errors carry the operating system's message. One InputFile
// belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/file_io.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace vantorel::extract {

// Opens a file handed to a reader with the checked opener: regular files only, a FIFO,
// socket, device or symbolic link is refused at once with "not a regular file: {path}". The
// other errors are the system's ("No such file or directory (os error 2)"; a folder gives
// "Is a directory (os error 21)").
Result<RegularFile> open_input_file(const std::filesystem::path& path);

class InputFile {
  public:
    static Result<InputFile> open(const std::filesystem::path& path);

    // Reads up to n bytes; 0 at the end of the file. Retries interrupted reads.
    Result<size_t> read(char* buffer, size_t n);
    // Reads until n bytes are in or the file ends; the number of bytes read.
    Result<size_t> read_fully(char* buffer, size_t n);
    // The size reported when the file was opened.
    uint64_t size() const { return size_; }

  private:
    InputFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    UniqueFd fd_;
    uint64_t size_ = 0;
};

// The whole file, or an error naming the limit when it holds more than max_bytes.
Result<std::string> read_file_limited(const std::filesystem::path& path, size_t max_bytes);

}  // namespace vantorel::extract
