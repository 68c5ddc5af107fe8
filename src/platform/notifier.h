// Desktop notifications through libnotify, loaded on the first notifier. Without a notification
// server `notify` fails with the reason, which is also logged once per notifier. Any thread
// (libnotify talks D-Bus synchronously, so callers off the UI thread are preferred).
#pragma once

#include <atomic>
#include <string>

#include "core/result.h"

namespace vantorel {

class DesktopNotifier {
  public:
    explicit DesktopNotifier(const std::string& app_name);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // Succeeds when the notification server took it; otherwise the server's error.
    Status notify(const std::string& title, const std::string& body);

  private:
    std::atomic<bool> warned_{false};
};

}  // namespace vantorel
