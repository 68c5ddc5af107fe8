// The share of time the hypervisor took from the processors this process may run on, from
// the kernel's per-processor counters (/proc/stat): on a virtual machine whose host is busy
// a processor that has work can be held for milliseconds, and a parallel region waits for
// the thread that was on it, so a measurement is read together with its stolen share.
// Plain values and functions; any thread.
#pragma once

#include <cstdint>

namespace vantorel::bench {

// Clock ticks summed over the processors of the current affinity mask.
struct CpuTicks {
    uint64_t busy = 0;    // user, nice, system, irq and softirq
    uint64_t stolen = 0;  // steal
};

// The counters now; zeros where /proc/stat cannot be read.
CpuTicks read_cpu_ticks();

// Of the time the processors had work between two readings, the share that was stolen (0
// when none passed).
double stolen_share(const CpuTicks& before, const CpuTicks& after);

}  // namespace vantorel::bench
