// These tests talk to a real Secret Service: run_with_keyring.sh starts a private
// gnome-keyring-daemon for the SecretService and SecretServiceLocked groups and none for the
// NoSecretService group.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "security/encryption_key.h"
#include "security/key_file_store.h"
#include "security/secret_service_store.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using testing::TempDir;

const std::string kSecretServiceHex =
    "ffeeddccbbaa99887766554433221100fedcba98765432100123456789abcdef";

TEST(SecretService, StoresAndFindsTheEntry) {
    SecretServiceStore store("Vantorel-test", "roundtrip");
    // Clears what an earlier run may have left; erasing an entry that is not there must succeed
    // too.
    ASSERT_TRUE(store.erase().ok());
    EXPECT_EQ(store.lookup().kind, SecretLookup::Kind::NotStored);
    ASSERT_TRUE(store.store(kSecretServiceHex).ok());
    SecretLookup got = store.lookup();
    ASSERT_EQ(got.kind, SecretLookup::Kind::Found) << got.error;
    EXPECT_EQ(got.secret, kSecretServiceHex);
    // Another account of the same service is a different entry.
    EXPECT_EQ(SecretServiceStore("Vantorel-test", "other").lookup().kind,
              SecretLookup::Kind::NotStored);
}

TEST(SecretService, NewKeyIsKeptInTheKeyringAndFoundAgain) {
    TempDir dir;
    SecretServiceStore keyring("Vantorel-test", "new-key");
    ASSERT_TRUE(keyring.erase().ok());
    KeyFileStore file(dir / "data" / kKeyFileName);
    KeySources sources{
        .keyring = &keyring, .key_file = &file, .database_path = dir / "data" / kDatabaseFileName};
    auto first = get_or_create_encryption_key(sources);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    // A second store object, so the secret must come from the service and not from the first
    // object's memory.
    SecretServiceStore again("Vantorel-test", "new-key");
    EXPECT_EQ(again.lookup().secret, first->to_hex());
    // No database file is written, so a lost keyring entry would show as a different key here, not
    // as an error.
    auto second = get_or_create_encryption_key(sources);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(*first == *second);
}

TEST(SecretService, ProcessKeyIsWorkedOutOnce) {
    TempDir dir;
    ASSERT_TRUE(SecretServiceStore("Vantorel", "index_encryption_key").erase().ok());
    auto a = current_encryption_key(dir.path());
    ASSERT_TRUE(a.ok()) << a.error().message();
    // The keyring entry changes behind the process's back: the process keeps its key.
    ASSERT_TRUE(
        SecretServiceStore("Vantorel", "index_encryption_key").store(kSecretServiceHex).ok());
    // Same folder as before, so the key comes from what the process remembers. A fresh lookup
    // would return kSecretServiceHex.
    auto b = current_encryption_key(dir.path());
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(*a == *b);
    EXPECT_NE(b->to_hex(), kSecretServiceHex);
}

TEST(SecretServiceLocked, LockedCollectionReadsAsInaccessibleAndNoKeyIsMade) {
    TempDir dir;
    SecretServiceStore keyring("Vantorel-test", "locked");
    // Stored while the collection is still open, so that there is a real entry for the lock to
    // hide.
    ASSERT_TRUE(keyring.store(kSecretServiceHex).ok());

    // The GLib calls below report through this pointer, which has to be null before each of them;
    // the checks in between stop the test at the first failure.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << (error ? error->message : "");
    // The list holds only pointers: freeing it leaves the collection alone, which is why the
    // references are dropped separately afterwards.
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    // An entry exists but its secret cannot be read. Reporting that as NotStored would let a
    // second key be made.
    SecretLookup got = keyring.lookup();
    EXPECT_EQ(got.kind, SecretLookup::Kind::Inaccessible);
    EXPECT_TRUE(got.secret.empty());

    KeyFileStore file(dir / "data" / kKeyFileName);
    // There is neither a database nor a key file, so the locked keyring is the only thing that
    // prevents a new key.
    auto key = get_or_create_encryption_key({.keyring = &keyring,
                                             .key_file = &file,
                                             .database_path = dir / "data" / kDatabaseFileName});
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message().find("unlock the keyring"), std::string::npos)
        << key.error().message();
    EXPECT_FALSE(std::filesystem::exists(file.path()));
}

TEST(NoSecretService, KeyGoesToThePrivateKeyFile) {
    TempDir dir;
    SecretServiceStore keyring(kKeyringService, kKeyringAccount);
    SecretLookup probe = keyring.lookup();
    // Unavailable, unlike Inaccessible, means that no keyring answers, so a new key may be made
    // and put in the key file.
    EXPECT_EQ(probe.kind, SecretLookup::Kind::Unavailable);
    EXPECT_FALSE(probe.error.empty());

    KeyFileStore file(dir / "data" / kKeyFileName);
    auto key = get_or_create_encryption_key({.keyring = &keyring,
                                             .key_file = &file,
                                             .database_path = dir / "data" / kDatabaseFileName});
    ASSERT_TRUE(key.ok()) << key.error().message();
    std::cout << "key file: " << file.path() << "\n";
    EXPECT_EQ(testing::read_file(file.path()), key->to_hex() + "\n");
}

// Two data folders in one process: each has its own key file, and each call gets its own
// folder's key back, whichever folder was asked first or last.
TEST(NoSecretService, EachDataFolderKeepsItsOwnKey) {
    TempDir first, second;
    auto a = current_encryption_key(first.path());
    ASSERT_TRUE(a.ok()) << a.error().message();
    auto b = current_encryption_key(second.path());
    ASSERT_TRUE(b.ok()) << b.error().message();
    // One key remembered for the whole process would make these equal.
    EXPECT_FALSE(*a == *b);
    EXPECT_EQ(testing::read_file(first / kKeyFileName), a->to_hex() + "\n");
    EXPECT_EQ(testing::read_file(second / kKeyFileName), b->to_hex() + "\n");
    // Asked again after the other folder, so handing back the latest key would fail.
    auto a_again = current_encryption_key(first.path());
    ASSERT_TRUE(a_again.ok());
    EXPECT_TRUE(*a_again == *a);
    // Appending an empty path adds a trailing slash; the spelling differs but the folder, and so
    // the key, is the same.
    auto b_again = current_encryption_key(second.path() / "");
    ASSERT_TRUE(b_again.ok());
    EXPECT_TRUE(*b_again == *b);
}

}  // namespace
}  // namespace vantorel
