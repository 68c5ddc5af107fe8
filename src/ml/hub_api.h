// The shared hub client: built by the first call that needs it and shared afterwards, together
// with the cache folder that first call recorded. `HubApi` is the once-built cell; the
// application's model source owns one on the build's endpoint, and tests make their own. All
// methods may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "ml/hub_client.h"

namespace vantorel::ml {

class HubApi {
  public:
    // `base` gives the endpoint and transfer options; the cache folder comes from the call.
    explicit HubApi(HubClientOptions base);

    // The shared client; the first successful call builds it with `cache_dir` (the client's
    // default folder when none) and later calls ignore their argument. A failed build stores
    // nothing, so a later call tries again.
    Result<std::shared_ptr<HubClient>> client(
        const std::optional<std::filesystem::path>& cache_dir);
    // The cache folder recorded by the first call that gave one.
    std::optional<std::filesystem::path> recorded_cache_dir() const;

  private:
    const HubClientOptions base_;
    mutable std::mutex mutex_;
    std::shared_ptr<HubClient> client_;                  // guarded by mutex_
    std::optional<std::filesystem::path> recorded_dir_;  // guarded by mutex_
};

// The mirror's base address this build was configured with.
const std::string& default_hub_endpoint();

}  // namespace vantorel::ml
