// A place that keeps the database key's text: the Secret Service, or a private key file.
// A lookup tells "nothing stored here" apart from "something may be stored but cannot be
// read" (a locked keyring), because only the first allows making a new key. Implementations
// are owned by their caller; one instance is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace vantorel {

struct SecretLookup {
    enum class Kind {
        Found,         // `secret` holds the stored text
        NotStored,     // the store answers and holds no entry
        Unavailable,   // the store does not answer at all (no Secret Service on the bus)
        Inaccessible,  // an entry exists or may exist but cannot be read (locked keyring)
    };
    Kind kind = Kind::NotStored;
    std::string secret;
    std::string error;  // why, for Unavailable and Inaccessible

    ~SecretLookup();  // wipes `secret`
};

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // What this store is, for messages: "the Secret Service", "the key file /x/y".
    virtual std::string describe() const = 0;
    virtual SecretLookup lookup() = 0;
    virtual Status store(std::string_view secret) = 0;
};

}  // namespace vantorel
