#include "platform/notifier.h"

#include <libnotify/notify.h>

#include "core/logging.h"
#include "core/shared_library.h"

namespace vantorel {

namespace {

// libnotify (with GLib, GObject and GIO behind it) is loaded on the first notifier rather than
// linked, so that processes which never notify do not map and relocate it at start.
struct NotifyApi {
    decltype(&notify_is_initted) is_initted = nullptr;
    decltype(&notify_init) init = nullptr;
    decltype(&notify_uninit) uninit = nullptr;
    decltype(&notify_notification_new) notification_new = nullptr;
    decltype(&notify_notification_show) show = nullptr;
    // GLib and GObject, dependencies of libnotify.
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
};

// Loaded once for the process; the error says why when it cannot be.
const Result<const NotifyApi*>& notify_api() {
    static const Result<const NotifyApi*> api = []() -> Result<const NotifyApi*> {
        static NotifyApi a;
        VANTOREL_ASSIGN_OR_RETURN(SharedLibrary lib, SharedLibrary::open("libnotify.so.4"));
        lib.bind("notify_is_initted", a.is_initted);
        lib.bind("notify_init", a.init);
        lib.bind("notify_uninit", a.uninit);
        lib.bind("notify_notification_new", a.notification_new);
        lib.bind("notify_notification_show", a.show);
        lib.bind("g_error_free", a.error_free);
        lib.bind("g_object_unref", a.object_unref);
        VANTOREL_TRY(lib.check());
        return &a;
    }();
    return api;
}

}  // namespace

DesktopNotifier::DesktopNotifier(const std::string& app_name) {
    const auto& api = notify_api();
    if (api.ok() && !(*api)->is_initted()) (*api)->init(app_name.c_str());
}

DesktopNotifier::~DesktopNotifier() {
    const auto& api = notify_api();
    if (api.ok() && (*api)->is_initted()) (*api)->uninit();
}

Status DesktopNotifier::notify(const std::string& title, const std::string& body) {
    const auto& loaded = notify_api();
    std::string reason;
    bool shown = false;
    if (!loaded.ok()) {
        reason = loaded.error().message();
    } else {
        const NotifyApi& api = **loaded;
        NotifyNotification* n = api.notification_new(title.c_str(), body.c_str(), nullptr);
        GError* error = nullptr;
        shown = api.show(n, &error) != FALSE;
        reason = error ? error->message : "no notification server";
        if (error) api.error_free(error);
        api.object_unref(n);
    }
    if (shown) return Status();
    if (!warned_.exchange(true))
        VLOG_WARN("app_lib::notify", "[Vantorel] desktop notifications unavailable: {}", reason);
    return Error(reason);
}

}  // namespace vantorel
