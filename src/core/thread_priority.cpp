/*
 * Lowers the calling thread to background priority and tracks whether foreground threads wait for
 * something such a thread holds. Two thread-local values carry the background mark and the current
 * demand; foreground_waiting() combines them with the demand's waiter count. Two process-wide
 * atomics hold the callbacks, one run before a thread is lowered and one after a foreground waiter
 * is counted.
 */
#include "core/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/logging.h"

namespace vantorel {

namespace {

constexpr const char* kThreadPriorityLogTarget = "app_lib::runtime";

// The I/O priority ABI of ioprio_set(2): the class sits above 13 bits of level.
constexpr int kIoprioWhoProcess = 1;  // with a thread id: that thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;

thread_local bool t_background = false;
// Not owned: the demand must outlive the Hold that put it here.
thread_local const ForegroundDemand* t_demand = nullptr;
std::atomic<ForegroundDemand::Listener> g_listener{nullptr};
std::atomic<NormalPrioritySetup> g_setup{nullptr};

}  // namespace

pid_t current_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void set_normal_priority_setup(NormalPrioritySetup setup) {
    g_setup.store(setup);
}

void enter_background_priority() {
    if (NormalPrioritySetup setup = g_setup.load()) setup();
    // Marked after the setup, which on a thread's first call still sees it as a normal one.
    t_background = true;
    // Linux applies nice values and I/O classes per thread when given a thread id.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()), kBackgroundNice) != 0)
        VLOG_WARN(kThreadPriorityLogTarget,
                  "could not lower a background thread to nice {}: errno {}", kBackgroundNice,
                  errno);
    // Class 3 shifted by 13 bits gives 24576, with level 0 below it. A refusal is only logged.
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, current_thread_id(),
                  kIoprioClassIdle << kIoprioClassShift) != 0)
        VLOG_WARN(kThreadPriorityLogTarget,
                  "could not set the idle I/O class on a background thread: errno {}", errno);
}

bool is_background_thread() {
    return t_background;
}

std::optional<int> current_thread_nice() {
    // A nice value of -1 is legitimate, so only errno, cleared beforehand, tells it from a
    // failure.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(current_thread_id()));
    if (nice == -1 && errno != 0) return std::nullopt;
    return nice;
}

std::optional<bool> current_thread_io_idle() {
    const long value = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, current_thread_id());
    if (value < 0) return std::nullopt;
    // 24576 shifts down to 3 and is idle; 16388 (class 2, level 4) shifts down to 2 and is not.
    return (value >> kIoprioClassShift) == kIoprioClassIdle;
}

ForegroundDemand::Wait::Wait(ForegroundDemand& demand)
    : demand_(is_background_thread() ? nullptr : &demand) {
    if (demand_ == nullptr) return;
    // Counted before the listener runs, so the listener already finds waiting() true.
    demand_->waiters_.fetch_add(1);
    if (Listener listener = g_listener.load()) listener();
}

ForegroundDemand::Wait::~Wait() {
    if (demand_ != nullptr) demand_->waiters_.fetch_sub(1);
}

// Holds on one thread must end in reverse order of creation, or a stale demand is restored.
ForegroundDemand::Hold::Hold(const ForegroundDemand* demand) : previous_(t_demand) {
    t_demand = demand;
}

ForegroundDemand::Hold::~Hold() {
    t_demand = previous_;
}

// The caller must not hold the resource, or the waiters could never take it and the loop would not
// end. Threads that start waiting meanwhile prolong it.
void ForegroundDemand::yield_to_waiters() const {
    // A waiter stops counting as soon as it holds the resource, so this ends after the
    // current holder's turn and theirs.
    while (waiting()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

const ForegroundDemand* ForegroundDemand::current() {
    return t_demand;
}

void ForegroundDemand::set_listener(Listener listener) {
    g_listener.store(listener);
}

bool foreground_waiting() {
    // The answer can change at any moment, so long-running work has to ask again.
    return t_background && t_demand != nullptr && t_demand->waiting();
}

}  // namespace vantorel
