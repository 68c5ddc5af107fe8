#include "app/app_context.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/logging.h"
#include "ml/http_client.h"

namespace vantorel {

namespace {

constexpr const char* kTarget = "app_lib::context";

std::string feed_endpoint(const std::string& origin) {
    return origin +
           "/update/manifest.json?channel=stable&platform={{target}}-{{arch}}&version="
           "{{current_version}}";
}

std::vector<WindowConfig> declared_windows() {
    WindowConfig main;
    main.label = "main";
    main.title = "Vantorel";
    main.page = "/";
    main.width = 1000;
    main.height = 700;
    main.min_width = 800;
    main.min_height = 600;
    main.background = "#0F1117";

    WindowConfig search;
    search.label = "search";
    search.title = "Vantorel Search";
    search.page = "/search.html";
    search.width = 1920;
    search.height = 1080;
    search.maximizable = false;
    search.decorations = false;
    search.transparent = true;
    search.always_on_top = true;
    search.skip_taskbar = true;
    search.accept_file_drops = true;

    WindowConfig tray;
    tray.label = "tray-popup";
    tray.title = "Vantorel Tray";
    tray.page = "/tray-popup.html";
    tray.width = 340;
    tray.height = 460;
    tray.resizable = false;
    tray.maximizable = false;
    tray.minimizable = false;
    tray.decorations = false;
    tray.transparent = true;
    tray.shadow = false;
    tray.always_on_top = true;
    tray.skip_taskbar = true;
    tray.centered = false;
    tray.accept_file_drops = true;
    return {main, search, tray};
}

AppContext build_context() {
    AppContext c;
    c.product_name = "Vantorel";
    c.version = VANTOREL_VERSION;
    c.identifier = "com.vantorel.app";
    c.description = "AI-powered local semantic search engine";
    c.package_name = "vantorel";
    c.windows = declared_windows();
    c.scheme = "vantorel";
    c.app_origin = "vantorel://app";
    c.asset_origin = "vantorel://asset";
    c.update_origin = VANTOREL_UPDATE_ORIGIN;
    c.update_endpoint = feed_endpoint(c.update_origin);
    c.update_pubkey = VANTOREL_UPDATE_PUBKEY;
    c.content_security_policy = build_content_security_policy(c.asset_origin, c.update_origin);
    override_update_feed(c, std::getenv("VANTOREL_UPDATE_ORIGIN"),
                         std::getenv("VANTOREL_UPDATE_PUBKEY"));
    return c;
}

}  // namespace

const WindowConfig* AppContext::window(const std::string& label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

bool override_update_feed(AppContext& c, const char* origin, const char* pubkey) {
    const bool has_origin = origin != nullptr && *origin != 0;
    const bool has_key = pubkey != nullptr && *pubkey != 0;
    if (!has_origin) {
        if (has_key) VLOG_WARN(kTarget, "VANTOREL_UPDATE_PUBKEY ignored without a test feed");
        return false;
    }
    std::string o = origin;
    while (o.ends_with('/')) o.pop_back();
    // Only an origin: a path or query would end up inside the feed address and the policy.
    const size_t scheme = o.find("://");
    if (!ml::is_loopback_url(o) || scheme == std::string::npos ||
        o.find_first_of("/?#", scheme + 3) != std::string::npos) {
        VLOG_WARN(kTarget,
                  "VANTOREL_UPDATE_ORIGIN ignored: only a loopback origin may stand in for the "
                  "update server");
        return false;
    }
    c.update_origin = o;
    c.update_endpoint = feed_endpoint(o);
    if (has_key) c.update_pubkey = pubkey;
    c.content_security_policy = build_content_security_policy(c.asset_origin, c.update_origin);
    VLOG_WARN(kTarget, "[Vantorel] updates come from the local test feed {}", o);
    return true;
}

const AppContext& app_context() {
    static const AppContext context = build_context();
    return context;
}

std::string build_content_security_policy(const std::string& asset_origin,
                                          const std::string& update_origin) {
    return fmt::format(
        "default-src 'self'; img-src 'self' {0} data: blob:; media-src 'self' {0} blob:; "
        "style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; "
        "connect-src 'self' {0} blob: {1}",
        asset_origin, update_origin);
}

}  // namespace vantorel
