/*
 * Drives an X display for tests: it connects to $DISPLAY, can start openbox as a child process,
 * and creates, activates and removes windows. X requests are asynchronous and a window manager
 * acts in its own time, so the operations send a request, flush it and then poll the server until
 * the effect shows or a timeout turns into an error. The connection, the EWMH atoms, the manager
 * and the windows still open sit in one state object, whose destructor takes them down in order,
 * also when opening fails halfway. Child processes talk to the test through pipes.
 */
#include "support/x11_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vantorel::testing {

namespace {

// Owns one XCB reply, which the library allocates with malloc and the caller must free. A failed
// request yields null, so test it before using the arrow.
template <typename T>
struct Freed {
    T* p;
    explicit Freed(T* v) : p(v) {}
    ~Freed() { std::free(p); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The 0 asks the server to create the atom if it does not exist yet. Without a reply the result is
// XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    Freed<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

// ---- ChildProgram ------------------------------------------------------------------------

Result<std::unique_ptr<ChildProgram>> ChildProgram::start(const std::vector<std::string>& argv) {
    if (argv.empty()) return make_error("no program to start");
    int in[2], out[2];
    // Close-on-exec keeps these four descriptors out of other programs the test starts. The copies
    // that dup2 makes on 0 and 1 do not carry the flag, so the child keeps exactly those.
    if (::pipe2(in, O_CLOEXEC) != 0) return make_error("pipe: {}", std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return make_error("pipe: {}", std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has already closed the child's two ends. If it kept the write end of `out`,
    // reading would not see end of file when the child exits.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return make_error("cannot start {}: {}", argv[0], std::strerror(rc));
    }
    auto child = std::make_unique<ChildProgram>(Private{});
    child->pid_ = pid;
    child->stdin_fd_ = in[1];
    child->stdout_fd_ = out[0];
    return child;
}

ChildProgram::~ChildProgram() {
    stop();
}

// Text after the newline stays in the buffer for the next call: if one read brings "a\nb\n", this
// call returns "a" and the next returns "b" without touching the pipe. A buffered line is returned
// even when the timeout is zero.
Result<std::string> ChildProgram::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stdout_fd_ < 0) return make_error("no line from the program");
        pollfd p{stdout_fd_, POLLIN, 0};
        // Covers both a timeout and an interrupting signal; the loop then works out the remaining
        // time afresh, so interruptions do not extend the deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        // A last piece of text without a newline is not returned as a line; it stays in the
        // buffer.
        if (n <= 0) return make_error("the program ended its output");
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

// Closing the pipes first gives a child that reads its input an end of file before SIGTERM
// arrives. The fields are reset to -1, so a second call does nothing.
void ChildProgram::stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waits again after a signal, so the child is reaped and leaves no zombie.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

// ---- X11Session --------------------------------------------------------------------------

struct X11Session::State {
    xcb_connection_t* c = nullptr;
    int screen_number = 0;
    xcb_screen_t* screen = nullptr;
    xcb_ewmh_connection_t ewmh{};
    // Tells the destructor whether `ewmh` holds data to release.
    bool ewmh_ready = false;
    xcb_atom_t motif_hints = XCB_ATOM_NONE;
    // Null when the session was opened without a window manager; create_window chooses its wait by
    // this.
    std::unique_ptr<ChildProgram> window_manager;
    std::vector<xcb_window_t> windows;

    // Order matters: the windows go while the connection is open, and the flush sends those
    // requests before the manager is stopped. The EWMH data and the connection come last because
    // the steps above use the connection.
    ~State() {
        for (xcb_window_t w : windows) xcb_destroy_window(c, w);
        if (c != nullptr) xcb_flush(c);
        window_manager.reset();
        if (ewmh_ready) xcb_ewmh_connection_wipe(&ewmh);
        if (c != nullptr) xcb_disconnect(c);
    }

    // Takes a request already sent and the reply function that belongs to it, so one body serves
    // different atom-list properties. The atoms are copied out because wiping the reply frees the
    // memory they lie in.
    std::vector<xcb_atom_t> atoms(xcb_get_property_cookie_t cookie,
                                  uint8_t (*reply)(xcb_ewmh_connection_t*,
                                                   xcb_get_property_cookie_t,
                                                   xcb_ewmh_get_atoms_reply_t*,
                                                   xcb_generic_error_t**)) {
        xcb_ewmh_get_atoms_reply_t r{};
        std::vector<xcb_atom_t> out;
        if (reply(&ewmh, cookie, &r, nullptr)) {
            out.assign(r.atoms, r.atoms + r.atoms_len);
            xcb_ewmh_get_atoms_reply_wipe(&r);
        }
        return out;
    }

    // Reads the root window's client list, which a window manager maintains. If it cannot be read,
    // the result is empty.
    std::vector<xcb_window_t> clients() {
        xcb_ewmh_get_windows_reply_t r{};
        std::vector<xcb_window_t> out;
        if (xcb_ewmh_get_client_list_reply(&ewmh, xcb_ewmh_get_client_list(&ewmh, screen_number),
                                           &r, nullptr)) {
            out.assign(r.windows, r.windows + r.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&r);
        }
        return out;
    }

    // Viewable means that the window and its ancestors are mapped. A window that no longer exists
    // gives no reply and counts as not viewable.
    bool viewable(xcb_window_t w) {
        Freed<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // A window manager runs when the root's check window exists and names itself. The root's
    // mark alone can outlive its manager: nothing removes it when the manager's connection
    // closes, and its check window then no longer exists.
    bool managed() {
        xcb_window_t check = XCB_NONE;
        if (xcb_ewmh_get_supporting_wm_check_reply(
                &ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, screen->root), &check, nullptr) ==
                0 ||
            check == XCB_NONE)
            return false;
        // If the root names window 0x400001, that window must carry the same property with the
        // value 0x400001. A destroyed window makes this second request fail, which exposes a
        // leftover mark.
        xcb_window_t self = XCB_NONE;
        return xcb_ewmh_get_supporting_wm_check_reply(
                   &ewmh, xcb_ewmh_get_supporting_wm_check(&ewmh, check), &self, nullptr) != 0 &&
               self == check;
    }
};

Result<std::unique_ptr<X11Session>> X11Session::open(bool window_manager) {
    auto s = std::make_unique<State>();
    s->c = xcb_connect(nullptr, &s->screen_number);
    // xcb_connect returns a connection object even on failure, so the error has to be asked for.
    if (xcb_connection_has_error(s->c)) return make_error("cannot open the X display $DISPLAY");
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(s->c));
    // XCB offers the screens as an iterator, not by index: for display ":0.1" the number is 1 and
    // one step is taken.
    for (int i = 0; i < s->screen_number; ++i) xcb_screen_next(&it);
    s->screen = it.data;
    s->ewmh_ready =
        xcb_ewmh_init_atoms_replies(&s->ewmh, xcb_ewmh_init_atoms(s->c, &s->ewmh), nullptr) != 0;
    if (!s->ewmh_ready) return make_error("cannot intern the EWMH atoms");
    s->motif_hints = intern(s->c, "_MOTIF_WM_HINTS");
    if (window_manager) {
        // The window manager of the previous session on this display has been reaped, yet the
        // server may not have handled its last requests (its mark on the root window) yet.
        State* before = s.get();
        if (!wait_until([before] { return !before->managed(); }, std::chrono::seconds(10)))
            return make_error("another window manager runs on this display");
        auto wm = ChildProgram::start({"openbox", "--sm-disable"});
        if (!wm.ok()) return std::move(wm).error();
        // Handed to the state before the wait, so a timeout below also stops openbox.
        s->window_manager = std::move(*wm);
        State* raw = s.get();
        if (!wait_until([raw] { return raw->managed(); }, std::chrono::seconds(20)))
            return make_error("openbox did not start managing the display");
    }
    return std::make_unique<X11Session>(Private{}, std::move(s));
}

X11Session::X11Session(Private, std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Session::~X11Session() = default;

// Comes from the data the server sent at connection time; a later change of resolution does not
// show here.
int X11Session::screen_width() const {
    return state_->screen->width_in_pixels;
}

int X11Session::screen_height() const {
    return state_->screen->height_in_pixels;
}

Result<uint32_t> X11Session::create_window(const WindowOptions& o) {
    State& s = *state_;
    const xcb_window_t w = xcb_generate_id(s.c);
    // The values must follow the order of the mask bits, lowest first: background pixel, then
    // event mask.
    const uint32_t values[] = {s.screen->black_pixel,
                               XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(s.c, XCB_COPY_FROM_PARENT, w, s.screen->root, static_cast<int16_t>(o.x),
                      static_cast<int16_t>(o.y), static_cast<uint16_t>(o.width),
                      static_cast<uint16_t>(o.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s.screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const char name[] = "presence test window";
    // The length leaves out the terminating null: 21 - 1 = 20 characters.
    xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof name - 1, name);
    // A caller can give another process id, so that the window appears to belong to that process.
    xcb_ewmh_set_wm_pid(&s.ewmh, w, o.pid.value_or(static_cast<uint32_t>(::getpid())));
    // Takes input (ICCCM WM_HINTS: flags InputHint, input true), so it can be activated.
    const uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                        hints);
    // The position and size are the user's (USPosition | USSize), so they are kept.
    uint32_t normal[18] = {};
    // The flags 1 | 2 = 3 mark position and size as set by the user; the fields left at 0 have no
    // flag and are ignored.
    normal[0] = 1 | 2;
    normal[1] = static_cast<uint32_t>(o.x);
    normal[2] = static_cast<uint32_t>(o.y);
    normal[3] = static_cast<uint32_t>(o.width);
    normal[4] = static_cast<uint32_t>(o.height);
    xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, normal);
    if (o.type == "desktop" || o.type == "dock") {
        xcb_atom_t type = o.type == "desktop" ? s.ewmh._NET_WM_WINDOW_TYPE_DESKTOP
                                              : s.ewmh._NET_WM_WINDOW_TYPE_DOCK;
        xcb_ewmh_set_wm_window_type(&s.ewmh, w, 1, &type);
    } else if (!o.type.empty()) {
        return make_error("unknown window type {}", o.type);
    }
    if (o.undecorated) {
        // flags: decorations given; decorations: none.
        const uint32_t motif[5] = {2, 0, 0, 0, 0};
        xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, w, s.motif_hints, s.motif_hints, 32, 5,
                            motif);
    }
    xcb_map_window(s.c, w);
    xcb_flush(s.c);
    // Recorded before the wait, so the destructor removes the window even if it does not become
    // viewable in time.
    s.windows.push_back(w);
    const bool with_wm = s.window_manager != nullptr;
    State* raw = &s;
    auto asked = std::chrono::steady_clock::now();
    // Without a window manager, being viewable is enough. With one, the window must also be in the
    // client list, since the manager may map it before listing it and later requests rely on it
    // being managed.
    if (!wait_until([&] {
            if (!raw->viewable(w)) {
                // openbox announces itself before it handles map requests: one sent while it
                // was still starting is dropped, so ask again now and then.
                if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(250)) {
                    xcb_map_window(raw->c, w);
                    xcb_flush(raw->c);
                    asked = std::chrono::steady_clock::now();
                }
                return false;
            }
            if (!with_wm) return true;
            for (xcb_window_t c : raw->clients())
                if (c == w) return true;
            return false;
        }))
        return make_error("window {} did not become viewable", w);
    return static_cast<uint32_t>(w);
}

Status X11Session::destroy_window(uint32_t window) {
    State& s = *state_;
    xcb_destroy_window(s.c, window);
    xcb_flush(s.c);
    // Keeps the destructor from destroying the same id a second time.
    std::erase(s.windows, window);
    State* raw = &s;
    // Waits for the manager to drop the window from its list. An unreadable list counts as empty
    // and ends the wait at once.
    if (!wait_until([&] {
            for (xcb_window_t c : raw->clients())
                if (c == window) return false;
            return true;
        }))
        return make_error("window {} is still listed", window);
    return {};
}

// This is a message to the window manager, which makes the change; the session therefore needs one
// running. Success is read back from the root's active-window property.
Status X11Session::activate(uint32_t window) {
    State& s = *state_;
    // Source 2 (a pager): window managers grant it without focus-stealing checks.
    xcb_ewmh_request_change_active_window(&s.ewmh, s.screen_number, window,
                                          XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          XCB_NONE);
    xcb_flush(s.c);
    State* raw = &s;
    if (!wait_until([&] {
            xcb_window_t active = XCB_NONE;
            return xcb_ewmh_get_active_window_reply(
                       &raw->ewmh, xcb_ewmh_get_active_window(&raw->ewmh, raw->screen_number),
                       &active, nullptr) != 0 &&
                   active == window;
        }))
        return make_error("window {} did not become active", window);
    return {};
}

Status X11Session::set_fullscreen(uint32_t window, bool on) {
    State& s = *state_;
    xcb_ewmh_request_change_wm_state(
        &s.ewmh, s.screen_number, window, on ? XCB_EWMH_WM_STATE_ADD : XCB_EWMH_WM_STATE_REMOVE,
        s.ewmh._NET_WM_STATE_FULLSCREEN, XCB_ATOM_NONE, XCB_EWMH_CLIENT_SOURCE_TYPE_NORMAL);
    xcb_flush(s.c);
    State* raw = &s;
    // Compares the state with the wanted one, so one loop serves both directions; asking for a
    // state the window already has succeeds at the first check.
    if (!wait_until([&] {
            bool full = false;
            for (xcb_atom_t a :
                 raw->atoms(xcb_ewmh_get_wm_state(&raw->ewmh, window), xcb_ewmh_get_wm_state_reply))
                full = full || a == raw->ewmh._NET_WM_STATE_FULLSCREEN;
            return full == on;
        }))
        return make_error("window {} did not {} full screen", window, on ? "enter" : "leave");
    return {};
}

// Tests the condition before the clock, so it runs at least once even with a zero timeout, and
// once more after a sleep that crosses the deadline. The conditions here make round trips to the
// server, so a slow reply can stretch the wait beyond `timeout`.
bool X11Session::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vantorel::testing
