// The Secret Service (GNOME Keyring, KWallet's bridge) through libsecret: one entry named
// by service and account attributes in the default collection. Blocking D-Bus calls; run it
// on a worker, never on the GTK main loop. One instance per caller.
#pragma once

#include <string>

#include "security/secret_store.h"

namespace vantorel {

class SecretServiceStore final : public SecretStore {
  public:
    SecretServiceStore(std::string service, std::string account);

    std::string describe() const override { return "the Secret Service"; }
    // Searches locked and unlocked items alike, so a locked keyring that holds the entry
    // reads as Inaccessible, not as NotStored.
    SecretLookup lookup() override;
    Status store(std::string_view secret) override;

    // Removes the entry (tests and manual resets); success when there is none.
    Status erase();

  private:
    const std::string service_;
    const std::string account_;
};

}  // namespace vantorel
