/*
 * Picks the vector level of the float kernels from a processor probe and a process-wide override
 * that can only lower it.
 */
#include "ml/tensor/float_level.h"

#include <atomic>

namespace vantorel::ml {

namespace {

std::atomic<bool> g_force_avx2{false};

bool has_avx512() {
    // The static initialiser probes the processor once, even when several threads make the first
    // call together.
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    }();
    return yes;
}

}  // namespace

KernelLevel float_kernel_level() {
    return has_avx512() && !g_force_avx2.load(std::memory_order_relaxed) ? KernelLevel::Avx512
                                                                         : KernelLevel::Avx2;
}

void set_float_kernel_level(KernelLevel level) {
    g_force_avx2.store(level != KernelLevel::Avx512, std::memory_order_relaxed);
}

}  // namespace vantorel::ml
