/*
 * Overwrites the secret in the destructor body, which runs before the string member frees its
 * buffer.
 */
#include "security/secret_store.h"

#include "core/secure_memory.h"

namespace vantorel {

SecretLookup::~SecretLookup() {
    wipe_secret(secret.data(), secret.size());
}

}  // namespace vantorel
