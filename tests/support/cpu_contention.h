// A CPU kept busy by a normal-priority thread, and a guard that moves the calling thread onto
// that CPU at the lowest priority: for tests of work that runs at background priority on a
// busy machine. The busy CPU is owned by the test; the guard acts on the calling thread only.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vantorel::testing {

class BusyCpu {
  public:
    // Spins on the first CPU this process may use until destroyed.
    BusyCpu();
    ~BusyCpu();
    BusyCpu(const BusyCpu&) = delete;
    BusyCpu& operator=(const BusyCpu&) = delete;

    int cpu() const { return cpu_; }

  private:
    int cpu_ = 0;
    std::atomic<bool> stop_{false};
    std::thread spinner_;
};

// Pins the calling thread to `cpu` and lowers it to nice 19 (for good: an unprivileged thread
// cannot raise it again); the thread's former CPU set comes back at the end of the scope.
class OnBusyCpu {
  public:
    explicit OnBusyCpu(const BusyCpu& busy);
    ~OnBusyCpu();
    OnBusyCpu(const OnBusyCpu&) = delete;
    OnBusyCpu& operator=(const OnBusyCpu&) = delete;

  private:
    cpu_set_t former_;
};

// Keeps the calling thread's CPU busy until `end`.
void spin_until(std::chrono::steady_clock::time_point end);

}  // namespace vantorel::testing
