// Polling for a condition another thread makes true, for tests: one wait with a limit, so no
// test sleeps a fixed time and hopes. Any thread.
#pragma once

#include <chrono>
#include <functional>

namespace vantorel::testing {

// Waits until `done` holds, polling every 2 ms; false when `limit` passed first. The limit
// only bounds a failing test: a passing one returns as soon as `done` holds, so it is long
// enough for a loaded machine.
bool eventually(const std::function<bool()>& done,
                std::chrono::nanoseconds limit = std::chrono::seconds(20));

}  // namespace vantorel::testing
