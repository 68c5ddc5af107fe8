#include "core/secure_memory.h"

#include <string.h>

namespace vantorel {

void wipe_secret(void* data, size_t size) {
    if (size > 0) ::explicit_bzero(data, size);
}

bool equal_in_constant_time(const void* a, const void* b, size_t size) {
    // Volatile reads keep the loop from being cut short or turned into a comparison call.
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char diff = 0;
    for (size_t i = 0; i < size; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

}  // namespace vantorel
