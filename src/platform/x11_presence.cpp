#include "platform/x11_presence.h"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/logging.h"
#include "core/shared_library.h"

namespace vantorel {

namespace {

constexpr const char* kX11PresenceLogTarget = "app_lib::resource_governor";

// Owns what XCB hands back with malloc (replies and errors).
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Takes the error of a checked reply; true when there was one.
bool take_error(xcb_generic_error_t* error) {
    if (error == nullptr) return false;
    std::free(error);
    return true;
}

bool contains(const xcb_ewmh_get_atoms_reply_t& atoms, xcb_atom_t atom) {
    for (uint32_t i = 0; i < atoms.atoms_len; ++i)
        if (atoms.atoms[i] == atom) return true;
    return false;
}

// XCB and its EWMH, RandR and screen-saver libraries are loaded with the first connection
// rather than linked, so that processes which never sample presence do not map and relocate
// them at start. The header's inline EWMH reply helpers are called by what they wrap.
#define VANTOREL_XCB_EWMH_SYMBOLS(X)     \
    X(xcb_connect)                       \
    X(xcb_connection_has_error)          \
    X(xcb_disconnect)                    \
    X(xcb_get_setup)                     \
    X(xcb_setup_roots_iterator)          \
    X(xcb_screen_next)                   \
    X(xcb_get_extension_data)            \
    X(xcb_get_window_attributes)         \
    X(xcb_get_window_attributes_reply)   \
    X(xcb_get_geometry)                  \
    X(xcb_get_geometry_reply)            \
    X(xcb_translate_coordinates)         \
    X(xcb_translate_coordinates_reply)   \
    X(xcb_ewmh_init_atoms)               \
    X(xcb_ewmh_init_atoms_replies)       \
    X(xcb_ewmh_get_active_window)        \
    X(xcb_ewmh_get_client_list)          \
    X(xcb_ewmh_get_wm_pid)               \
    X(xcb_ewmh_get_wm_state)             \
    X(xcb_ewmh_get_wm_state_reply)       \
    X(xcb_ewmh_get_wm_window_type)       \
    X(xcb_ewmh_get_wm_window_type_reply) \
    X(xcb_ewmh_get_atoms_reply_wipe)     \
    X(xcb_ewmh_get_windows_reply_wipe)   \
    X(xcb_ewmh_get_window_reply)         \
    X(xcb_ewmh_get_windows_reply)        \
    X(xcb_ewmh_get_cardinal_reply)

#define VANTOREL_XCB_RANDR_SYMBOLS(X)           \
    X(xcb_randr_query_version)                  \
    X(xcb_randr_query_version_reply)            \
    X(xcb_randr_get_monitors)                   \
    X(xcb_randr_get_monitors_reply)             \
    X(xcb_randr_get_monitors_monitors_iterator) \
    X(xcb_randr_monitor_info_next)              \
    X(xcb_randr_id)

#define VANTOREL_XCB_SCREENSAVER_SYMBOLS(X) \
    X(xcb_screensaver_query_info)           \
    X(xcb_screensaver_query_info_reply)     \
    X(xcb_screensaver_id)

VANTOREL_LIBRARY_TABLE(XcbEwmhApi, VANTOREL_XCB_EWMH_SYMBOLS);
VANTOREL_LIBRARY_TABLE(XcbRandrApi, VANTOREL_XCB_RANDR_SYMBOLS);
VANTOREL_LIBRARY_TABLE(XcbScreensaverApi, VANTOREL_XCB_SCREENSAVER_SYMBOLS);

// The three tables as one.
struct XcbApi : XcbEwmhApi, XcbRandrApi, XcbScreensaverApi {};

// Loaded once for the process; the error says why when it cannot be.
const Result<XcbApi>& xcb_api() {
    static const Result<XcbApi> api = []() -> Result<XcbApi> {
        // libxcb comes with each of the three; the EWMH library's search reaches it.
        VANTOREL_ASSIGN_OR_RETURN(XcbEwmhApi ewmh, XcbEwmhApi::load("libxcb-ewmh.so.2"));
        VANTOREL_ASSIGN_OR_RETURN(XcbRandrApi randr, XcbRandrApi::load("libxcb-randr.so.0"));
        VANTOREL_ASSIGN_OR_RETURN(XcbScreensaverApi saver,
                                  XcbScreensaverApi::load("libxcb-screensaver.so.0"));
        return XcbApi{ewmh, randr, saver};
    }();
    return api;
}

}  // namespace

uint64_t kept_idle_ms(uint64_t ms_since_input) {
    return ms_since_input > 0 && ms_since_input <= kMaxIdleMs ? ms_since_input : 0;
}

bool covers_monitor(const ScreenRect& window, const ScreenRect& monitor) {
    return window.x - monitor.x <= 1 && window.y - monitor.y <= 1 &&
           window.width >= monitor.width - 1 && window.height >= monitor.height - 1;
}

struct X11PresenceSource::Connection {
    const XcbApi* x = nullptr;
    xcb_connection_t* c = nullptr;
    int screen_number = 0;
    xcb_window_t root = XCB_NONE;
    ScreenRect screen;
    xcb_ewmh_connection_t ewmh{};
    bool ewmh_ready = false;
    bool screensaver = false;
    bool monitors = false;  // RandR 1.5: the monitor list with its primary flag

    ~Connection() {
        if (ewmh_ready) {
            std::free(ewmh.screens);
            std::free(ewmh._NET_WM_CM_Sn);
        }
        if (c != nullptr) x->xcb_disconnect(c);
    }

    // Null when the display cannot be opened or lacks what every sample needs.
    static std::unique_ptr<Connection> open(const XcbApi& api, const std::string& display) {
        auto conn = std::make_unique<Connection>();
        conn->x = &api;
        const XcbApi* x = &api;
        conn->c = x->xcb_connect(display.empty() ? nullptr : display.c_str(), &conn->screen_number);
        if (x->xcb_connection_has_error(conn->c)) return nullptr;
        const xcb_setup_t* setup = x->xcb_get_setup(conn->c);
        xcb_screen_iterator_t it = x->xcb_setup_roots_iterator(setup);
        for (int i = 0; i < conn->screen_number && it.rem > 0; ++i) x->xcb_screen_next(&it);
        if (it.rem == 0) return nullptr;
        conn->root = it.data->root;
        conn->screen = {0, 0, it.data->width_in_pixels, it.data->height_in_pixels};

        xcb_intern_atom_cookie_t* atoms = x->xcb_ewmh_init_atoms(conn->c, &conn->ewmh);
        const xcb_query_extension_reply_t* ss =
            x->xcb_get_extension_data(conn->c, x->xcb_screensaver_id);
        const xcb_query_extension_reply_t* randr =
            x->xcb_get_extension_data(conn->c, x->xcb_randr_id);
        conn->screensaver = ss != nullptr && ss->present;
        xcb_randr_query_version_cookie_t version{};
        if (randr != nullptr && randr->present) version = x->xcb_randr_query_version(conn->c, 1, 5);
        xcb_generic_error_t* error = nullptr;
        conn->ewmh_ready = x->xcb_ewmh_init_atoms_replies(&conn->ewmh, atoms, &error) != 0;
        take_error(error);
        if (randr != nullptr && randr->present) {
            XcbPtr<xcb_randr_query_version_reply_t> v(
                x->xcb_randr_query_version_reply(conn->c, version, &error));
            take_error(error);
            conn->monitors =
                v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
        }
        if (!conn->ewmh_ready || x->xcb_connection_has_error(conn->c)) return nullptr;
        return conn;
    }

    // The primary monitor from RandR, else the whole screen.
    ScreenRect primary_monitor(xcb_randr_get_monitors_cookie_t cookie) const {
        if (!monitors) return screen;
        xcb_generic_error_t* error = nullptr;
        XcbPtr<xcb_randr_get_monitors_reply_t> reply(
            x->xcb_randr_get_monitors_reply(c, cookie, &error));
        if (take_error(error) || !reply) return screen;
        for (auto it = x->xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
             x->xcb_randr_monitor_info_next(&it)) {
            if (it.data->primary) return {it.data->x, it.data->y, it.data->width, it.data->height};
        }
        return screen;
    }

    // One sample of the display; false when the connection broke on the way.
    bool sample(PresenceSample& out) {
        xcb_screensaver_query_info_cookie_t idle_cookie{};
        if (screensaver) idle_cookie = x->xcb_screensaver_query_info(c, root);
        xcb_get_property_cookie_t active_cookie =
            x->xcb_ewmh_get_active_window(&ewmh, screen_number);
        xcb_get_property_cookie_t clients_cookie =
            x->xcb_ewmh_get_client_list(&ewmh, screen_number);
        xcb_randr_get_monitors_cookie_t monitors_cookie{};
        if (monitors) monitors_cookie = x->xcb_randr_get_monitors(c, root, 1);

        xcb_generic_error_t* error = nullptr;
        out.idle_ms = 0;
        if (screensaver) {
            XcbPtr<xcb_screensaver_query_info_reply_t> info(
                x->xcb_screensaver_query_info_reply(c, idle_cookie, &error));
            if (!take_error(error) && info) out.idle_ms = kept_idle_ms(info->ms_since_user_input);
        }
        xcb_window_t active = XCB_NONE;
        if (x->xcb_ewmh_get_window_reply(&ewmh, active_cookie, &active, &error) == 0)
            active = XCB_NONE;
        take_error(error);
        xcb_ewmh_get_windows_reply_t clients{};
        const bool have_clients =
            x->xcb_ewmh_get_windows_reply(&ewmh, clients_cookie, &clients, &error) != 0;
        take_error(error);
        const ScreenRect monitor = primary_monitor(monitors_cookie);

        // Every question about every client goes out before the first answer is read, so the
        // whole pass costs one round trip.
        xcb_get_property_cookie_t pid_cookie{};
        if (active != XCB_NONE) pid_cookie = x->xcb_ewmh_get_wm_pid(&ewmh, active);
        struct Questions {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t state, type;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
        };
        std::vector<Questions> asked;
        const uint32_t count = have_clients ? clients.windows_len : 0;
        asked.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            const xcb_window_t w = clients.windows[i];
            asked.push_back({x->xcb_get_window_attributes(c, w), x->xcb_ewmh_get_wm_state(&ewmh, w),
                             x->xcb_ewmh_get_wm_window_type(&ewmh, w), x->xcb_get_geometry(c, w),
                             x->xcb_translate_coordinates(c, w, root, 0, 0)});
        }

        out.frontmost = false;
        if (active != XCB_NONE) {
            uint32_t pid = 0;
            const bool have_pid =
                x->xcb_ewmh_get_cardinal_reply(&ewmh, pid_cookie, &pid, &error) != 0;
            out.frontmost =
                !take_error(error) && have_pid && pid == static_cast<uint32_t>(::getpid());
        }
        out.fullscreen = false;
        for (const Questions& q : asked) {
            // Every answer is collected, also after a match, so none is left queued.
            XcbPtr<xcb_get_window_attributes_reply_t> attributes(
                x->xcb_get_window_attributes_reply(c, q.attributes, &error));
            const bool viewable =
                !take_error(error) && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            xcb_ewmh_get_atoms_reply_t state{}, type{};
            const bool have_state = x->xcb_ewmh_get_wm_state_reply(&ewmh, q.state, &state, &error);
            take_error(error);
            const bool have_type =
                x->xcb_ewmh_get_wm_window_type_reply(&ewmh, q.type, &type, &error);
            take_error(error);
            XcbPtr<xcb_get_geometry_reply_t> geometry(
                x->xcb_get_geometry_reply(c, q.geometry, &error));
            const bool have_geometry = !take_error(error) && geometry != nullptr;
            XcbPtr<xcb_translate_coordinates_reply_t> origin(
                x->xcb_translate_coordinates_reply(c, q.origin, &error));
            const bool have_origin = !take_error(error) && origin != nullptr;

            const bool hidden = have_state && contains(state, ewmh._NET_WM_STATE_HIDDEN);
            const bool desktop_or_dock =
                have_type && (contains(type, ewmh._NET_WM_WINDOW_TYPE_DESKTOP) ||
                              contains(type, ewmh._NET_WM_WINDOW_TYPE_DOCK));
            if (viewable && !hidden && !desktop_or_dock) {
                const bool full_state =
                    have_state && contains(state, ewmh._NET_WM_STATE_FULLSCREEN);
                const bool covers =
                    have_geometry && have_origin &&
                    covers_monitor(
                        {origin->dst_x, origin->dst_y, geometry->width, geometry->height}, monitor);
                if (full_state || covers) out.fullscreen = true;
            }
            if (have_state) x->xcb_ewmh_get_atoms_reply_wipe(&state);
            if (have_type) x->xcb_ewmh_get_atoms_reply_wipe(&type);
        }
        if (have_clients) x->xcb_ewmh_get_windows_reply_wipe(&clients);
        return x->xcb_connection_has_error(c) == 0;
    }
};

X11PresenceSource::X11PresenceSource(Options options) : options_(std::move(options)) {
    std::lock_guard lock(mutex_);
    connect_if_due();
}

X11PresenceSource::~X11PresenceSource() = default;

void X11PresenceSource::connect_if_due() {
    if (connection_) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_attempt_ && now - *last_attempt_ < options_.reconnect_interval) return;
    const bool first = !last_attempt_;
    last_attempt_ = now;
    const auto& api = xcb_api();
    if (!api.ok()) {
        if (first)
            VLOG_WARN(kX11PresenceLogTarget, "[governor] presence: {}; sampling neutral",
                      api.error().message());
        return;
    }
    connection_ = Connection::open(*api, options_.display);
    if (connection_) {
        if (!first)
            VLOG_INFO(kX11PresenceLogTarget, "[governor] presence: X display connection restored");
    } else if (first) {
        VLOG_WARN(kX11PresenceLogTarget,
                  "[governor] presence: cannot open the X display {}; sampling neutral",
                  options_.display.empty() ? "$DISPLAY" : options_.display);
    }
}

PresenceSample X11PresenceSource::sample() {
    PresenceSample out = neutral_presence_sample(options_.power_supply_root);
    std::lock_guard lock(mutex_);
    connect_if_due();
    if (!connection_) return out;
    PresenceSample display = out;
    if (!connection_->sample(display)) {
        VLOG_WARN(kX11PresenceLogTarget, "[governor] presence: the X display connection was lost");
        connection_.reset();
        last_attempt_ = std::chrono::steady_clock::now();
        return out;
    }
    return display;
}

bool X11PresenceSource::connected() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

}  // namespace vantorel
