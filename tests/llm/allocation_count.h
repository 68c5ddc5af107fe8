// Counts the C++ heap allocations of the whole process (operator new in every form is replaced
// in this test binary only), so that a test can show that a piece of work allocates nothing.
#pragma once

#include <cstdint>

namespace vantorel::testing {

uint64_t allocations_so_far();

}  // namespace vantorel::testing
