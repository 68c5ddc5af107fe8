#include "platform/notifier.h"

#include <libnotify/notify.h>

#include "core/logging.h"

namespace vantorel {

DesktopNotifier::DesktopNotifier(const std::string& app_name) {
    if (!notify_is_initted()) notify_init(app_name.c_str());
}

DesktopNotifier::~DesktopNotifier() {
    if (notify_is_initted()) notify_uninit();
}

Status DesktopNotifier::notify(const std::string& title, const std::string& body) {
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error) != FALSE;
    const std::string reason = error ? error->message : "no notification server";
    if (error) g_error_free(error);
    g_object_unref(n);
    if (shown) return Status();
    if (!warned_.exchange(true))
        VLOG_WARN("app_lib::notify", "[Vantorel] desktop notifications unavailable: {}", reason);
    return Error(reason);
}

}  // namespace vantorel
