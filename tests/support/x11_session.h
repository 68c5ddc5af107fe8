// Test and benchmark help on an X display (a virtual one from xvfb-run): a private XCB
// connection that makes real client windows with the properties window managers read
// (_NET_WM_PID, window type, undecorated, user position), asks the window manager to
// activate them or make them full screen, and waits until it has done so; optionally the
// openbox window manager, started and stopped with the session. Also a small child-process
// handle for programs that run beside a test. Not thread-safe: one thread uses a session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace vantorel::testing {

// A program started with posix_spawn, its standard output readable through a pipe and its
// standard input an open pipe (closed to tell it to end). Terminated and reaped on
// destruction.
class ChildProgram {
    struct Private {};

  public:
    static Result<std::unique_ptr<ChildProgram>> start(const std::vector<std::string>& argv);
    explicit ChildProgram(Private) {}
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return pid_; }
    // One line of its output (without the line break), waiting up to `timeout`.
    Result<std::string> read_line(std::chrono::milliseconds timeout);
    // Sends SIGTERM and waits for the end.
    void stop();

  private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1, stdout_fd_ = -1;
    std::string buffered_;
};

struct WindowOptions {
    int x = 100, y = 100, width = 320, height = 200;
    std::optional<uint32_t> pid;  // _NET_WM_PID; none: this process
    std::string type;             // "", "desktop", "dock": _NET_WM_WINDOW_TYPE
    bool undecorated = false;     // no frame (_MOTIF_WM_HINTS)
};

class X11Session {
    struct State;
    struct Private {};

  public:
    // Connects to $DISPLAY; with `window_manager`, starts openbox and waits until it manages
    // the screen.
    static Result<std::unique_ptr<X11Session>> open(bool window_manager);
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    int screen_width() const;
    int screen_height() const;

    // Creates and maps a window, and waits until it is viewable (and, with a window manager,
    // listed among its clients). Returns the window id.
    Result<uint32_t> create_window(const WindowOptions& options);
    Status destroy_window(uint32_t window);
    // Asks the window manager to activate the window; waits until it is the active window.
    Status activate(uint32_t window);
    // Asks the window manager to add or remove the full-screen state; waits until the
    // window's state shows it.
    Status set_fullscreen(uint32_t window, bool on);

    // Polls `done` every few milliseconds until it holds or `timeout` passes.
    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

    X11Session(Private, std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> state_;
};

}  // namespace vantorel::testing
