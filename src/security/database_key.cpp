/*
 * Turns key bytes into hexadecimal text and back, and draws new ones from the system. Decoding and
 * generation both fill a local array, copy it into a DatabaseKey and wipe the array, so the
 * returned object carries the bytes on. Each key object wipes its own copy when it ends.
 */
#include "security/database_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/os_error.h"
#include "core/secure_memory.h"

namespace vantorel {

// The declared copy operations and destructor rule out implicit moves: "moving" a key copies it,
// and the source keeps its bytes until it is destroyed too.
DatabaseKey::~DatabaseKey() {
    wipe_secret(bytes_.data(), bytes_.size());
}

std::string DatabaseKey::to_hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Reserving all 64 characters avoids regrowth, which would leave partial key text in freed
    // memory.
    out.reserve(kSize * 2);
    for (uint8_t b : bytes_) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

bool DatabaseKey::operator==(const DatabaseKey& other) const {
    // The time taken does not reveal how many leading bytes agree.
    return equal_in_constant_time(bytes_.data(), other.bytes_.data(), kSize);
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Characters are checked before the total size, so "zz" is an invalid character, while an empty
// text passes both earlier tests and is reported as length 0.
Result<DatabaseKey> decode_key_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return Error(ErrorCode::invalid_argument, "Odd number of digits");
    for (size_t i = 0; i < hex.size(); ++i) {
        if (hex_value(hex[i]) < 0) {
            // The offending character is shown only when it is printable ASCII, so a
            // damaged entry cannot put control bytes into a log line.
            unsigned char c = static_cast<unsigned char>(hex[i]);
            if (c >= 0x20 && c < 0x7f)
                return make_error(ErrorCode::invalid_argument,
                                  "Invalid character '{}' at position {}", hex[i], i);
            return make_error(ErrorCode::invalid_argument,
                              "Invalid character 0x{:02x} at position {}", c, i);
        }
    }
    if (hex.size() != DatabaseKey::kSize * 2)
        return make_error(ErrorCode::corrupt, "wrong length: {} (expected {})", hex.size() / 2,
                          DatabaseKey::kSize);
    DatabaseKey::Bytes bytes{};
    // No digit can give -1 here, as all were checked above. "a7" gives 10 << 4 | 7, which is 167.
    for (size_t i = 0; i < DatabaseKey::kSize; ++i)
        bytes[i] = static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    DatabaseKey key(bytes);
    wipe_secret(bytes.data(), bytes.size());
    return key;
}

Result<DatabaseKey> generate_database_key() {
    DatabaseKey::Bytes bytes{};
    size_t done = 0;
    // getrandom may return fewer bytes than asked: after 20, the next call asks for 12 at offset
    // 20. A call interrupted by a signal is simply repeated.
    while (done < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(error_code_for_errno(errno), "cannot read the OS random source: {}",
                              std::strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
    DatabaseKey key(bytes);
    wipe_secret(bytes.data(), bytes.size());
    return key;
}

}  // namespace vantorel
