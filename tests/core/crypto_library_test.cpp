#include "core/crypto_library.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel {
namespace {

TEST(CryptoLibrary, ALibraryLackingAFunctionIsAnErrorNamingIt) {
    auto bound = bind_crypto_library("libc.so.6");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message(), "libc.so.6 lacks the symbol OpenSSL_version");
}

TEST(CryptoLibrary, TheProcessTableIsTheLoadedLibrary) {
    const auto& lib = crypto_library();
    ASSERT_TRUE(lib.ok()) << lib.error().message();
    EXPECT_EQ(vantorel_crypto_functions(), *lib);
    EXPECT_EQ(std::string((*lib)->OpenSSL_version(OPENSSL_VERSION)).rfind("OpenSSL 3", 0), 0u);
}

// Without the library every call fails the way OpenSSL reports failure, so code that calls
// before checking (the database engine's cipher provider) gets an error instead of a crash.
TEST(CryptoLibrary, TheStandInTableFailsEveryCall) {
    const vantorel_crypto& none = failing_crypto_functions();
#define VANTOREL_EXPECT_BOUND(name) EXPECT_NE(none.name, nullptr) << #name;
    VANTOREL_CRYPTO_FUNCTIONS(VANTOREL_EXPECT_BOUND)
#undef VANTOREL_EXPECT_BOUND
    unsigned char buffer[16] = {};
    EXPECT_EQ(none.RAND_bytes(buffer, sizeof buffer), 0);
    EXPECT_EQ(none.EVP_sha256(), nullptr);
    EXPECT_EQ(none.EVP_CIPHER_CTX_new(), nullptr);
    EXPECT_EQ(none.EVP_CipherInit_ex(nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(none.ERR_get_error(), 0u);
    EXPECT_STREQ(none.OpenSSL_version(OPENSSL_VERSION), "");
    EXPECT_STREQ(none.OBJ_nid2sn(0), "");
    none.EVP_CIPHER_CTX_free(nullptr);
    none.RAND_add(buffer, sizeof buffer, 0.0);
}

}  // namespace
}  // namespace vantorel
