/*
 * Hands out one lazily built hub client behind a mutex: a caller gets the stored one, or builds it
 * from a copy of the base options with its own cache folder filled in.
 */
#include "ml/hub_api.h"

#include "core/logging.h"

#ifndef VANTOREL_HUB_ENDPOINT
#error "VANTOREL_HUB_ENDPOINT must be set by the build"
#endif

namespace vantorel::ml {

namespace {
constexpr const char* kHubApiLogTarget = "app_lib::ml";
}

HubApi::HubApi(HubClientOptions base) : base_(std::move(base)) {}

Result<std::shared_ptr<HubClient>> HubApi::client(
    const std::optional<std::filesystem::path>& cache_dir) {
    // Building under the lock keeps concurrent first callers to one client; building does
    // no network access.
    std::lock_guard lock(mutex_);
    if (client_) return client_;
    VLOG_INFO(kHubApiLogTarget, "[hf] building api client (endpoint {})", base_.endpoint);
    HubClientOptions options = base_;
    VLOG_INFO(kHubApiLogTarget, "[hf] builder constructed");
    if (cache_dir) {
        // Noted before the build, so the folder stays on record even when the build then fails.
        if (!recorded_dir_) recorded_dir_ = *cache_dir;
        options.cache_dir = *cache_dir;
    } else {
        // Drops any folder `base_` carries, so that build() picks its default.
        options.cache_dir.reset();
    }
    VANTOREL_ASSIGN_OR_RETURN(auto built, HubClient::build(std::move(options)));
    VLOG_INFO(kHubApiLogTarget, "[hf] api client built");
    client_ = std::move(built);
    return client_;
}

std::optional<std::filesystem::path> HubApi::recorded_cache_dir() const {
    std::lock_guard lock(mutex_);
    return recorded_dir_;
}

const std::string& default_hub_endpoint() {
    // Set up on first use, so callers can keep the returned reference.
    static const std::string endpoint = VANTOREL_HUB_ENDPOINT;
    return endpoint;
}

}  // namespace vantorel::ml
