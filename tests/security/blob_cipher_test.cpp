#include "security/blob_cipher.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

DatabaseKey key_of(uint8_t fill) {
    DatabaseKey::Bytes b{};
    b.fill(fill);
    b[0] = 0x42;
    return DatabaseKey(b);
}

TEST(BlobCipher, ShortBlobsAreRejectedWithTheirLength) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{27}}) {
        auto r = decrypt(key_of(1), std::string(n, 'x'));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().message(),
                  "encrypted blob too short: " + std::to_string(n) + " bytes (need at least 28)");
    }
}

TEST(BlobCipher, RoundTripsAndIsExactlyTwentyEightBytesLonger) {
    const DatabaseKey key = key_of(7);
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    for (const std::string& plain :
         {std::string(), std::string("v"), std::string("\0\x01\xff", 3), big}) {
        auto blob = encrypt(key, plain);
        ASSERT_TRUE(blob.ok()) << blob.error().message();
        EXPECT_EQ(blob->size(), plain.size() + 28);
        auto back = decrypt(key, *blob);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, plain);
    }
}

TEST(BlobCipher, EveryBlobHasAFreshNonce) {
    const DatabaseKey key = key_of(9);
    auto a = encrypt(key, "same text");
    auto b = encrypt(key, "same text");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*decrypt(key, *a), "same text");
    EXPECT_EQ(*decrypt(key, *b), "same text");
}

TEST(BlobCipher, AnyChangedByteOrAnotherKeyFailsTheTagCheck) {
    const DatabaseKey key = key_of(3);
    auto blob = encrypt(key, "vector list bytes");
    ASSERT_TRUE(blob.ok());
    const std::string prefix = "AES-GCM decrypt failed (tag mismatch?): ";
    // Nonce, ciphertext and tag positions alike.
    for (size_t i = 0; i < blob->size(); ++i) {
        std::string bad = *blob;
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        auto r = decrypt(key, bad);
        ASSERT_FALSE(r.ok()) << "byte " << i;
        EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    }
    auto other = decrypt(key_of(4), *blob);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message().rfind(prefix, 0), 0u);
    // A truncated blob (tag cut short) also fails rather than returning a partial text.
    EXPECT_FALSE(decrypt(key, blob->substr(0, blob->size() - 1)).ok());
}

}  // namespace
}  // namespace vantorel
