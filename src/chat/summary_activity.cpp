/*
 * Keeps the last interactive time in an atomic that copies of the record share.
 */
#include "chat/summary_activity.h"

namespace vantorel::chat {

void SummaryActivity::stamp_interactive(const Clock& clock) const {
    const int64_t ms = clock.unix_ms();
    // A negative reading cast straight to unsigned would become a huge time far in the future.
    last_interactive_ms->store(ms > 0 ? static_cast<uint64_t>(ms) : 0);
}

SummaryActivity new_activity() {
    return SummaryActivity{};
}

}  // namespace vantorel::chat
