/*
 * Finds the database key or, only when nothing could depend on an older one, makes it. A request
 * resolves the data folder and looks in a per-process cache; on a miss it asks the keyring, then
 * the key file. Only if neither holds a key and no database might need one is a new key generated,
 * and it is returned only after one of the stores has kept it. A mutex covers the cache and the
 * whole search.
 */
#include "security/encryption_key.h"

#include <fcntl.h>

#include <cstring>
#include <map>
#include <mutex>

#include "core/file_io.h"
#include "core/logging.h"
#include "core/secure_memory.h"
#include "core/unique_fd.h"
#include "security/key_file_store.h"
#include "security/secret_service_store.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEncryptionKeyLogTarget = "app_lib::security";
// The 16 bytes that open an unencrypted SQLite file, the closing NUL included.
constexpr char kSqliteHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                    'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Holds a reference, so it must be declared after the string it wipes: it is then destroyed first,
// on each way out of the scope.
struct Wipe {
    std::string& s;
    ~Wipe() { wipe_secret(s.data(), s.size()); }
};

// A decoding failure is passed on as corrupt whatever its first code, so callers see damage to the
// store and not a bad argument.
Result<DatabaseKey> decode_stored(const SecretLookup& found, const SecretStore& store) {
    auto key = decode_key_hex(found.secret);
    if (key) return key;
    // Either way the stored key is damaged; only the wording differs.
    const std::string& why = key.error().message();
    // The inner message completes the sentence: "stored key has wrong length: 31 (expected 32)".
    if (key.error().is(ErrorCode::corrupt))
        return make_error(ErrorCode::corrupt, "stored key has {} ({})", why, store.describe());
    return make_error(ErrorCode::corrupt, "stored key hex decode failed: {} ({})", why,
                      store.describe());
}

}  // namespace

// Answers true in doubt, because a false lets a new key be made. False needs a missing file, an
// empty one or the plain SQLite header; a file of 10 bytes or a failed read counts as encrypted.
bool is_encrypted_database_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // A file that exists but cannot be opened may still be an encrypted database.
        std::error_code ec;
        // exists() gives false both for a missing file and for a failed check; only the failed
        // check sets ec, which is tested after the call.
        return fs::exists(path, ec) || ec;
    }
    char head[sizeof kSqliteHeader] = {};
    ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n == 0) return false;  // empty: a new database is made in its place
    if (n == static_cast<ssize_t>(sizeof head) &&
        std::memcmp(head, kSqliteHeader, sizeof head) == 0)
        return false;
    return true;
}

// `key_file` must not be null, while `keyring` may be. A key that is found but damaged ends the
// search with an error; it is never replaced.
Result<DatabaseKey> get_or_create_encryption_key(const KeySources& sources) {
    SecretStore& key_file = *sources.key_file;
    // Set only when the keyring replied that it holds no key; only then is a new key offered to
    // it.
    bool keyring_answers = false;
    std::string keyring_problem;  // set when the keyring may hold the key but cannot give it

    if (sources.keyring != nullptr) {
        SecretLookup got = sources.keyring->lookup();
        switch (got.kind) {
            case SecretLookup::Kind::Found:
                return decode_stored(got, *sources.keyring);
            case SecretLookup::Kind::NotStored:
                keyring_answers = true;
                break;
            case SecretLookup::Kind::Unavailable:
                VLOG_WARN(kEncryptionKeyLogTarget, "keyring access failed ({}); using {}",
                          got.error, key_file.describe());
                break;
            case SecretLookup::Kind::Inaccessible:
                keyring_problem = got.error;
                VLOG_WARN(kEncryptionKeyLogTarget, "keyring access failed ({}); trying {}",
                          got.error, key_file.describe());
                break;
        }
    }

    SecretLookup from_file = key_file.lookup();
    if (from_file.kind == SecretLookup::Kind::Found) return decode_stored(from_file, key_file);
    // A key file that cannot be read may still hold the key, so this is not treated as absence.
    if (from_file.kind != SecretLookup::Kind::NotStored)
        return make_error("cannot read {}: {}", key_file.describe(), from_file.error);
    // This waits until the key file has been tried, since a key there makes the locked keyring
    // irrelevant.
    if (!keyring_problem.empty())
        return make_error(
            "the database key cannot be read from the Secret Service ({}); unlock the "
            "keyring and start Vantorel again",
            keyring_problem);

    // The last check before a key is made; an absent, empty or unencrypted database passes.
    if (is_encrypted_database_file(sources.database_path))
        return make_error(
            "the encrypted database {} exists but its key is in neither the Secret Service nor "
            "{}; no new key is made, since the database could then never be read again. "
            "Restore the key, or move the database away to start a new index",
            sources.database_path.string(), key_file.describe());

    VANTOREL_ASSIGN_OR_RETURN(DatabaseKey key, generate_database_key());
    std::string hex = key.to_hex();
    Wipe wipe{hex};
    if (keyring_answers) {
        // If the keyring refuses the key, control falls through to the key file.
        Status stored = sources.keyring->store(hex);
        if (stored) {
            VLOG_INFO(kEncryptionKeyLogTarget, "[Vantorel] new database key stored in {}",
                      sources.keyring->describe());
            return key;
        }
        VLOG_WARN(kEncryptionKeyLogTarget, "keyring store failed ({}); keeping the key in {}",
                  stored.error().message(), key_file.describe());
    }
    Status written = key_file.store(hex);
    // With no store holding the key, returning it would let data be encrypted that no later run
    // could read.
    if (!written) return std::move(written).error().context("cannot keep the new database key");
    VLOG_INFO(kEncryptionKeyLogTarget, "[Vantorel] new database key stored in {}",
              key_file.describe());
    return key;
}

Result<DatabaseKey> current_encryption_key(const fs::path& data_dir) {
    static std::mutex mutex;
    // Guarded by mutex: each folder's key, set at its first success and never changed.
    static std::map<fs::path, DatabaseKey> keys;
    // One entry per folder however it is spelled ("dir", "dir/", a link to it).
    std::error_code ec;
    // weakly_canonical also accepts a folder that does not exist yet; if it fails, the path is
    // made absolute and tidied by its text alone.
    fs::path folder = fs::weakly_canonical(data_dir, ec);
    if (ec) folder = fs::absolute(data_dir, ec).lexically_normal();
    // "/a/dir/" has an empty last part, so its parent is "/a/dir"; the root "/" is its own parent.
    if (!folder.has_filename()) folder = folder.parent_path();
    // Held through the search and the creation, so that two first callers cannot each make a key.
    std::lock_guard lock(mutex);
    if (auto it = keys.find(folder); it != keys.end()) return it->second;
    // The keyring entry has the same name for each folder, while the key file lies in the folder
    // itself.
    SecretServiceStore keyring(kKeyringService, kKeyringAccount);
    KeyFileStore file(data_dir / kKeyFileName);
    auto got = get_or_create_encryption_key(
        {.keyring = &keyring, .key_file = &file, .database_path = data_dir / kDatabaseFileName});
    // A failure is not cached, so the next call searches again, for instance after the keyring has
    // been unlocked.
    if (!got) {
        VLOG_ERROR(kEncryptionKeyLogTarget, "encryption key init failed ({})",
                   got.error().message());
        return got;
    }
    keys.emplace(std::move(folder), *got);
    return got;
}

Result<DatabaseKey> current_encryption_key() {
    VANTOREL_ASSIGN_OR_RETURN(fs::path dir, app_data_base_dir());
    return current_encryption_key(dir);
}

}  // namespace vantorel
