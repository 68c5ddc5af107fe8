/* Included ahead of the database engine's amalgamation (see CMakeLists.txt): its OpenSSL cipher
   provider then calls libcrypto through the table of core/crypto_library.h, loaded on first
   use, instead of linking the library. The OpenSSL headers are read here first, so the
   amalgamation's own includes of them add nothing, and each function the provider calls
   (directly or through OpenSSL's compatibility macros) becomes a call through the table. */
#pragma once

#include "core/crypto_library.h"

#define VANTOREL_CRYPTO_CALL(name) (vantorel_crypto_functions()->name)

#define OpenSSL_version VANTOREL_CRYPTO_CALL(OpenSSL_version)
#define ERR_get_error VANTOREL_CRYPTO_CALL(ERR_get_error)
#define ERR_error_string VANTOREL_CRYPTO_CALL(ERR_error_string)
#define RAND_bytes VANTOREL_CRYPTO_CALL(RAND_bytes)
#define RAND_add VANTOREL_CRYPTO_CALL(RAND_add)
#define OBJ_nid2sn VANTOREL_CRYPTO_CALL(OBJ_nid2sn)
#define EVP_sha1 VANTOREL_CRYPTO_CALL(EVP_sha1)
#define EVP_sha256 VANTOREL_CRYPTO_CALL(EVP_sha256)
#define EVP_sha512 VANTOREL_CRYPTO_CALL(EVP_sha512)
#define EVP_MD_get_size VANTOREL_CRYPTO_CALL(EVP_MD_get_size)
#define EVP_MAC_fetch VANTOREL_CRYPTO_CALL(EVP_MAC_fetch)
#define EVP_MAC_free VANTOREL_CRYPTO_CALL(EVP_MAC_free)
#define EVP_MAC_CTX_new VANTOREL_CRYPTO_CALL(EVP_MAC_CTX_new)
#define EVP_MAC_CTX_free VANTOREL_CRYPTO_CALL(EVP_MAC_CTX_free)
#define EVP_MAC_init VANTOREL_CRYPTO_CALL(EVP_MAC_init)
#define EVP_MAC_update VANTOREL_CRYPTO_CALL(EVP_MAC_update)
#define EVP_MAC_final VANTOREL_CRYPTO_CALL(EVP_MAC_final)
#define PKCS5_PBKDF2_HMAC VANTOREL_CRYPTO_CALL(PKCS5_PBKDF2_HMAC)
#define EVP_aes_256_cbc VANTOREL_CRYPTO_CALL(EVP_aes_256_cbc)
#define EVP_CIPHER_get_nid VANTOREL_CRYPTO_CALL(EVP_CIPHER_get_nid)
#define EVP_CIPHER_get_key_length VANTOREL_CRYPTO_CALL(EVP_CIPHER_get_key_length)
#define EVP_CIPHER_get_iv_length VANTOREL_CRYPTO_CALL(EVP_CIPHER_get_iv_length)
#define EVP_CIPHER_get_block_size VANTOREL_CRYPTO_CALL(EVP_CIPHER_get_block_size)
#define EVP_CIPHER_CTX_new VANTOREL_CRYPTO_CALL(EVP_CIPHER_CTX_new)
#define EVP_CIPHER_CTX_free VANTOREL_CRYPTO_CALL(EVP_CIPHER_CTX_free)
#define EVP_CIPHER_CTX_set_padding VANTOREL_CRYPTO_CALL(EVP_CIPHER_CTX_set_padding)
#define EVP_CipherInit_ex VANTOREL_CRYPTO_CALL(EVP_CipherInit_ex)
#define EVP_CipherUpdate VANTOREL_CRYPTO_CALL(EVP_CipherUpdate)
#define EVP_CipherFinal_ex VANTOREL_CRYPTO_CALL(EVP_CipherFinal_ex)
