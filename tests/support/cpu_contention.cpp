/*
 * Creates CPU contention on one core: a spinning thread is pinned to a CPU, and a guard moves the
 * calling thread onto the same one at nice 19. The guard takes the CPU number from the spinner
 * object, so that object is built first.
 */
#include "support/cpu_contention.h"

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>

#include "core/thread_priority.h"

namespace vantorel::testing {

namespace {

void pin_calling_thread(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one);
}

// With an allowed set of {2, 3} this gives 2; a fixed CPU 0 could lie outside the set.
int first_allowed_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    }
    return 0;
}

}  // namespace

BusyCpu::BusyCpu() : cpu_(first_allowed_cpu()) {
    spinner_ = std::thread([this] {
        pin_calling_thread(cpu_);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
    });
}

BusyCpu::~BusyCpu() {
    stop_ = true;
    spinner_.join();
}

// The old CPU set must be read before pinning, which overwrites it; the destructor restores from
// this copy. On Linux the nice value belongs to a thread, hence the thread id.
OnBusyCpu::OnBusyCpu(const BusyCpu& busy) {
    CPU_ZERO(&former_);
    ::pthread_getaffinity_np(::pthread_self(), sizeof(former_), &former_);
    pin_calling_thread(busy.cpu());
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()), 19);
    // Lets the scheduler move the thread onto the CPU before the caller starts timing.
    std::this_thread::yield();
}

OnBusyCpu::~OnBusyCpu() {
    ::pthread_setaffinity_np(::pthread_self(), sizeof(former_), &former_);
}

void spin_until(std::chrono::steady_clock::time_point end) {
    while (std::chrono::steady_clock::now() < end) {
    }
}

}  // namespace vantorel::testing
