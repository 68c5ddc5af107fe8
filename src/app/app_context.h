// The build-time application context: identity and version, the three windows, the security
// policy of every page, the update feed and its key, and the schemes that serve the pages and
// local files. Built once, read-only afterwards; any thread may read it.
#pragma once

#include <string>
#include <vector>

#include "platform/window_config.h"

namespace vantorel {

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string package_name;
    std::vector<WindowConfig> windows;
    // Origins. Pages are served from `app_origin`; local files for previews from
    // `asset_origin` + "/" + the percent-encoded absolute path, inside the asset scope.
    std::string scheme;        // "vantorel"
    std::string app_origin;    // "vantorel://app"
    std::string asset_origin;  // "vantorel://asset"
    // The update feed (HTTPS) and the Base64 public key that verifies update packages; both
    // are deployment settings given at build time.
    std::string update_origin;
    std::string update_endpoint;
    std::string update_pubkey;
    // The content-security policy sent with every page.
    std::string content_security_policy;

    const WindowConfig* window(const std::string& label) const;
};

// The context of this build, with the update feed of the environment when it names one (see
// `override_update_feed`).
const AppContext& app_context();

// Lets a local test feed stand in for the update server: `origin` (VANTOREL_UPDATE_ORIGIN) is
// taken only when it is a loopback address, and `pubkey` (VANTOREL_UPDATE_PUBKEY, the test
// feed's own signing key) only together with such an origin; the feed address and the
// security policy follow the origin. Packages are still installed only when their signature
// matches the key in effect. Returns whether the feed was replaced; anything else is ignored
// with a warning.
bool override_update_feed(AppContext& context, const char* origin, const char* pubkey);

// The policy for pages on `app_origin`, with local files from `asset_origin` and the update
// server's `update_origin` as the only other sources.
std::string build_content_security_policy(const std::string& asset_origin,
                                          const std::string& update_origin);

}  // namespace vantorel
