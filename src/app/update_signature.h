// The signatures of update packages, in the minisign file formats. A public-key file is an
// "untrusted comment:" line and the Base64 of "Ed", an 8-byte key id and the 32-byte Ed25519
// key. A signature file is an "untrusted comment:" line, the Base64 of "ED", the key id and the
// 64-byte Ed25519 signature of the package's BLAKE2b-512 hash, a "trusted comment:" line and the
// Base64 of the signature of that first signature followed by the comment's text. The
// configured key and the feed's signature are each the Base64 text of such a file, so the
// package is hashed while it streams and never has to be held whole. Plain values and free
// functions; any thread.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

inline constexpr const char* kUpdateSignatureError = "update signature check failed";

using UpdateKeyId = std::array<uint8_t, 8>;
using PackageHash = std::array<uint8_t, 64>;

struct UpdatePublicKey {
    UpdateKeyId key_id{};
    std::array<uint8_t, 32> key{};
};

struct UpdateSignature {
    UpdateKeyId key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};
};

// Errors name what is wrong: "invalid update public key: ..." and "invalid update signature:
// ...". A signature of another algorithm than "ED" is refused.
Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_file);
Result<UpdateSignature> parse_update_signature(std::string_view base64_file);

// BLAKE2b-512 over the bytes given, in pieces.
class PackageHasher {
  public:
    PackageHasher();
    void update(std::string_view bytes);
    PackageHash finish();

  private:
    crypto_generichash_state state_;
};

// Succeeds when `signature` was made by `key` over the package of `hash` and its trusted
// comment is intact; any mismatch (another key, other bytes, an altered comment) is
// kUpdateSignatureError.
Status verify_update_signature(const UpdatePublicKey& key, const UpdateSignature& signature,
                               const PackageHash& hash);

// A signing key of the same format, for the developer tool's feed and for tests: made afresh,
// never stored.
class UpdateSigningKey {
  public:
    static UpdateSigningKey generate();
    // The Base64 text of the public-key file, as the updater is configured with it.
    std::string public_key_base64() const;
    // The Base64 text of the signature file of `package`.
    std::string sign_base64(std::string_view package, std::string_view trusted_comment) const;

  private:
    UpdateKeyId key_id_{};
    std::array<uint8_t, 32> public_key_{};
    std::array<uint8_t, 64> secret_key_{};
};

// Standard Base64 with padding, and its inverse (an error for malformed text).
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace vantorel
