// A read-only memory mapping of a whole file, used for model weights so that tensors view
// the file's pages instead of copies. Immutable after open; share it through shared_ptr and
// read from any thread. The mapping is private: later writes to the file by others are not
// guaranteed to stay invisible, so model files are never rewritten in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/result.h"

namespace vantorel::ml {

class MappedFile {
  public:
    static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    MappedFile() = default;
    const uint8_t* data_ = nullptr;  // nullptr for an empty file
    size_t size_ = 0;
    std::filesystem::path path_;
};

}  // namespace vantorel::ml
