// A large anonymous buffer for data written once and then handed to the kernel (a vector
// file being sealed): mapped at a 2 MiB boundary, backed by huge pages where the kernel allows
// and filled in when it is made, so writing it takes no page fault per 4 KiB and it can be
// written to a file without the page cache. Owned by one caller, move-only; not shared.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace vantorel {

class PageBuffer {
  public:
    // Alignment of data(): a whole number of file-system blocks, as unbuffered writes need.
    static constexpr size_t kAlignment = size_t{2} << 20;

    // A buffer of `size` bytes (zero bytes gives an empty buffer without a mapping). Errors:
    // "cannot map N bytes: REASON".
    static Result<PageBuffer> make(size_t size);

    PageBuffer() = default;
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept
        : mapping_(std::exchange(other.mapping_, nullptr)),
          mapped_(std::exchange(other.mapped_, 0)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    std::span<char> span() { return {data_, size_}; }
    std::string_view view() const { return {data_, size_}; }

  private:
    void release();

    void* mapping_ = nullptr;
    size_t mapped_ = 0;
    char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vantorel
