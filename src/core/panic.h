// Panics: unrecoverable failures that end the process after one line is appended to
// `panic.log` in the log folder ("[<time>] PANIC at <file>:<line>: <message>"). The crash
// handler covers std::terminate and fatal signals with async-signal-safe writes. The hook is
// installed once at start-up; `panic` may be called from any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantorel {

// What `panic` throws on a thread inside a GpuProbeScope.
struct ProbePanic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Marks the GPU device probe as running on the thread that creates it, for as long as it
// lives: a panic on that thread is then an expected probe failure, logged at info and thrown
// as ProbePanic for the probe to catch. Scopes nest; each one belongs to its thread and must
// end there (it is neither copied nor moved).
class GpuProbeScope {
  public:
    GpuProbeScope() noexcept;
    ~GpuProbeScope();
    GpuProbeScope(const GpuProbeScope&) = delete;
    GpuProbeScope& operator=(const GpuProbeScope&) = delete;

    // Whether a scope is alive on the calling thread.
    static bool active() noexcept;

  private:
    const GpuProbeScope* enclosing_;
};

// Installs the hook that appends to <log_folder>/panic.log. Without it, panics still log and
// print to standard error but write no panic.log.
void install_panic_hook(const std::filesystem::path& log_folder);

// The panic.log line for a time, location and message (with the trailing line feed).
std::string format_panic_line(std::string_view time_rfc3339, std::string_view location,
                              std::string_view message);

// "src/db/database.cpp:120"; the path is cut to start at the source tree's "src/" or
// "tools/" where it has one.
std::string panic_location(const std::source_location& loc);

// The message of a caught exception: what() of a std::exception, the text of a thrown string,
// else "non-string panic payload". `ex` must not be null.
std::string panic_message(const std::exception_ptr& ex);

// Records the panic and ends the process with exit code 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location loc = std::source_location::current());

}  // namespace vantorel
