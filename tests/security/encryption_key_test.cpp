/*
 * Settles which database key a start uses. get_or_create_encryption_key takes a key found in the
 * keyring or the key file; when there is none, the keyring is not locked and no encrypted database
 * exists, it makes a new key, which goes to the keyring or, if that is absent or refuses, to the
 * file. A damaged, locked or unreadable source ends in an error, because a replacement key could
 * not open an existing database. The tests use a scripted keyring and real files in a temporary
 * folder, and also check the hex form and the key file on their own.
 */
#include "security/encryption_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "security/key_file_store.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::TempDir;

// 64 digits for 32 bytes, in lower case because to_hex() output is compared with this text
// directly.
const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

// A keyring stand-in that answers with a fixed kind and records what was stored.
class FakeKeyring final : public SecretStore {
  public:
    explicit FakeKeyring(SecretLookup::Kind kind, std::string secret = {})
        : kind_(kind), secret_(std::move(secret)) {}
    std::string describe() const override { return "the fake keyring"; }
    SecretLookup lookup() override {
        ++lookups;
        SecretLookup out;
        out.kind = kind_;
        out.secret = secret_;
        out.error = kind_ == SecretLookup::Kind::Inaccessible ? "collection is locked" : "";
        return out;
    }
    Status store(std::string_view secret) override {
        if (refuse_store) return Error("store refused");
        // Kept apart from secret_, so lookup() goes on giving its fixed answer after a store.
        stored = std::string(secret);
        return {};
    }
    SecretLookup::Kind kind_;
    std::string secret_;
    bool refuse_store = false;
    std::optional<std::string> stored;
    int lookups = 0;
};

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file-type bits and keeps the permission, set-id and sticky bits. If stat fails,
    // the zeroed struct gives 0.
    return st.st_mode & 07777;
}

TEST(DatabaseKeyHex, RoundTripsAndNamesEveryDecodeFault) {
    auto key = decode_key_hex(kHex);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->bytes()[0], 0x00);
    EXPECT_EQ(key->bytes()[10], 0xaa);
    EXPECT_EQ(key->to_hex(), kHex);
    // Upper-case digits are accepted but come back in lower case.
    EXPECT_EQ(decode_key_hex("ABCDEF" + kHex.substr(6))->to_hex(), "abcdef" + kHex.substr(6));

    // Lengths in the messages count decoded bytes, so 62 digits give 31; positions count
    // characters from 0. The newline is shown by its code, not as itself.
    const std::pair<std::string, std::string> cases[] = {
        {kHex.substr(1), "Odd number of digits"},
        {kHex.substr(0, 62), "wrong length: 31 (expected 32)"},
        {kHex + "00", "wrong length: 33 (expected 32)"},
        {"", "wrong length: 0 (expected 32)"},
        {"0g" + kHex.substr(2), "Invalid character 'g' at position 1"},
        {std::string("\n1") + kHex.substr(2), "Invalid character 0x0a at position 0"},
    };
    for (const auto& [text, message] : cases) {
        auto r = decode_key_hex(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(KeyFile, AReplacementThatCannotBeRenamedOrFlushedKeepsTheOldKey) {
    TempDir dir;
    const std::filesystem::path path = dir / "db.key";
    ASSERT_TRUE(KeyFileStore(path).store(kHex).ok());
    // Well-formed key text, so the injected fault is what makes the store fail.
    const std::string other(64, 'a');
    for (const bool rename_fails : {true, false}) {
        testing::FaultyFileSystem faulty;
        faulty.fail_rename(rename_fails);
        faulty.fail_fsync(!rename_fails);
        KeyFileStore store(path, faulty);
        EXPECT_FALSE(store.store(other).ok()) << "rename fails: " << rename_fails;
        const SecretLookup found = store.lookup();
        ASSERT_EQ(found.kind, SecretLookup::Kind::Found);
        EXPECT_EQ(found.secret, kHex);
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

TEST(DatabaseKeyHex, GeneratedKeysDiffer) {
    auto a = generate_database_key();
    auto b = generate_database_key();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_FALSE(*a == *b);
}

// Members are built in declaration order, and data and file each use the one before, so they must
// not be reordered. Each test gets a new fixture, so no key file or database carries over.
struct KeyFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path data = dir / "data";
    KeyFileStore file{data / kKeyFileName};
    // The result points at the fixture's file and the given keyring, so both must outlive it;
    // keyring may be null.
    KeySources sources(FakeKeyring* keyring) {
        return {.keyring = keyring, .key_file = &file, .database_path = data / kDatabaseFileName};
    }
};

TEST_F(KeyFixture, StoredKeyInTheKeyringIsUsedAsItStands) {
    FakeKeyring keyring(SecretLookup::Kind::Found, kHex);
    auto key = get_or_create_encryption_key(sources(&keyring));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->to_hex(), kHex);
    EXPECT_FALSE(keyring.stored);
    EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST_F(KeyFixture, DamagedStoredKeyIsAnErrorNotAReplacement) {
    FakeKeyring keyring(SecretLookup::Kind::Found, kHex.substr(0, 62));
    auto key = get_or_create_encryption_key(sources(&keyring));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(),
              "stored key has wrong length: 31 (expected 32) (the fake keyring)");
    EXPECT_FALSE(keyring.stored);

    // An odd digit count fails in decoding, before there is a length to compare, and so has its
    // own wording. Both messages end with the keyring's describe() text.
    FakeKeyring odd(SecretLookup::Kind::Found, kHex.substr(1));
    EXPECT_EQ(get_or_create_encryption_key(sources(&odd)).error().message(),
              "stored key hex decode failed: Odd number of digits (the fake keyring)");
}

TEST_F(KeyFixture, NewKeyGoesToTheKeyringWhenItAnswers) {
    FakeKeyring keyring(SecretLookup::Kind::NotStored);
    auto key = get_or_create_encryption_key(sources(&keyring));
    ASSERT_TRUE(key.ok()) << key.error().message();
    ASSERT_TRUE(keyring.stored);
    EXPECT_EQ(*keyring.stored, key->to_hex());
    EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST_F(KeyFixture, WithoutAKeyringTheKeyFileIsPrivateAndReusedNextTime) {
    FakeKeyring keyring(SecretLookup::Kind::Unavailable);
    auto first = get_or_create_encryption_key(sources(&keyring));
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_FALSE(keyring.stored);
    ASSERT_TRUE(std::filesystem::exists(file.path()));
    EXPECT_EQ(mode_of(file.path()), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    // 64 digits and a newline; later reads must drop that newline to get the same key.
    EXPECT_EQ(testing::read_file(file.path()), first->to_hex() + "\n");

    // The database now exists; the next start must find the same key.
    testing::write_file(data / kDatabaseFileName, std::string(4096, '\x5a'));
    // The file written above has no SQLite header, so it counts as encrypted; a start that missed
    // the key file would fail here instead of making a key.
    auto second = get_or_create_encryption_key(sources(&keyring));
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_TRUE(*first == *second);
    // With no keyring object at all the file is read the same way.
    auto third = get_or_create_encryption_key(sources(nullptr));
    ASSERT_TRUE(third.ok());
    EXPECT_TRUE(*first == *third);
}

TEST_F(KeyFixture, KeyringThatRefusesTheNewKeyFallsBackToTheKeyFile) {
    FakeKeyring keyring(SecretLookup::Kind::NotStored);
    keyring.refuse_store = true;
    auto key = get_or_create_encryption_key(sources(&keyring));
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(testing::read_file(file.path()), key->to_hex() + "\n");
}

TEST_F(KeyFixture, LockedKeyringIsNeverTakenForAMissingKey) {
    FakeKeyring keyring(SecretLookup::Kind::Inaccessible);
    // Inaccessible means a key may exist but cannot be read, so no new one may be made, unlike
    // with Unavailable or NotStored.
    auto key = get_or_create_encryption_key(sources(&keyring));
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message().find("unlock the keyring"), std::string::npos)
        << key.error().message();
    EXPECT_NE(key.error().message().find("collection is locked"), std::string::npos);
    EXPECT_FALSE(keyring.stored);
    EXPECT_FALSE(std::filesystem::exists(file.path()));

    // A key kept in the key file still opens the index while the keyring is locked.
    ASSERT_TRUE(file.store(kHex).ok());
    // The key file is consulted before the locked keyring is reported as an error.
    auto from_file = get_or_create_encryption_key(sources(&keyring));
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ(from_file->to_hex(), kHex);
}

TEST_F(KeyFixture, ExistingEncryptedDatabaseWithoutItsKeyIsLeftAlone) {
    const std::string content(8192, '\x7e');
    testing::write_file(data / kDatabaseFileName, content);
    FakeKeyring keyring(SecretLookup::Kind::NotStored);
    auto key = get_or_create_encryption_key(sources(&keyring));
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message().find("exists but its key is in neither"), std::string::npos)
        << key.error().message();
    EXPECT_FALSE(keyring.stored);
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    EXPECT_EQ(testing::read_file(data / kDatabaseFileName), content);
}

TEST_F(KeyFixture, EmptyOrPlaintextDatabaseMayGetANewKey) {
    // The explicit length 16 keeps the NUL that ends SQLite's file header; with the zeros added
    // below the file is 4096 bytes long.
    std::string plain("SQLite format 3\0", 16);
    plain += std::string(4080, '\0');
    for (const std::string& content : {std::string(), plain}) {
        testing::write_file(data / kDatabaseFileName, content);
        // A new fake each round: the key from the first round is forgotten, so the second also
        // starts with none.
        FakeKeyring keyring(SecretLookup::Kind::NotStored);
        auto key = get_or_create_encryption_key(sources(&keyring));
        EXPECT_TRUE(key.ok()) << content.size();
        EXPECT_TRUE(keyring.stored);
    }
}

TEST_F(KeyFixture, UnreadableKeyFileIsAnError) {
    std::filesystem::create_directories(file.path());  // a folder where the file should be
    FakeKeyring keyring(SecretLookup::Kind::Unavailable);
    auto key = get_or_create_encryption_key(sources(&keyring));
    // A path that exists but cannot be read must not pass for a missing key file, or a second key
    // would be made.
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message().find("cannot read the key file"), std::string::npos)
        << key.error().message();
}

}  // namespace
}  // namespace vantorel
