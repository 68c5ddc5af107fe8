// Checked little-endian reads over a byte buffer for the binary workbook readers: every read
// checks the bytes that remain, so a short or lying record gives an error, never a read past
// its end. A plain value over borrowed bytes; one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel::extract {

class ByteCursor {
  public:
    explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

    size_t remaining() const { return bytes_.size() - pos_; }
    size_t position() const { return pos_; }

    Result<uint8_t> u8() { return read<uint8_t>(); }
    Result<uint16_t> u16() { return read<uint16_t>(); }
    Result<uint32_t> u32() { return read<uint32_t>(); }
    Result<double> f64() { return read<double>(); }
    Result<std::string_view> bytes(size_t n) {
        if (n > remaining()) return short_read(n);
        std::string_view out = bytes_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    Status skip(size_t n) {
        if (n > remaining()) return short_read(n);
        pos_ += n;
        return {};
    }

  private:
    template <typename T>
    Result<T> read() {
        if (sizeof(T) > remaining()) return short_read(sizeof(T));
        T v;
        std::memcpy(&v, bytes_.data() + pos_, sizeof(T));  // x86-64: little-endian
        pos_ += sizeof(T);
        return v;
    }
    Error short_read(size_t n) const {
        return make_error("record too short: {} bytes wanted at offset {}, {} left", n, pos_,
                          remaining());
    }

    std::string_view bytes_;
    size_t pos_ = 0;
};

}  // namespace vantorel::extract
