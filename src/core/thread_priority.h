// Background priority of threads: the one-way switch of the calling thread to the lowest CPU
// priority (nice 19) and the idle I/O class, the thread-local mark that says a thread runs
// background work, and `ForegroundDemand`, the count of foreground threads waiting for
// something (a model's lock) that background work may hold, through which compute started
// under that lock learns that it should run at normal priority instead.
//
// Linux lets an unprivileged thread lower its priority but never raise it again, so a thread
// is switched once, when it starts, and background work is moved onto such threads instead
// of switching the caller. Every function may be called from any thread; each acts on the
// calling thread only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>

namespace vantorel {

// The calling thread's kernel thread id.
pid_t current_thread_id();

// The nice value background threads run at.
inline constexpr int kBackgroundNice = 19;

// Lowers the calling thread to nice 19 and the idle I/O class and marks it as a background
// thread. Irreversible for an unprivileged process; failures (a sandbox refusing the calls)
// leave the mark set, so the work is still routed as background work.
void enter_background_priority();

// True on a thread that called enter_background_priority.
bool is_background_thread();

// New threads inherit the priority of the thread that creates them, so a component that
// starts normal-priority workers lazily registers here how to start them: the setup runs at
// the start of every enter_background_priority, while the calling thread still has its
// normal priority. Set once, at program start; the setup must be cheap after its first run.
using NormalPrioritySetup = void (*)();
void set_normal_priority_setup(NormalPrioritySetup setup);

// The calling thread's nice value and whether its I/O class is idle; none when the kernel
// does not answer. For diagnostics and tests.
std::optional<int> current_thread_nice();
std::optional<bool> current_thread_io_idle();

// Foreground threads waiting for one shared resource. A waiter counts itself with a `Wait`
// for as long as it waits; the holder marks the work it does under the resource with a
// `Hold`, so that code deeper down (the compute pool) can ask `foreground_waiting()`.
class ForegroundDemand {
  public:
    ForegroundDemand() = default;
    ForegroundDemand(const ForegroundDemand&) = delete;
    ForegroundDemand& operator=(const ForegroundDemand&) = delete;

    // Counts the calling thread while it lives, unless it is a background thread (background
    // work waiting for background work is no inversion).
    class Wait {
      public:
        explicit Wait(ForegroundDemand& demand);
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

      private:
        ForegroundDemand* demand_;  // null when the thread was not counted
    };

    // Makes `demand` the calling thread's current demand while it lives (nesting restores the
    // outer one). A null demand clears it.
    class Hold {
      public:
        explicit Hold(const ForegroundDemand* demand);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        const ForegroundDemand* previous_;
    };

    bool waiting() const { return waiters_.load(std::memory_order_relaxed) > 0; }

    // For a caller about to take the resource (again): waits until every foreground thread
    // counted as waiting has taken it, so that a long run of calls (a batch in chunks) lets
    // them in between its calls.
    void yield_to_waiters() const;

    // The calling thread's current demand (set by a Hold), or null.
    static const ForegroundDemand* current();

    // Called (on the waiting thread) each time a foreground thread starts to wait, so that
    // idle compute workers can wake and take over the holder's work. Set once by the compute
    // pool; a plain function so that calling it needs no lock.
    using Listener = void (*)();
    static void set_listener(Listener listener);

  private:
    std::atomic<int> waiters_{0};
};

// True when the calling thread is a background thread whose current demand has a waiter.
bool foreground_waiting();

}  // namespace vantorel
