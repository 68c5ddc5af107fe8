// Finding or making the process's database key. The key is 32 random bytes made once and
// kept in the Secret Service, or, where none answers, in a 0600 key file of the
// application-data folder. It is never derived from machine facts and never built in. An
// encrypted database whose key cannot be found is never given a new key: that would make it
// unreadable, so the caller gets an error instead.
//
// `current_encryption_key` holds one key per application-data folder: the first successful
// call for a folder fixes its key and every later call for that folder returns it; concurrent
// first calls wait for one initialisation. Any thread.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "security/database_key.h"
#include "security/secret_store.h"

namespace vantorel {

inline constexpr const char* kKeyringService = "Vantorel";
inline constexpr const char* kKeyringAccount = "index_encryption_key";
inline constexpr const char* kKeyFileName = "index_encryption.key";
inline constexpr const char* kDatabaseFileName = "vantorel.db";

struct KeySources {
    SecretStore* keyring = nullptr;   // asked first; may be null (no keyring at all)
    SecretStore* key_file = nullptr;  // asked when the keyring holds nothing; required
    // The database whose existence forbids making a new key.
    std::filesystem::path database_path;
};

// Whether `path` is a database that needs the existing key: a non-empty file that does not
// start with the plain SQLite header. A plaintext database is converted under a new key, so
// it does not count.
bool is_encrypted_database_file(const std::filesystem::path& path);

// Secret Service first, then the key file; when neither holds a key and the database does
// not exist yet, makes a new key and keeps it in the keyring (or, failing that, in the key
// file). Errors name where the key was looked for.
Result<DatabaseKey> get_or_create_encryption_key(const KeySources& sources);

// The key of the application-data folder `data_dir` (its key file and database): the first
// success for the folder is kept for the life of the process, so a second folder in the same
// process gets its own key, never the first one's. A failure is not kept, so a later call may
// try again.
Result<DatabaseKey> current_encryption_key(const std::filesystem::path& data_dir);

// The default folder: app_data_base_dir().
Result<DatabaseKey> current_encryption_key();

}  // namespace vantorel
