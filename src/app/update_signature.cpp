#include "app/update_signature.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantorel {

namespace {

void init_sodium() {
    // Idempotent and thread-safe; it fails only without a random source, which the
    // signing key alone needs (randombytes aborts then).
    if (sodium_init() < 0) return;
}

// The lines of a small text file, each without its line end; empty lines skipped.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const std::string& bytes, size_t offset) {
    std::memcpy(out.data(), bytes.data() + offset, N);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    init_sodium();
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    init_sodium();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return Error("not Base64 text");
    out.resize(length);
    return out;
}

Result<UpdatePublicKey> parse_update_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return Error("invalid update public key: not Base64 text");
    const std::vector<std::string> lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return Error("invalid update public key: not a minisign public-key file");
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return Error("invalid update public key: not an Ed25519 key");
    UpdatePublicKey key;
    copy_into(key.key_id, *raw, 2);
    copy_into(key.key, *raw, 10);
    return key;
}

Result<UpdateSignature> parse_update_signature(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return Error("invalid update signature: not Base64 text");
    const std::vector<std::string> lines = lines_of(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with(kTrusted))
        return Error("invalid update signature: not a minisign signature file");
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 74)
        return Error("invalid update signature: the signature line is malformed");
    // "Ed" signs the whole package at once, which a streamed download cannot check.
    if (raw->compare(0, 2, "ED") != 0)
        return Error("invalid update signature: not a hashed Ed25519 signature");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return Error("invalid update signature: the trusted comment's signature is malformed");
    UpdateSignature sig;
    copy_into(sig.key_id, *raw, 2);
    copy_into(sig.signature, *raw, 10);
    sig.trusted_comment = lines[2].substr(kTrusted.size());
    copy_into(sig.global_signature, *global, 0);
    return sig;
}

PackageHasher::PackageHasher() {
    init_sodium();
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHasher::update(std::string_view bytes) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
}

PackageHash PackageHasher::finish() {
    PackageHash out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
}

Status verify_update_signature(const UpdatePublicKey& key, const UpdateSignature& signature,
                               const PackageHash& hash) {
    init_sodium();
    if (key.key_id != signature.key_id) return Error(kUpdateSignatureError);
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                    key.key.data()) != 0)
        return Error(kUpdateSignatureError);
    std::string covered(reinterpret_cast<const char*>(signature.signature.data()),
                        signature.signature.size());
    covered += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(covered.data()),
                                    covered.size(), key.key.data()) != 0)
        return Error(kUpdateSignatureError);
    return {};
}

UpdateSigningKey UpdateSigningKey::generate() {
    init_sodium();
    UpdateSigningKey k;
    crypto_sign_keypair(k.public_key_.data(), k.secret_key_.data());
    randombytes_buf(k.key_id_.data(), k.key_id_.size());
    return k;
}

std::string UpdateSigningKey::public_key_base64() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(public_key_.data()), public_key_.size());
    return base64_encode("untrusted comment: minisign public key\n" + base64_encode(raw) + "\n");
}

std::string UpdateSigningKey::sign_base64(std::string_view package,
                                          std::string_view trusted_comment) const {
    PackageHasher hasher;
    hasher.update(package);
    const PackageHash hash = hasher.finish();
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret_key_.data());
    std::string raw = "ED";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string covered(reinterpret_cast<const char*>(sig.data()), sig.size());
    covered += trusted_comment;
    std::array<uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                         secret_key_.data());
    const std::string file =
        "untrusted comment: signature from the vantorel developer tool\n" + base64_encode(raw) +
        "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
        base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
    return base64_encode(file);
}

}  // namespace vantorel
