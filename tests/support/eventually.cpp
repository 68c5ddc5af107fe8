/*
 * Polls a condition on the calling thread until it holds or a time limit has passed.
 */
#include "support/eventually.h"

#include <thread>

namespace vantorel::testing {

bool eventually(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The last call catches a condition that became true between the check above and the
        // deadline.
        if (std::chrono::steady_clock::now() > until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace vantorel::testing
