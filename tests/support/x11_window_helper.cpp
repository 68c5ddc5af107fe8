// x11_window_helper: makes one client window owned by this process (its _NET_WM_PID is this
// process's id) on $DISPLAY, prints the window's id on a line, and keeps it until its
// standard input closes. Tests use it for a window of another process.
#include <unistd.h>

#include <cstdio>

#include "support/x11_session.h"

int main() {
    auto session = vantorel::testing::X11Session::open(false);
    if (!session.ok()) {
        std::fprintf(stderr, "x11_window_helper: %s\n", session.error().message().c_str());
        return 1;
    }
    auto window = (*session)->create_window({});
    if (!window.ok()) {
        std::fprintf(stderr, "x11_window_helper: %s\n", window.error().message().c_str());
        return 1;
    }
    std::printf("%u\n", *window);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
