// Incremental SHA-256 over OpenSSL's EVP interface (libcrypto loaded on first use), for checking
// downloaded model files against the hash the hub announces and for content hashes. One object
// per stream; not shareable between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel::ml {

class Sha256 {
  public:
    // Fails when libcrypto cannot be loaded or gives no digest context.
    static Result<Sha256> create();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hex digits; the object starts over afterwards.
    std::string hex_digest();
    void reset();

  private:
    struct Ctx;
    explicit Sha256(std::unique_ptr<Ctx> ctx);
    std::unique_ptr<Ctx> ctx_;
};

// Whether text is a SHA-256 digest written as 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace vantorel::ml
