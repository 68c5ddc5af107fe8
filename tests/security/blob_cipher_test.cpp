/*
 * Checks AES-GCM encryption of byte strings and the blob layout that the whole-string, in-place
 * and piecewise routes share: a 12-byte nonce, the ciphertext, then a 16-byte tag, 28 bytes more
 * than the text. Blobs sealed in place are opened with decrypt, and blobs from encrypt are fed to
 * a BlobDecryptor in pieces, which shows that the routes agree on the format. Several refusals are
 * checked by their message text, so changing the wording breaks these tests.
 */
#include "security/blob_cipher.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

// Keys made with different fills differ in all bytes but the first, which is set after the fill
// and so is 0x42 in each.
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
    // 31 is odd, so the values run through all 256 bytes before repeating.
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

TEST(BlobCipher, SealingInPlaceGivesABlobThatDecryptsToTheText) {
    const DatabaseKey key = key_of(9);
    for (const std::string& plain :
         {std::string(), std::string("vectors"), std::string(70000, 'q')}) {
        // The caller makes the room first: zero bytes for the nonce, the text, zero bytes for the
        // tag. Sealing then fills both ends and overwrites the text.
        std::string blob(kBlobNonceSize, '\0');
        blob += plain;
        blob.append(kBlobTagSize, '\0');
        ASSERT_TRUE(seal_in_place(key, blob).ok());
        // An empty text leaves an empty slice, which is compared with "x" so that the check still
        // holds.
        EXPECT_NE(blob.substr(kBlobNonceSize, plain.size()), plain.empty() ? "x" : plain);
        auto back = decrypt(key, blob);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, plain);
    }
    std::string small(kBlobOverhead - 1, '\0');
    auto refused = seal_in_place(key, small);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "AES-GCM encrypt failed: blob of 27 bytes has no room for nonce and tag");
}

TEST(BlobCipher, EveryBlobHasAFreshNonce) {
    const DatabaseKey key = key_of(9);
    auto a = encrypt(key, "same text");
    auto b = encrypt(key, "same text");
    ASSERT_TRUE(a.ok() && b.ok());
    // Under one key, GCM must not use a nonce twice: two texts sealed with the same one would
    // reveal their XOR.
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
        // One flipped bit in any of the 45 bytes (12 + 17 + 16) must be enough.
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

TEST(BlobCipher, ADecryptorFedInPiecesGivesTheTextAndChecksTheTagAtTheEnd) {
    const DatabaseKey key = key_of(5);
    std::string plain(100'003, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 13 + 1);
    const std::string blob = encrypt(key, plain).value();
    const std::string_view nonce = std::string_view(blob).substr(0, 12);
    const std::string_view cipher = std::string_view(blob).substr(12, plain.size());
    const std::string_view tag = std::string_view(blob).substr(12 + plain.size());
    // Uneven pieces, each decrypted in place.
    auto run = [&](std::string_view tag_given) -> Result<std::string> {
        VANTOREL_ASSIGN_OR_RETURN(BlobDecryptor d, BlobDecryptor::start(key, nonce));
        std::string out(cipher);
        // Piece sizes are 1, 4, 13, 40 and so on, cut at the end to what remains; at moves on by
        // the old n before n grows.
        for (size_t at = 0, n = 1; at < out.size(); at += n, n = n * 3 + 1) {
            n = std::min(n, out.size() - at);
            VANTOREL_TRY(d.update(std::string_view(out).substr(at, n), out.data() + at));
        }
        // The text in out is unverified until this succeeds, so it is returned only afterwards.
        VANTOREL_TRY(d.finish(tag_given));
        return out;
    };
    auto whole = run(tag);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(*whole, plain);
    std::string bad_tag(tag);
    bad_tag[15] = static_cast<char>(bad_tag[15] ^ 0x80);
    // The second tag is the correct one cut to 15 bytes; it must fail like a wrong one.
    for (const std::string_view t : {std::string_view(bad_tag), tag.substr(0, 15)}) {
        auto r = run(t);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().rfind("AES-GCM decrypt failed (tag mismatch?): ", 0), 0u)
            << r.error().message();
    }
    EXPECT_FALSE(BlobDecryptor::start(key, nonce.substr(0, 11)).ok());
}

}  // namespace
}  // namespace vantorel
