/*
 * Posts a notification guarded by a stamp in the settings. The steps run from reading the stamp,
 * through counting the queue items of other folders, to writing the stamp, and only then is the
 * notifier called. This order means that a notification that fails is logged but not tried again
 * after a later run, because the stamp is already there.
 */
#include "indexer/first_index_notice.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/logging.h"
#include "core/settings_keys.h"

namespace vantorel::indexer {

namespace {
constexpr const char* kFirstIndexNoticeLogTarget = "app_lib::index_queue";
}  // namespace

std::string first_index_notification_body(const std::optional<std::string>& label) {
    if (!label)
        return "Your files are ready to search. No search hot key could be registered: choose one "
               "in Settings › General › Search Hotkey.";
    return fmt::format("Your files are ready to search. Press {} anywhere.", *label);
}

void notify_first_index(const std::string& path, const Database& db, const IndexQueue& queue,
                        Notifier* notifier, const std::optional<std::string>& hotkey_label) {
    const char* key = settings::kFirstIndexNotified;
    // The result has two levels: an error means the setting could not be read, while an empty
    // optional means it was read and no stamp exists.
    auto stamp = db.get_setting(key);
    if (!stamp) {
        VLOG_WARN(kFirstIndexNoticeLogTarget, "[first-index] could not read {}: {}; not notifying",
                  key, stamp.error().message());
        return;
    }
    // The inner block ends the life of `items` before the stamp is written and the notifier
    // called, so the queue is not held during either.
    size_t others = 0;
    {
        IndexQueue::Items items = queue.lock();
        // Items with the completed path do not count, whether or not they are still queued: for A,
        // A and B with A completed, the result is 1.
        others = static_cast<size_t>(
            std::count_if(items->begin(), items->end(),
                          [&](const QueueItem& item) { return item.path != path; }));
    }
    // The stamp's mere presence decides, not its text. A stamped installation returns silently;
    // only a notice that is still due logs that it is waiting.
    if (others != 0 || stamp->has_value()) {
        if (!stamp->has_value())
            VLOG_INFO(kFirstIndexNoticeLogTarget,
                      "[first-index] {} complete, {} folder(s) still queued; the notification "
                      "waits for the last one",
                      path, others);
        return;
    }
    if (Status st = db.set_setting(key, "1"); !st) {
        VLOG_WARN(kFirstIndexNoticeLogTarget, "[first-index] could not stamp {}: {}; not notifying",
                  key, st.error().message());
        return;
    }
    const std::string body = first_index_notification_body(hotkey_label);
    // A missing notifier becomes an ordinary error here, so both cases share the warning below.
    const Status shown =
        notifier ? notifier->notify(kFirstIndexTitle, body) : Status(Error("no desktop notifier"));
    if (!shown) {
        VLOG_WARN(kFirstIndexNoticeLogTarget, "[first-index] notification failed: {}",
                  shown.error().message());
        return;
    }
    VLOG_INFO(kFirstIndexNoticeLogTarget,
              "[first-index] first index complete ({}); notification shown: {}", path, body);
}

}  // namespace vantorel::indexer
