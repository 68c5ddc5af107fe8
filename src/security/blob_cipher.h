// The sealed blob that wraps the vector files: AES-256-GCM under the database key with a
// fresh 12-byte nonce, laid out as nonce | ciphertext | 16-byte tag, no associated data, so a
// blob is always 28 bytes longer than its plaintext. The functions are stateless and any
// thread may call them; a `BlobDecryptor` belongs to one thread at a time.
#pragma once

#include <memory>
#include <span>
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
// The same blob made where it lies: `blob` holds room for the nonce, then the plaintext, then
// room for the tag; the nonce, the ciphertext over the plaintext and the tag are written into
// it. For stores too large to hold twice.
Status seal_in_place(const DatabaseKey& key, std::span<char> blob);

// Errors: "encrypted blob too short: N bytes (need at least 28)", and
// "AES-GCM decrypt failed (tag mismatch?): ..." for a damaged blob or another key.
Result<std::string> decrypt(const DatabaseKey& key, std::string_view blob);

// Decrypts one blob that is read in pieces (a large file, without holding it or its plaintext
// whole): the nonce, then the ciphertext in pieces of any size, then the tag. Nothing `update`
// writes is authenticated until `finish` succeeds; a caller keeps nothing it made from the
// plaintext otherwise. Errors read as `decrypt`'s.
class BlobDecryptor {
  public:
    static Result<BlobDecryptor> start(const DatabaseKey& key, std::string_view nonce);
    // Writes cipher.size() bytes of plaintext to `out`, which may be cipher.data() itself.
    Status update(std::string_view cipher, char* out);
    // Checks the 16-byte tag against everything given to `update`.
    Status finish(std::string_view tag);

  private:
    struct Ctx;
    struct CtxFree {
        void operator()(Ctx* c) const;
    };
    explicit BlobDecryptor(std::unique_ptr<Ctx, CtxFree> ctx) : ctx_(std::move(ctx)) {}
    std::unique_ptr<Ctx, CtxFree> ctx_;
};

}  // namespace vantorel
