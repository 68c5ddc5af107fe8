// Incremental SHA-256 over OpenSSL's EVP interface, for checking downloaded model files
// against the hash the hub announces. One object per stream; not shareable between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vantorel::ml {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // The digest as 64 lower-case hex digits; the object starts over afterwards.
    std::string hex_digest();
    void reset();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Whether text is a SHA-256 digest written as 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace vantorel::ml
