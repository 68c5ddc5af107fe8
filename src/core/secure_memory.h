// Handling of secret bytes (keys, key text): wiping them where the compiler cannot drop the
// store, and comparing them in time that does not depend on where they differ. Pure
// functions; any thread may call.
#pragma once

#include <cstddef>

namespace vantorel {

// Overwrites `size` bytes at `data` with zeros, even when they are never read again.
void wipe_secret(void* data, size_t size);

// Whether the `size` bytes at `a` and `b` are equal, reading every byte whatever differs.
bool equal_in_constant_time(const void* a, const void* b, size_t size);

}  // namespace vantorel
