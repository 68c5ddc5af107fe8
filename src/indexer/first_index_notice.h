// The one-time "first index complete" notice: after a folder run completes and no other folder
// is queued, the setting "first_index_notified" is stamped "1" and a desktop notification
// tells the user the search hot key in effect (or that none could be registered). Shown once per
// installation: a stamp that exists (or cannot be read) means no notice, and a failed stamp means
// no notice either, so the user is never told twice. Called by the queue worker after a completed
// run; blocking (database and notification server), any worker thread.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "db/database.h"
#include "sched/index_queue.h"

namespace vantorel::indexer {

// Where desktop notifications go; the application's posts through the notification server.
// Implementations accept calls from any thread.
class Notifier {
  public:
    virtual ~Notifier() = default;
    // Succeeds when the notification was handed to the desktop; otherwise the reason.
    virtual Status notify(const std::string& title, const std::string& body) = 0;
};

inline constexpr const char* kFirstIndexTitle = "Vantorel is ready";

// "Your files are ready to search. Press {label} anywhere."; without a label, that no search
// hot key could be registered and where to choose one.
std::string first_index_notification_body(const std::optional<std::string>& label);

// Steps after the completed run of `path`: reads the stamp, counts the queued items of other
// folders, stamps, then posts the notice naming `hotkey_label`, the search hot key in effect
// (nullopt: none is registered). Every outcome is logged with the "[first-index] " tag. A
// null `notifier` counts as a failed notification.
void notify_first_index(const std::string& path, const Database& db, const IndexQueue& queue,
                        Notifier* notifier, const std::optional<std::string>& hotkey_label);

}  // namespace vantorel::indexer
