// The one-time "first index complete" notice: after a folder run completes and no other folder
// is queued, the setting "first_index_notified" is stamped "1" and a desktop notification
// tells the user the search hot key. Shown once per installation: a stamp that exists (or
// cannot be read) means no notice, and a failed stamp means no notice either, so the user is
// never told twice. Called by the queue worker after a completed run; blocking (database and
// notification server), any worker thread.
#pragma once

#include <string>
#include <string_view>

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

// "Your files are ready to search. Press {label} anywhere."
std::string first_index_notification_body(std::string_view label);

// Steps after the completed run of `path`: reads the stamp, counts the queued items of other
// folders, stamps, then posts the notice with the stored hot key (or "Alt+Space") as its
// label. Every outcome is logged with the "[first-index] " tag. A null `notifier` counts as a
// failed notification.
void notify_first_index(const std::string& path, const Database& db, const IndexQueue& queue,
                        Notifier* notifier);

}  // namespace vantorel::indexer
