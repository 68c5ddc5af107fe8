// The 32-byte key that encrypts the index database and the vector files: its hexadecimal
// text form, decoding of a stored text, and fresh keys from the OS random source. A plain
// value type whose bytes are wiped when it is destroyed; safe to copy between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

class DatabaseKey {
  public:
    static constexpr size_t kSize = 32;
    using Bytes = std::array<uint8_t, kSize>;

    DatabaseKey() = default;
    explicit DatabaseKey(const Bytes& bytes) : bytes_(bytes) {}
    DatabaseKey(const DatabaseKey&) = default;
    DatabaseKey& operator=(const DatabaseKey&) = default;
    ~DatabaseKey();

    const Bytes& bytes() const { return bytes_; }
    const uint8_t* data() const { return bytes_.data(); }

    // 64 lowercase hexadecimal digits, high nibble first. The caller owns a copy of secret
    // text: keep it short-lived and never log it.
    std::string to_hex() const;

    bool operator==(const DatabaseKey& other) const;

  private:
    Bytes bytes_{};
};

// Decodes a stored key text. Errors: text that is not hex is invalid_argument ("Odd number
// of digits", "Invalid character 'g' at position 5"); hex of another size than a key is
// corrupt ("wrong length: 31 (expected 32)").
Result<DatabaseKey> decode_key_hex(std::string_view hex);

// 32 bytes from the OS cryptographic random source.
Result<DatabaseKey> generate_database_key();

}  // namespace vantorel
