#include "ml/sha256.h"

#include <algorithm>

#include "core/crypto_library.h"

namespace vantorel::ml {

struct Sha256::Ctx {
    explicit Ctx(const vantorel_crypto& c) : ssl(c), md(c.EVP_MD_CTX_new(), Free{&c}) {}
    struct Free {
        const vantorel_crypto* ssl;
        void operator()(EVP_MD_CTX* c) const { ssl->EVP_MD_CTX_free(c); }
    };
    const vantorel_crypto& ssl;
    std::unique_ptr<EVP_MD_CTX, Free> md;
};

Result<Sha256> Sha256::create() {
    const auto& lib = crypto_library();
    if (!lib) return lib.error().context("cannot hash with SHA-256");
    auto ctx = std::make_unique<Ctx>(**lib);
    if (!ctx->md) return Error("cannot hash with SHA-256: no digest context");
    return Sha256(std::move(ctx));
}

Sha256::Sha256(std::unique_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {
    reset();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
    ctx_->ssl.EVP_DigestInit_ex(ctx_->md.get(), ctx_->ssl.EVP_sha256(), nullptr);
}

void Sha256::update(std::string_view bytes) {
    ctx_->ssl.EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ctx_->ssl.EVP_DigestFinal_ex(ctx_->md.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    reset();
    return out;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace vantorel::ml
