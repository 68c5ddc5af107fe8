/*
 * Records why the process is dying and then ends it. Explicit panics, std::terminate and fatal
 * signals each have their own entry point, and all of them append to one file whose path
 * install_panic_hook stores beforehand. A shared flag lets only the first of them write a record.
 * The signal path formats into a fixed buffer and uses plain system calls, while the other two
 * also go through the logger. Inside a GpuProbeScope an explicit panic throws instead of ending
 * the process.
 */
#include "core/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/clock.h"
#include "core/logging.h"
#include "core/time_format.h"

namespace vantorel {

namespace {

// The innermost live GpuProbeScope of each thread: a link of the scopes' own chain, set and
// restored only by them.
thread_local const GpuProbeScope* t_probe_scope = nullptr;

constexpr const char* kPanicLogTarget = "app_lib";

// Set once by install_panic_hook, then only read (also from signal handlers).
char g_panic_path[4096] = {0};
std::atomic<bool> g_hook_installed{false};
// Whoever changes this from false to true writes the record; later arrivals, including a fault
// raised while recording, skip straight to ending the process.
std::atomic<bool> g_panicking{false};
std::terminate_handler g_previous_terminate = nullptr;

// --- async-signal-safe formatting -------------------------------------------------------

struct Buf {
    // Fixed storage, since a signal handler must not allocate. The text has no terminating zero;
    // len marks its end, and text beyond the capacity is cut.
    char data[1024];
    size_t len = 0;
    void put(const char* s) {
        while (*s && len < sizeof(data)) data[len++] = *s++;
    }
    // Digits come out lowest first into tmp and are copied back in reverse. width is a minimum
    // filled with zeros: 5 with width 2 gives "05", while a longer number keeps all its digits.
    void put_num(unsigned long v, int width) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v > 0 && n < 24);
        for (int i = n; i < width; ++i) put("0");
        while (n > 0 && len < sizeof(data)) data[len++] = tmp[--n];
    }
};

// RFC 3339 with +00:00 and 0, 3, 6 or 9 fraction digits, from a raw timespec.
void put_time(Buf& b, const timespec& ts) {
    // Computed by hand because the C library's calendar functions are not async-signal-safe.
    long days = ts.tv_sec / 86400;
    long rem = ts.tv_sec % 86400;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    long z = days + 719468;
    // Days now count from 1 March of year 0, in eras of 400 years or 146097 days. Subtracting
    // 146096 first makes the division round down for negative values.
    long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned long doe = static_cast<unsigned long>(z - era * 146097);
    unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = static_cast<long>(yoe) + era * 400;
    // Years start in March here, which puts the leap day last. For 1970-01-01, z is 719468, era 4,
    // doe 135080, yoe 369 and y 1969; doy is then 306 and mp 10, giving day 1 of month 1.
    unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned long mp = (5 * doy + 2) / 153;
    unsigned long d = doy - (153 * mp + 2) / 5 + 1;
    unsigned long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so 1969 becomes 1970 in that
    // example.
    if (m <= 2) ++y;
    b.put_num(static_cast<unsigned long>(y), 4);
    b.put("-");
    b.put_num(m, 2);
    b.put("-");
    b.put_num(d, 2);
    b.put("T");
    b.put_num(static_cast<unsigned long>(rem / 3600), 2);
    b.put(":");
    b.put_num(static_cast<unsigned long>(rem % 3600 / 60), 2);
    b.put(":");
    b.put_num(static_cast<unsigned long>(rem % 60), 2);
    unsigned long ns = static_cast<unsigned long>(ts.tv_nsec);
    if (ns != 0) {
        b.put(".");
        // The shortest exact form is chosen: 250000000 ns gives ".250" and 250500000 ns gives
        // ".250500".
        if (ns % 1000000 == 0) {
            b.put_num(ns / 1000000, 3);
        } else if (ns % 1000 == 0) {
            b.put_num(ns / 1000, 6);
        } else {
            b.put_num(ns, 9);
        }
    }
    b.put("+00:00");
}

// Restricted to open, write and close, which may be called from a signal handler. The loop
// continues after a partial write; any failure ends the attempt silently, as there is nowhere left
// to report it.
void append_panic_log_raw(const char* data, size_t len) {
    if (!g_hook_installed.load()) return;
    int fd = ::open(g_panic_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n <= 0) break;
        data += n;
        len -= static_cast<size_t>(n);
    }
    ::close(fd);
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV (invalid memory access)";
        case SIGBUS:
            return "SIGBUS (bus error)";
        case SIGFPE:
            return "SIGFPE (arithmetic fault)";
        case SIGILL:
            return "SIGILL (illegal instruction)";
        case SIGABRT:
            return "SIGABRT (aborted)";
        default:
            return "fatal signal";
    }
}

// May interrupt the program at any instruction, even inside the allocator or the logger, so it
// calls neither. Recording is optional here, but restoring the default action and raising the
// signal again happens every time.
void fatal_signal_handler(int sig) {
    if (!g_panicking.exchange(true)) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        Buf b;
        b.put("[");
        put_time(b, ts);
        b.put("] PANIC at unknown: ");
        b.put(signal_name(sig));
        b.put("\n");
        append_panic_log_raw(b.data, b.len);
        static const char kMsg[] = "vantorel: fatal signal, see panic.log\n";
        ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof(kMsg) - 1);
        (void)ignored;
    }
    // Default action: the kernel ends the process with the signal (and a core if enabled).
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void record_panic(const std::string& location, const std::string& message) {
    std::string stamp = format_rfc3339(system_clock()->now());
    VLOG_ERROR(kPanicLogTarget, "PANIC at {}: {}", location, message);
    // The process may end without running the logger's destructor, so the queued line has to be
    // written out now.
    if (Logger* logger = global_logger()) logger->flush();
    std::string line = format_panic_line(stamp, location, message);
    append_panic_log_raw(line.data(), line.size());
}

[[noreturn]] void terminate_handler() {
    const std::exception_ptr ex = std::current_exception();
    // There is no current exception when std::terminate was called directly, and panic_message
    // must not be given a null pointer.
    const std::string message =
        ex ? panic_message(ex) : "std::terminate called without an active exception";
    if (!g_panicking.exchange(true)) {
        record_panic("unknown", message);
        std::fprintf(stderr, "vantorel panicked: %s\n", message.c_str());
    }
    ::signal(SIGABRT, SIG_DFL);
    // Runs after SIGABRT is back at its default, so an abort in here does not enter
    // fatal_signal_handler. std::abort covers a previous handler that returns.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

// Rethrowing is how the type behind an exception_ptr is found. ex must not be null.
std::string panic_message(const std::exception_ptr& ex) {
    try {
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
    }
    return "non-string panic payload";
}

std::string format_panic_line(std::string_view time_rfc3339, std::string_view location,
                              std::string_view message) {
    std::string line = "[";
    line += time_rfc3339;
    line += "] PANIC at ";
    line += location;
    line += ": ";
    // One entry per line: a line break in the message must not start a forged entry.
    line += log_escape(message);
    line += "\n";
    return line;
}

std::string panic_location(const std::source_location& loc) {
    std::string_view file = loc.file_name();
    if (file.empty()) return "unknown";
    for (std::string_view root : {"/src/", "/tools/", "/tests/"}) {
        size_t at = file.rfind(root);
        if (at != std::string_view::npos) {
            file.remove_prefix(at + 1);
            break;
        }
    }
    return std::string(file) + ":" + std::to_string(loc.line());
}

void install_panic_hook(const std::filesystem::path& log_folder) {
    std::string path = (log_folder / "panic.log").string();
    // A path that does not fit installs nothing at all, neither the terminate handler nor the
    // signal handlers.
    if (path.size() >= sizeof(g_panic_path)) return;
    ::memcpy(g_panic_path, path.c_str(), path.size() + 1);
    // Set after the path is copied and before any handler is registered, so a handler finds the
    // path complete.
    g_hook_installed.store(true);
    g_previous_terminate = std::set_terminate(terminate_handler);

    // An alternate stack so that a stack overflow can still be recorded.
    static char alt_stack[64 * 1024];
    // The stack is static because it must outlive this call; sigaltstack registers it for the
    // calling thread only.
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof(alt_stack);
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = fatal_signal_handler;
    // SA_ONSTACK makes the handler use the alternate stack. SA_RESETHAND restores the default
    // action on entry, so the same signal cannot run the handler a second time.
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

GpuProbeScope::GpuProbeScope() noexcept : enclosing_(t_probe_scope) {
    t_probe_scope = this;
}

GpuProbeScope::~GpuProbeScope() {
    // Restores the outer scope, so scopes on a thread must end in the reverse order of their
    // creation.
    t_probe_scope = enclosing_;
}

bool GpuProbeScope::active() noexcept {
    return t_probe_scope != nullptr;
}

void panic(std::string_view message, std::source_location loc) {
    std::string location = panic_location(loc);
    std::string text(message);
    // During a probe a panic means only that the GPU cannot be used: it is logged as information,
    // leaves g_panicking alone and reaches the prober as an exception.
    if (GpuProbeScope::active()) {
        VLOG_INFO(kPanicLogTarget, "CUDA probe: not usable on this machine ({}) — using CPU", text);
        throw ProbePanic(text);
    }
    if (!g_panicking.exchange(true)) {
        record_panic(location, text);
        std::fprintf(stderr, "thread panicked at %s:\n%s\n", location.c_str(), text.c_str());
        std::fflush(stderr);
    }
    // Skips destructors, exit handlers and stdio flushing, which is why stderr and the log are
    // flushed beforehand.
    std::_Exit(101);
}

}  // namespace vantorel
