#include "platform/notifier.h"

#include <libnotify/notify.h>

#include "core/logging.h"
#include "core/shared_library.h"

namespace vantorel {

namespace {

// libnotify (with GLib, GObject and GIO behind it) is loaded on the first notifier rather than
// linked, so that processes which never notify do not map and relocate it at start. GLib's and
// GObject's calls are bound through the same handle (dependencies of libnotify).
#define VANTOREL_NOTIFY_SYMBOLS(X) \
    X(notify_is_initted)           \
    X(notify_init)                 \
    X(notify_uninit)               \
    X(notify_notification_new)     \
    X(notify_notification_show)    \
    X(g_error_free)                \
    X(g_object_unref)

// Loaded once for the process; the error says why when it cannot be.
VANTOREL_LIBRARY_ON_FIRST_USE(NotifyApi, notify_api, "libnotify.so.4", VANTOREL_NOTIFY_SYMBOLS)

}  // namespace

DesktopNotifier::DesktopNotifier(const std::string& app_name) {
    const auto& api = notify_api();
    if (api.ok() && !api->notify_is_initted()) api->notify_init(app_name.c_str());
}

DesktopNotifier::~DesktopNotifier() {
    const auto& api = notify_api();
    if (api.ok() && api->notify_is_initted()) api->notify_uninit();
}

Status DesktopNotifier::notify(const std::string& title, const std::string& body) {
    const auto& loaded = notify_api();
    std::string reason;
    bool shown = false;
    if (!loaded.ok()) {
        reason = loaded.error().message();
    } else {
        const NotifyApi& api = *loaded;
        NotifyNotification* n = api.notify_notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        shown = api.notify_notification_show(n, &error) != FALSE;
        reason = error ? error->message : "no notification server";
        if (error) api.g_error_free(error);
        api.g_object_unref(n);
    }
    if (shown) return Status();
    if (!warned_.exchange(true))
        VLOG_WARN("app_lib::notify", "[Vantorel] desktop notifications unavailable: {}", reason);
    return Error(reason);
}

}  // namespace vantorel
