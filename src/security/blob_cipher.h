// The sealed blob that wraps the vector files: AES-256-GCM under the database key with a
// fresh 12-byte nonce, laid out as nonce | ciphertext | 16-byte tag, no associated data, so a
// blob is always 28 bytes longer than its plaintext. Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "security/database_key.h"

namespace vantorel {

inline constexpr size_t kBlobNonceSize = 12;
inline constexpr size_t kBlobTagSize = 16;
inline constexpr size_t kBlobOverhead = kBlobNonceSize + kBlobTagSize;

// Errors read "AES-GCM encrypt failed: ...".
Result<std::string> encrypt(const DatabaseKey& key, std::string_view plaintext);

// Errors: "encrypted blob too short: N bytes (need at least 28)", and
// "AES-GCM decrypt failed (tag mismatch?): ..." for a damaged blob or another key.
Result<std::string> decrypt(const DatabaseKey& key, std::string_view blob);

}  // namespace vantorel
