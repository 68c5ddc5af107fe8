#include "security/secret_store.h"

#include <openssl/crypto.h>

namespace vantorel {

SecretLookup::~SecretLookup() {
    OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace vantorel
