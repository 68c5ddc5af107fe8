/*
 * Seals and opens blobs through a table of libcrypto functions that is bound at run time, so each
 * entry point checks crypto_library() before it touches the table. Sealing works inside one
 * buffer, and `encrypt` only lays out that buffer and hands it on. Opening is a sequence on one
 * cipher context: `start` sets the key and nonce, `update` runs over the ciphertext in order,
 * `finish` checks the tag. `decrypt` drives that sequence for a blob held whole and returns
 * plaintext only after `finish` succeeds.
 */
#include "security/blob_cipher.h"

#include <climits>
#include <cstring>
#include <memory>

#include "core/crypto_library.h"
#include "core/secure_memory.h"

namespace vantorel {

namespace {

// The bound libcrypto, once crypto_library() has succeeded.
const vantorel_crypto& ssl() {
    // The first * takes the pointer out of the result, the second follows it; neither is valid on
    // a failed result.
    return **crypto_library();
}

// unique_ptr skips its deleter for null, so this runs only for a context that the bound library
// made. Freeing the context also clears the key material in it.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { ssl().EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The newest OpenSSL error text, or `fallback` when the queue is empty (a failed tag check
// leaves no entry). Clears the queue so later calls start clean.
std::string openssl_error(std::string_view fallback) {
    // Taking the code has to precede the clear, which would discard it. The queue belongs to the
    // calling thread.
    unsigned long code = ssl().ERR_get_error();
    ssl().ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ssl().ERR_error_string_n(code, text, sizeof text);
    return text;
}

// EVP takes int lengths: feed long inputs in slices.
constexpr size_t kSlice = size_t{1} << 30;

}  // namespace

// A failure can leave the blob partly overwritten, so the caller must not count on its plaintext
// afterwards.
Status seal_in_place(const DatabaseKey& key, std::span<char> blob) {
    auto fail = [](std::string_view what) {
        return make_error("AES-GCM encrypt failed: {}", openssl_error(what));
    };
    // Without this check the subtraction that gives the text length would wrap around. A blob of
    // exactly 28 bytes is valid and seals an empty plaintext.
    if (blob.size() < kBlobOverhead)
        return make_error("AES-GCM encrypt failed: blob of {} bytes has no room for nonce and tag",
                          blob.size());
    if (const auto& lib = crypto_library(); !lib)
        return lib.error().context("AES-GCM encrypt failed");
    const vantorel_crypto& c = ssl();
    CipherCtx ctx(c.EVP_CIPHER_CTX_new());
    if (!ctx) return fail("cannot allocate a cipher context");
    auto* base = reinterpret_cast<unsigned char*>(blob.data());
    // The nonce goes straight to its place in the blob, where the cipher setup then reads it. Each
    // call needs a new one: repeating a nonce under the same key breaks GCM's secrecy and its
    // authentication.
    if (c.RAND_bytes(base, static_cast<int>(kBlobNonceSize)) != 1)
        return fail("the random source failed");
    // The order is fixed: the cipher is chosen first, since the nonce length is a setting of that
    // cipher, and the key and nonce come last, when the length to read is known.
    if (c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBlobNonceSize),
                              nullptr) != 1 ||
        c.EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), base) != 1)
        return fail("cannot set up the cipher");
    // GCM is a stream mode: each slice is encrypted where it lies.
    unsigned char* text = base + kBlobNonceSize;
    // A blob of 100 bytes has 72 of text at offsets 12 to 83, and its tag starts at 84.
    const size_t length = blob.size() - kBlobOverhead;
    size_t left = length;
    while (left > 0) {
        // A slice is at most 2^30 bytes, which fits an int; 2.5 GiB of text takes three rounds.
        int n = static_cast<int>(std::min(left, kSlice));
        int written = 0;
        if (c.EVP_EncryptUpdate(ctx.get(), text, &written, text, n) != 1)
            return fail("update failed");
        text += written;
        left -= static_cast<size_t>(n);
    }
    // GCM has no bytes left to write here, but this step completes the tag, which can be read only
    // afterwards.
    int tail = 0;
    if (c.EVP_EncryptFinal_ex(ctx.get(), text, &tail) != 1) return fail("final step failed");
    if (c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBlobTagSize),
                              base + kBlobNonceSize + length) != 1)
        return fail("cannot read the tag");
    return {};
}

Result<std::string> encrypt(const DatabaseKey& key, std::string_view plaintext) {
    // The plaintext is copied to where its ciphertext will lie, with zeroed room on both sides.
    // The copy is skipped for empty input, whose data pointer may be null.
    std::string out(kBlobOverhead + plaintext.size(), '\0');
    if (!plaintext.empty())
        std::memcpy(out.data() + kBlobNonceSize, plaintext.data(), plaintext.size());
    VANTOREL_TRY(seal_in_place(key, out));
    return out;
}

// Defined here so that the header needs no OpenSSL type; the deleter is out of line because it
// needs the complete type.
struct BlobDecryptor::Ctx {
    CipherCtx cipher;
};

void BlobDecryptor::CtxFree::operator()(Ctx* c) const {
    delete c;
}

namespace {

// A tag that does not match is damaged data (or a wrong key); the other failures are the
// library's own.
Error decrypt_error(std::string_view what, ErrorCode code = ErrorCode::internal) {
    return make_error(code, "AES-GCM decrypt failed (tag mismatch?): {}", openssl_error(what));
}

}  // namespace

// The cipher setup gets the nonce as a bare pointer and reads 12 bytes from it, so the size is
// checked first.
Result<BlobDecryptor> BlobDecryptor::start(const DatabaseKey& key, std::string_view nonce) {
    if (nonce.size() != kBlobNonceSize)
        return make_error("AES-GCM decrypt failed: a nonce of {} bytes (need {})", nonce.size(),
                          kBlobNonceSize);
    if (const auto& lib = crypto_library(); !lib)
        return lib.error().context("AES-GCM decrypt failed");
    // The local name hides the function ssl(), hence the qualified call.
    const vantorel_crypto& ssl = vantorel::ssl();
    std::unique_ptr<Ctx, CtxFree> ctx(new Ctx{CipherCtx(ssl.EVP_CIPHER_CTX_new())});
    EVP_CIPHER_CTX* c = ctx->cipher.get();
    if (c == nullptr) return decrypt_error("cannot allocate a cipher context");
    if (ssl.EVP_DecryptInit_ex(c, ssl.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        ssl.EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBlobNonceSize),
                                nullptr) != 1 ||
        ssl.EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
        return decrypt_error("cannot set up the cipher");
    return BlobDecryptor(std::move(ctx));
}

// The context carries the stream position from call to call, so pieces must come in blob order.
// `out` needs room for the whole piece, which is not checked; an empty piece succeeds and changes
// nothing.
Status BlobDecryptor::update(std::string_view cipher, char* out) {
    auto* dst = reinterpret_cast<unsigned char*>(out);
    const auto* src = reinterpret_cast<const unsigned char*>(cipher.data());
    size_t left = cipher.size();
    while (left > 0) {
        int n = static_cast<int>(std::min(left, kSlice));
        int written = 0;
        if (ssl().EVP_DecryptUpdate(ctx_->cipher.get(), dst, &written, src, n) != 1)
            return decrypt_error("update failed");
        dst += written;
        src += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// Called once, after the last `update`. The size test keeps OpenSSL from reading past a short tag.
Status BlobDecryptor::finish(std::string_view tag) {
    if (tag.size() != kBlobTagSize) return decrypt_error("a damaged tag", ErrorCode::corrupt);
    // OpenSSL only reads the tag buffer for SET_TAG.
    if (ssl().EVP_CIPHER_CTX_ctrl(ctx_->cipher.get(), EVP_CTRL_GCM_SET_TAG,
                                  static_cast<int>(kBlobTagSize),
                                  const_cast<char*>(tag.data())) != 1)
        return decrypt_error("cannot set the tag");
    // GCM writes nothing more at the end.
    unsigned char none[16];
    int tail = 0;
    // This call compares the computed tag with the one set above, so the tag must be set before
    // it. A mismatch is reported as corrupt, which lets callers tell damaged data from a library
    // failure.
    if (ssl().EVP_DecryptFinal_ex(ctx_->cipher.get(), none, &tail) != 1)
        return decrypt_error("authentication failed", ErrorCode::corrupt);
    return {};
}

Result<std::string> decrypt(const DatabaseKey& key, std::string_view blob) {
    if (blob.size() < kBlobOverhead)
        return make_error(ErrorCode::corrupt,
                          "encrypted blob too short: {} bytes (need at least {})", blob.size(),
                          kBlobOverhead);
    // For a blob of 128 bytes this is 100: ciphertext at offsets 12 to 111, tag from 112.
    const size_t n_cipher = blob.size() - kBlobOverhead;
    VANTOREL_ASSIGN_OR_RETURN(BlobDecryptor d,
                              BlobDecryptor::start(key, blob.substr(0, kBlobNonceSize)));
    std::string out(n_cipher, '\0');
    VANTOREL_TRY(d.update(blob.substr(kBlobNonceSize, n_cipher), out.data()));
    // The output already holds unauthenticated plaintext, so it is wiped before the error goes
    // out.
    if (Status st = d.finish(blob.substr(kBlobNonceSize + n_cipher)); !st) {
        wipe_secret(out.data(), out.size());
        return std::move(st).error();
    }
    return out;
}

}  // namespace vantorel
