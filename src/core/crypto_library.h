// OpenSSL's libcrypto, loaded on the first cipher, hash or random call rather than linked: its
// relocations and page faults were the largest single cost of a process start, and commands
// such as text extraction never use it. The bound functions form one table, readable from C
// (the database engine's cipher provider is compiled against it) and from C++. Loaded once per
// process and never unloaded; any thread may call.
#pragma once

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

// Every libcrypto function the program calls. A name added here is bound at load, and the
// load fails (naming it) when the library lacks it.
#define VANTOREL_CRYPTO_FUNCTIONS(X) \
    X(OpenSSL_version)               \
    X(ERR_get_error)                 \
    X(ERR_clear_error)               \
    X(ERR_error_string)              \
    X(ERR_error_string_n)            \
    X(RAND_bytes)                    \
    X(RAND_add)                      \
    X(OBJ_nid2sn)                    \
    X(EVP_sha1)                      \
    X(EVP_sha256)                    \
    X(EVP_sha512)                    \
    X(EVP_MD_get_size)               \
    X(EVP_MD_CTX_new)                \
    X(EVP_MD_CTX_free)               \
    X(EVP_DigestInit_ex)             \
    X(EVP_DigestUpdate)              \
    X(EVP_DigestFinal_ex)            \
    X(EVP_MAC_fetch)                 \
    X(EVP_MAC_free)                  \
    X(EVP_MAC_CTX_new)               \
    X(EVP_MAC_CTX_free)              \
    X(EVP_MAC_init)                  \
    X(EVP_MAC_update)                \
    X(EVP_MAC_final)                 \
    X(PKCS5_PBKDF2_HMAC)             \
    X(EVP_aes_256_cbc)               \
    X(EVP_aes_256_gcm)               \
    X(EVP_CIPHER_get_nid)            \
    X(EVP_CIPHER_get_key_length)     \
    X(EVP_CIPHER_get_iv_length)      \
    X(EVP_CIPHER_get_block_size)     \
    X(EVP_CIPHER_CTX_new)            \
    X(EVP_CIPHER_CTX_free)           \
    X(EVP_CIPHER_CTX_set_padding)    \
    X(EVP_CIPHER_CTX_ctrl)           \
    X(EVP_CipherInit_ex)             \
    X(EVP_CipherUpdate)              \
    X(EVP_CipherFinal_ex)            \
    X(EVP_EncryptInit_ex)            \
    X(EVP_EncryptUpdate)             \
    X(EVP_EncryptFinal_ex)           \
    X(EVP_DecryptInit_ex)            \
    X(EVP_DecryptUpdate)             \
    X(EVP_DecryptFinal_ex)

// One pointer per function, named as the function is (C++ names the function by its qualified
// name, which the member of the same name does not hide).
#ifdef __cplusplus
#define VANTOREL_CRYPTO_FUNCTION_TYPE(name) decltype(&::name)
#else
#define VANTOREL_CRYPTO_FUNCTION_TYPE(name) __typeof__(&name)
#endif
struct vantorel_crypto {
#define VANTOREL_CRYPTO_MEMBER(name) VANTOREL_CRYPTO_FUNCTION_TYPE(name) name;
    VANTOREL_CRYPTO_FUNCTIONS(VANTOREL_CRYPTO_MEMBER)
#undef VANTOREL_CRYPTO_MEMBER
};

#ifdef __cplusplus
extern "C" {
#endif

// The bound table, loading the library on the first call. Never null: when the library cannot
// be loaded, every entry is a stand-in that fails as OpenSSL reports failure (0 or null; void
// functions do nothing), so a caller that did not check first gets an error, not a crash.
const struct vantorel_crypto* vantorel_crypto_functions(void);

#ifdef __cplusplus
}

#include "core/result.h"

namespace vantorel {

// The bound table, or why libcrypto cannot be loaded. Callers that report errors check this
// before their first call.
const Result<const vantorel_crypto*>& crypto_library();

// Binds the table from the library `soname` (for checking a library other than the one the
// process uses); the error names the library and the first function it lacks.
Result<vantorel_crypto> bind_crypto_library(const char* soname);

// The table used when the library cannot be loaded.
const vantorel_crypto& failing_crypto_functions();

}  // namespace vantorel
#endif
