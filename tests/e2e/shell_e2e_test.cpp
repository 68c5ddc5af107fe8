// The real executable under Xvfb, driven through WebKitWebDriver: the main page from the app
// scheme, commands and their errors through the page's command client, an event from the
// back end, the content-security policy, the asset scope and the window grants.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <thread>

#include "app/command_dispatcher.h"
#include "app/command_table.h"
#include "commands/command_names.h"
#include "db/database.h"
#include "security/encryption_key.h"
#include "start_data.h"
#include "support/temp_dir.h"
#include "support/x11_session.h"
#include "tools/webdriver/webdriver_client.h"

// Last: Xlib defines macros (Status, None, Bool) that clash with our names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace vantorel::testing {
namespace {

using webdriver::Env;
using webdriver::free_port;
using webdriver::start_session;
using webdriver::WebDriverClient;

// Calls a command from the page and reports {ok, value} or {ok: false, error}.
std::string invoke_script(const std::string& cmd, const std::string& args_js) {
    return "window.__VANTOREL_SHELL__.invoke(" + dump_json(Json(cmd)) + ", " + args_js +
           ").then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));";
}

// Runs a program to its end with this process's environment plus `env`; returns its status.
int run_program(std::vector<std::string> argv, const Env& env = {}) {
    std::string cmd;
    for (const auto& [k, v] : env) cmd += k + "='" + v + "' ";
    for (const auto& a : argv) cmd += "'" + a + "' ";
    return std::system(cmd.c_str());
}

std::string bin_dir() {
    return std::getenv("VANTOREL_TEST_BIN_DIR");
}

// The last X error any connection of this process met: windows come and go while the tests
// look at them, and a refused grab is an answer, so no error may end the process.
std::atomic<int> last_x_error{0};
void keep_x_errors() {
    XSetErrorHandler([](Display*, XErrorEvent* e) {
        last_x_error.store(e->error_code);
        return 0;
    });
}

// Whether another client already holds Alt+Space on the root window: a grab of ours is
// refused.
bool alt_space_held_by_another_client() {
    keep_x_errors();
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    last_x_error.store(0);
    const KeyCode space = XKeysymToKeycode(d, XK_space);
    XGrabKey(d, space, Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    const bool refused = last_x_error.load() == BadAccess;
    if (!refused) XUngrabKey(d, space, Mod1Mask, DefaultRootWindow(d));
    XCloseDisplay(d);
    return refused;
}

// Watches, on an X connection of its own, every mapped top-level window (a window manager's
// frame or a window it does not manage) that is or holds a window titled `title`, until it
// is destroyed. Polls every 2 ms; records whether such a window was ever viewable with any
// part on the screen, and whether it was seen viewable at all.
class MappedWindowWatch {
  public:
    explicit MappedWindowWatch(std::string title)
        : title_(std::move(title)), thread_([this](std::stop_token stop) { run(stop); }) {}

    // Where the window was first seen on the screen ("x,y WxH"), or empty.
    std::string on_screen() const {
        std::lock_guard lock(mutex_);
        return on_screen_;
    }
    int viewable_sightings() const { return sightings_.load(); }

  private:
    bool titled(Display* d, Window w, int depth) const {
        char* name = nullptr;
        const bool match = XFetchName(d, w, &name) != 0 && name != nullptr && title_ == name;
        if (name) XFree(name);
        if (match || depth == 0) return match;
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        bool found = false;
        if (XQueryTree(d, w, &root, &parent, &kids, &n) != 0) {
            for (unsigned i = 0; i < n && !found; ++i) found = titled(d, kids[i], depth - 1);
            if (kids) XFree(kids);
        }
        return found;
    }

    void run(std::stop_token stop) {
        keep_x_errors();
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr) return;
        const int width = DisplayWidth(d, DefaultScreen(d));
        const int height = DisplayHeight(d, DefaultScreen(d));
        while (!stop.stop_requested()) {
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n) != 0) {
                for (unsigned i = 0; i < n; ++i) {
                    XWindowAttributes a{};
                    if (XGetWindowAttributes(d, kids[i], &a) == 0 || a.map_state != IsViewable)
                        continue;
                    if (!titled(d, kids[i], 2)) continue;
                    sightings_.fetch_add(1);
                    if (a.x < width && a.y < height && a.x + a.width > 0 && a.y + a.height > 0) {
                        std::lock_guard lock(mutex_);
                        if (on_screen_.empty())
                            on_screen_ = std::to_string(a.x) + "," + std::to_string(a.y) + " " +
                                         std::to_string(a.width) + "x" + std::to_string(a.height);
                    }
                }
                if (kids) XFree(kids);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        XCloseDisplay(d);
    }

    const std::string title_;
    mutable std::mutex mutex_;
    std::string on_screen_;  // guarded by mutex_
    std::atomic<int> sightings_{0};
    std::jthread thread_;  // last: it reads the members above
};

class ShellE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = std::make_unique<TempDir>();
        runtime_ = home_->path() / "run";
        std::filesystem::create_directories(runtime_);
        // The renderer keeps its shader cache there; without the folder it warns on every
        // shader.
        std::filesystem::create_directories(home_->path() / "cache");
        ::chmod(runtime_.c_str(), 0700);
        data_ = home_->path() / "data";
        env_ = {{"HOME", home_->path().string()},
                {"XDG_DATA_HOME", data_.string()},
                {"XDG_CONFIG_HOME", (home_->path() / "config").string()},
                {"XDG_CACHE_HOME", (home_->path() / "cache").string()},
                {"XDG_RUNTIME_DIR", runtime_.string()},
                {"ASAN_OPTIONS", "detect_leaks=0"},
                // No session bus unless a test starts its own: the key goes to the key file at
                // once, and the tray falls back to a status icon.
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "no-bus").string()}};
        before_launch();
        if (HasFatalFailure()) return;
        auto client = start_session(env_, bin_dir() + "/src/app/vantorel", {"--automation"},
                                    [this](const std::string& why) {
                                        std::printf(
                                            "session not started (%s); trying once "
                                            "more. The application's log:\n%s\n",
                                            why.c_str(), app_log().c_str());
                                    });
        ASSERT_TRUE(client.ok()) << client.error().message() << "\nThe application's log:\n"
                                 << app_log();
        driver_ = std::move(client).value();
        auto ready = driver_->wait_until(
            "return document.readyState === 'complete' && !!window.__VANTOREL_SHELL__;",
            std::chrono::seconds(20));
        ASSERT_TRUE(ready.ok()) << ready.error().message();
    }

    void TearDown() override { driver_.reset(); }

    // Runs before the application starts, with env_ in place.
    virtual void before_launch() {}

    // Stores a setting in the application's database before it starts.
    void store_setting(const std::string& key, const std::string& value) {
        auto dir = data_ / "com.vantorel.app";
        std::filesystem::create_directories(dir);
        ::chmod(data_.c_str(), 0700);
        ::chmod(dir.c_str(), 0700);
        ASSERT_EQ(run_program({bin_dir() + "/tools/vantorel-dev/vantorel-dev", "db", "setting",
                               "--data-dir", dir.string(), key, value},
                              env_),
                  0)
            << key;
    }

    Json call(const std::string& cmd, const std::string& args_js = "{}") {
        auto r = driver_->execute_async(invoke_script(cmd, args_js));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        return r.ok() ? *r : Json();
    }

    // The application's own log lines, for failure messages.
    std::string app_log() {
        std::string out;
        std::error_code ec;
        for (const auto& f :
             std::filesystem::directory_iterator(data_ / "com.vantorel.app" / "logs", ec))
            out += read_file(f.path());
        return out;
    }

    bool overlay_visible() {
        return call("plugin:window|is_visible", "{label: 'search'}")["value"] == true;
    }

    // Polls the overlay's visibility until it is `want` or about 5 s have passed.
    bool overlay_becomes(bool want) {
        for (int i = 0; i < 50; ++i) {
            if (overlay_visible() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Resolves window.__seen[name] with the first payload of each event, in the current page.
    void listen_once(const std::vector<std::string>& names) {
        ASSERT_TRUE(driver_
                        ->execute("const shell = window.__VANTOREL_SHELL__;"
                                  "window.__seen = window.__seen || {};"
                                  "for (const name of " +
                                  dump_json(Json(names)) +
                                  ") {"
                                  "  window.__seen[name] = new Promise((resolve) => {"
                                  "    const off = shell.listen(name, (e) => { off(); "
                                  "resolve(e.payload); });"
                                  "  });"
                                  "}"
                                  "return true;")
                        .ok());
    }

    Result<Json> seen(const std::string& name,
                      std::chrono::seconds timeout = std::chrono::seconds(20)) {
        return driver_->execute_async("window.__seen[" + dump_json(Json(name)) + "].then(done);",
                                      timeout);
    }

    // Presses `keys` with xdotool until the page sees `event` and returns its payload. A
    // synthetic key event now and then never reaches the X server's passive grabs (right
    // after WebDriver switches windows, say); a press the handler did see is never repeated.
    Result<Json> press_until(const std::string& keys, const std::string& event) {
        listen_once({event});
        Result<Json> got = Error("no press was made");
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (run_program({"xdotool", "key", keys}) != 0) return Error("xdotool failed");
            got = seen(event, std::chrono::seconds(4));
            if (got.ok()) return got;
        }
        return got;
    }

    std::unique_ptr<TempDir> home_;
    std::filesystem::path runtime_;
    std::filesystem::path data_;
    Env env_;
    std::unique_ptr<WebDriverClient> driver_;
};

TEST_F(ShellE2E, TheMainPageTalksToTheBackEndThroughTheBridge) {
    auto url = driver_->current_url();
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(*url, "vantorel://app/");
    EXPECT_EQ(driver_->execute("return window.__VANTOREL_SHELL__.label;")->get<std::string>(),
              "main");

    // A command's JSON result, a shell operation, and the exact error texts.
    EXPECT_EQ(call("take_pending_service_query"), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(call("plugin:app|version")["value"], "1.3.3");
    // A listed command whose body is not built yet answers the dispatcher's text.
    const CommandTable table = build_command_table();
    for (std::string_view name : all_command_names()) {
        if (table.find(name) != nullptr) continue;
        const std::string listed(name);
        EXPECT_EQ(call(listed)["error"], "Command " + listed + " not found");
        break;
    }
    EXPECT_EQ(call("dev_driver_result", "{id: 'x', ok: true, json: ''}")["error"],
              "invalid args `id` for command `dev_driver_result`: invalid type: string \"x\", "
              "expected u64");
    auto monitors = call("list_monitors");
    ASSERT_EQ(monitors["value"].size(), 1u) << dump_json(monitors);
    EXPECT_EQ(monitors["value"][0]["index"], 0);
    EXPECT_EQ(monitors["value"][0]["is_primary"], true);

    // An event emitted by the back end reaches the page's listener with its payload.
    auto event = driver_->execute_async(R"JS(
        const shell = window.__VANTOREL_SHELL__;
        const off = shell.listen('e2e-ping', (e) => { off(); done(e); });
        shell.invoke('plugin:event|emit_to', {target: 'main', event: 'e2e-ping', payload: {n: 7}});
    )JS");
    ASSERT_TRUE(event.ok()) << event.error().message();
    EXPECT_EQ(*event,
              (Json{{"event", "e2e-ping"}, {"payload", {{"n", 7}}}, {"windowLabel", "main"}}));
}

TEST_F(ShellE2E, PolicyScopeAndGrantsKeepOtherContentOut) {
    // Inline scripts do not run: the page's policy allows only its own bundles.
    auto inline_ran = driver_->execute(R"JS(
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true';
        document.head.appendChild(s);
        return window.__inlineRan === true;
    )JS");
    ASSERT_TRUE(inline_ran.ok());
    EXPECT_FALSE(inline_ran->get<bool>());

    // A file in the application's preview folder loads; a file outside the scope does not.
    auto previews = data_ / "com.vantorel.app" / "previews";
    std::filesystem::create_directories(previews);
    write_file(previews / "note.txt", "inside the scope");
    write_file(home_->path() / "secret.txt", "outside");
    std::filesystem::create_symlink(home_->path() / "secret.txt", previews / "link.txt");
    auto fetch = [&](const std::filesystem::path& p) {
        std::string js = "fetch(window.__VANTOREL_SHELL__.assetOrigin + '/' + encodeURIComponent(" +
                         dump_json(Json(p.string())) +
                         ")).then(r => r.text().then(t => done({status: r.status, text: t})), "
                         "e => done({error: String(e)}));";
        auto r = driver_->execute_async(js);
        return r.ok() ? *r : Json();
    };
    Json inside = fetch(previews / "note.txt");
    EXPECT_EQ(inside["status"], 200) << dump_json(inside);
    EXPECT_EQ(inside["text"], "inside the scope");
    for (const auto& outside : {home_->path() / "secret.txt", previews / "link.txt",
                                previews / ".." / ".." / ".." / "secret.txt"}) {
        Json r = fetch(outside);
        EXPECT_NE(r["status"], 200) << outside << " " << dump_json(r);
        EXPECT_NE(r["text"], "outside") << outside;
    }

    // A shell operation outside the window's grants is refused.
    EXPECT_EQ(
        call("plugin:window|set_always_on_top", "{label: 'main', alwaysOnTop: true}")["error"],
        "plugin:window|set_always_on_top not allowed on window main");
    EXPECT_EQ(call("plugin:window|is_visible", "{label: 'main'}")["value"], true);

    // Navigation away from the app origin is refused.
    (void)driver_->execute("window.location.href = 'https://example.com/'; return true;");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*driver_->current_url(), "vantorel://app/");
}

TEST_F(ShellE2E, HotKeysReachTheHandlerAndTheGateKeepsTheOverlayClosed) {
    for (int n : {1, 2}) {
        auto pressed = press_until("alt+space", "hotkey-pressed");
        ASSERT_TRUE(pressed.ok()) << pressed.error().message();
        EXPECT_EQ(*pressed, n);
        // A fresh installation has not finished its setup: the overlay stays hidden.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(overlay_visible());
    }
    // The mode toggle works before setup is complete.
    auto mode = press_until("alt+shift+space", "app-mode");
    ASSERT_TRUE(mode.ok()) << mode.error().message();
    EXPECT_EQ(*mode, "performance");
}

TEST_F(ShellE2E, UpdatedHotkeysAreGrabbedAndTheOldOneIsLetGo) {
    Json updated = call("update_hotkeys", "{primary: ' Ctrl+Alt+K ', secondary: null}");
    EXPECT_EQ(updated["value"]["primary"], "Ctrl+Alt+K") << dump_json(updated);
    EXPECT_EQ(updated["value"]["secondary"], "");
    auto pressed = press_until("ctrl+alt+k", "hotkey-pressed");
    ASSERT_TRUE(pressed.ok()) << pressed.error().message() << app_log();
    EXPECT_EQ(*pressed, 1);
    // Alt+Space is no longer grabbed: its press reaches nobody's handler here.
    listen_once({"hotkey-pressed"});
    ASSERT_EQ(run_program({"xdotool", "key", "alt+space"}), 0);
    EXPECT_FALSE(seen("hotkey-pressed", std::chrono::seconds(2)).ok());
    EXPECT_EQ(call("get_hotkey_press_count")["value"], 1);
}

TEST_F(ShellE2E, ASecondLaunchWithSearchTextReachesTheRunningInstance) {
    // The overlay page takes the pending text when it is shown; listen there.
    auto search = driver_->new_window();
    ASSERT_TRUE(search.ok()) << search.error().message();
    ASSERT_TRUE(driver_->switch_to_window(*search).ok());
    ASSERT_TRUE(driver_
                    ->wait_until("return document.readyState === 'complete' && "
                                 "window.__VANTOREL_SHELL__?.label === 'search';",
                                 std::chrono::seconds(20))
                    .ok());
    listen_once({"overlay-shown"});
    EXPECT_FALSE(overlay_visible());

    ASSERT_EQ(run_program({bin_dir() + "/src/app/vantorel", "--search", "quarterly report"}, env_),
              0);
    auto shown = seen("overlay-shown");
    ASSERT_TRUE(shown.ok()) << shown.error().message();
    EXPECT_TRUE(overlay_visible());
    // The page took the handed-over text into its search field.
    auto field = driver_->wait_until(
        "return document.querySelector('[data-vn-search-input]')?.value === 'quarterly report';",
        std::chrono::seconds(5));
    EXPECT_TRUE(field.ok())
        << driver_->execute("return document.querySelector('[data-vn-search-input]')?.value;")
               ->dump();
}

// Milliseconds at quantile q of `times` (sorted here).
double quantile(std::vector<double> times, double q) {
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))];
}

// The bridge's cost: a small command's round trip from the page through the real bridge and
// dispatcher and back, timed in the page, against the same command dispatched in this process.
// Prints p50/p99 and their ratio to the in-process call; no timing is asserted.
TEST_F(ShellE2E, BridgeRoundTripAgainstAnInProcessDispatch) {
    constexpr int kCalls = 400;
    auto page = driver_->execute_async(
        "const shell = window.__VANTOREL_SHELL__; const times = [];"
        "(async () => {"
        "  for (let i = 0; i < " +
            std::to_string(kCalls) +
            "; ++i) {"
            "    const t0 = performance.now();"
            "    const v = await shell.invoke('take_pending_service_query', {});"
            "    times.push(performance.now() - t0);"
            "    if (v !== null) return done({error: 'unexpected reply ' + JSON.stringify(v)});"
            "  }"
            "  done({times});"
            "})().catch((e) => done({error: String(e)}));",
        std::chrono::seconds(60));
    ASSERT_TRUE(page.ok()) << page.error().message();
    ASSERT_FALSE(page->contains("error")) << dump_json(*page);
    auto bridge = (*page)["times"].get<std::vector<double>>();
    ASSERT_EQ(bridge.size(), static_cast<size_t>(kCalls));

    CommandDispatcher dispatcher(build_command_table(), std::make_shared<AppState>(), AppHandle{});
    std::vector<double> local;
    for (int i = 0; i < kCalls; ++i) {
        std::promise<Result<Json>> done;
        auto t0 = std::chrono::steady_clock::now();
        dispatcher.dispatch("take_pending_service_query", Json::object(), "main",
                            [&done](Result<Json> r) { done.set_value(std::move(r)); });
        auto r = done.get_future().get();
        local.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        ASSERT_TRUE(r.ok() && r->is_null());
    }
    // The page's clock counts whole milliseconds, so its quantiles are coarse; the mean over
    // all calls is not.
    double b50 = quantile(bridge, 0.50), b99 = quantile(bridge, 0.99);
    double l50 = quantile(local, 0.50), l99 = quantile(local, 0.99);
    double b_mean = std::accumulate(bridge.begin(), bridge.end(), 0.0) / bridge.size();
    double l_mean = std::accumulate(local.begin(), local.end(), 0.0) / local.size();
    std::printf(
        "bridge round trip (take_pending_service_query, %d calls): p50 %.3f ms, p99 %.3f ms, "
        "mean %.3f ms; in-process dispatch: p50 %.4f ms, p99 %.4f ms, mean %.4f ms; ratio p50 "
        "%.0fx, p99 %.0fx, mean %.0fx\n",
        kCalls, b50, b99, b_mean, l50, l99, l_mean, b50 / std::max(l50, 1e-6),
        b99 / std::max(l99, 1e-6), b_mean / std::max(l_mean, 1e-6));
}

// Setup finished: the search hot key shows and hides the overlay.
class ShellE2ESetUp : public ShellE2E {
    void before_launch() override { store_setting("setup_completed", "1"); }
};

TEST_F(ShellE2ESetUp, TheSearchHotKeyShowsThenHidesTheOverlay) {
    auto main = driver_->window_handles();
    ASSERT_TRUE(main.ok() && !main->empty());
    // "overlay-shown" goes to the overlay's page only: count it there.
    auto search = driver_->new_window();
    ASSERT_TRUE(search.ok()) << search.error().message();
    ASSERT_TRUE(driver_->switch_to_window(*search).ok());
    ASSERT_TRUE(driver_
                    ->wait_until("return window.__VANTOREL_SHELL__?.label === 'search';",
                                 std::chrono::seconds(20))
                    .ok());
    ASSERT_TRUE(driver_
                    ->execute("window.__shown = [];"
                              "window.__VANTOREL_SHELL__.listen('overlay-shown', "
                              "(e) => window.__shown.push(e.payload)); return true;")
                    .ok());
    ASSERT_TRUE(driver_->switch_to_window(main->front()).ok());

    auto pressed = press_until("alt+space", "hotkey-pressed");
    ASSERT_TRUE(pressed.ok()) << pressed.error().message();
    EXPECT_EQ(*pressed, 1);
    EXPECT_TRUE(overlay_becomes(true));

    ASSERT_TRUE(driver_->switch_to_window(*search).ok());
    auto shown = driver_->wait_until("return JSON.stringify(window.__shown) === '[null]';",
                                     std::chrono::seconds(10));
    EXPECT_TRUE(shown.ok()) << shown.error().message();
    ASSERT_TRUE(driver_->switch_to_window(main->front()).ok());

    pressed = press_until("alt+space", "hotkey-pressed");
    ASSERT_TRUE(pressed.ok()) << pressed.error().message();
    EXPECT_EQ(*pressed, 2);
    EXPECT_TRUE(overlay_becomes(false));
}

// Another X client holds the configured hot key: start-up falls back to Alt+Space.
class ShellE2EHeldKey : public ShellE2E {
    void before_launch() override {
        store_setting("hotkey", "Ctrl+Alt+K");
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        Window root = DefaultRootWindow(display_);
        KeyCode k = XKeysymToKeycode(display_, XK_k);
        XGrabKey(display_, k, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
    }
    void TearDown() override {
        ShellE2E::TearDown();
        if (display_) XCloseDisplay(display_);
    }
    Display* display_ = nullptr;
};

TEST_F(ShellE2EHeldKey, StartUpFallsBackToAltSpace) {
    auto pressed = press_until("alt+space", "hotkey-pressed");
    ASSERT_TRUE(pressed.ok()) << pressed.error().message();
    EXPECT_EQ(*pressed, 1);
}

// A session bus of the test's own, with nothing to activate (no keyring, no portals), and a
// stand-in StatusNotifier host on it that records what the tray item publishes.
class ShellE2ETray : public ShellE2E {
  protected:
    void before_launch() override {
        auto conf = home_->path() / "bus.conf";
        write_file(
            conf,
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
                runtime_.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
)");
        std::string cmd = "dbus-daemon --config-file='" + conf.string() +
                          "' --fork --print-address=1 --print-pid=1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512] = {};
        std::string address = std::fgets(line, sizeof line, p) ? line : "";
        std::string pid = std::fgets(line, sizeof line, p) ? line : "";
        ::pclose(p);
        while (!address.empty() && address.back() == '\n') address.pop_back();
        ASSERT_FALSE(address.empty());
        bus_pid_ = std::stoi(pid);
        env_["DBUS_SESSION_BUS_ADDRESS"] = address;

        host_log_ = home_->path() / "host.jsonl";
        std::string script =
            std::string(VANTOREL_SOURCE_DIR) + "/tests/fakes/status_notifier_host.py";
        host_pid_ = ::fork();
        ASSERT_GE(host_pid_, 0);
        if (host_pid_ == 0) {
            FILE* err = std::freopen((host_log_.string() + ".err").c_str(), "w", stderr);
            (void)err;
            ::execl("/usr/bin/python3", "python3", script.c_str(), address.c_str(),
                    host_log_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(wait_for_host([](const Json& j) { return j.value("ready", false); }))
            << read_file(host_log_.string() + ".err");
    }

    void TearDown() override {
        ShellE2E::TearDown();
        if (host_pid_ > 0) {
            ::kill(host_pid_, SIGTERM);
            ::waitpid(host_pid_, nullptr, 0);
        }
        if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    }

    // Waits up to `timeout` for a line of the host's record, past the mark, that satisfies
    // `want`.
    bool wait_for_host(const std::function<bool(const Json&)>& want,
                       std::chrono::seconds timeout = std::chrono::seconds(10)) {
        for (int i = 0; i < timeout.count() * 10; ++i) {
            std::string text = read_file(host_log_);
            size_t start = std::min(mark_, text.size());
            for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
                auto j = parse_json(text.substr(start, end - start));
                if (j.ok() && want(*j)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    static std::function<bool(const Json&)> item(const std::string& title,
                                                 const std::string& icon) {
        return [title, icon](const Json& j) {
            return j.value("title", "") == title && j.value("icon", "") == icon &&
                   j.value("icon_desc", "") == title && j.value("status", "") == "Active";
        };
    }

    // Later waits look only at what the host records from now on.
    void mark() { mark_ = read_file(host_log_).size(); }

    std::filesystem::path host_log_;
    size_t mark_ = 0;
    pid_t bus_pid_ = -1;
    pid_t host_pid_ = -1;
};

TEST_F(ShellE2ETray, TheTrayItemRegistersAndFollowsTheMode) {
    // Without a window manager Alt+Space is free, and the tooltip names it.
    EXPECT_TRUE(wait_for_host(
        item("Vantorel \u00b7 Active \u00b7 Alt+Space to search", "vantorel-tray-dark-1")))
        << read_file(host_log_);
    // Performance: amber dot (class 3) and its tooltip; back to active: no dot.
    mark();
    ASSERT_TRUE(press_until("alt+shift+space", "app-mode").ok());
    EXPECT_TRUE(wait_for_host(
        item("Vantorel \u00b7 Performance \u00b7 Alt+Space to search", "vantorel-tray-dark-3")))
        << read_file(host_log_);
    mark();
    ASSERT_TRUE(press_until("alt+shift+space", "app-mode").ok());
    EXPECT_TRUE(wait_for_host(
        item("Vantorel \u00b7 Active \u00b7 Alt+Space to search", "vantorel-tray-dark-1")))
        << read_file(host_log_);
}

// A desktop whose window manager holds Alt+Space (openbox binds it to its window menu, as
// GNOME and Xfce do), with the tray host and notification server of the fixture above. The
// overlay's start-up warm-up is watched from before the start.
class ShellE2EOpenbox : public ShellE2ETray {
  protected:
    void before_launch() override {
        // openbox announces itself before it grabs its key bindings, so the probe waits for
        // the grab. The probe is a grab itself: one that lands while openbox grabs makes
        // openbox's refused, and openbox never tries again. The probe therefore runs seldom,
        // and an openbox that lost the race is started again.
        bool held = false;
        for (int attempt = 0; attempt < 3 && !held; ++attempt) {
            session_.reset();
            auto session = X11Session::open(true);
            ASSERT_TRUE(session.ok()) << session.error().message();
            session_ = std::move(*session);
            for (int i = 0; i < 25 && !held; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                held = alt_space_held_by_another_client();
            }
        }
        ASSERT_TRUE(held) << "openbox does not hold Alt+Space";
        watch_ = std::make_unique<MappedWindowWatch>("Vantorel Search");
        ShellE2ETray::before_launch();
    }

    void TearDown() override {
        watch_.reset();
        ShellE2ETray::TearDown();
        session_.reset();  // openbox ends after the application
    }

    std::unique_ptr<X11Session> session_;
    std::unique_ptr<MappedWindowWatch> watch_;
};

TEST_F(ShellE2EOpenbox, AFreshStartFallsBackToAFreeKeyAndNamesIt) {
    // The stored (default) key is refused; the next fallback registers and works.
    auto pressed = press_until("ctrl+alt+space", "hotkey-pressed");
    ASSERT_TRUE(pressed.ok()) << pressed.error().message() << "\n" << app_log();
    EXPECT_EQ(*pressed, 1);
    const std::string log = app_log();
    EXPECT_NE(log.find("Failed to register primary hotkey: Alt+Space"), std::string::npos) << log;
    EXPECT_NE(log.find("Registered fallback search hotkey: Ctrl+Alt+Space"), std::string::npos);
    EXPECT_TRUE(wait_for_host(
        item("Vantorel \u00b7 Active \u00b7 Ctrl+Alt+Space to search", "vantorel-tray-dark-1")))
        << read_file(host_log_);
}

// Setup finished under the same window manager: the fallback key shows the overlay, after
// the warm-up, as an ordinary window that the manager has made the active one.
class ShellE2EOpenboxSetUp : public ShellE2EOpenbox {
    void before_launch() override {
        store_setting("setup_completed", "1");
        ShellE2EOpenbox::before_launch();
    }
};

TEST_F(ShellE2EOpenboxSetUp, TheFallbackKeyShowsTheOverlayAsTheActiveWindow) {
    auto pressed = press_until("ctrl+alt+space", "hotkey-pressed");
    ASSERT_TRUE(pressed.ok()) << pressed.error().message() << "\n" << app_log();
    EXPECT_TRUE(overlay_becomes(true));
    std::string active;
    for (int i = 0; i < 50 && active != "Vantorel Search\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        active.clear();
        if (FILE* p = ::popen("xdotool getactivewindow getwindowname 2>/dev/null", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, p)) active += line;
            ::pclose(p);
        }
    }
    EXPECT_EQ(active, "Vantorel Search\n");
    EXPECT_NE(watch_->on_screen(), "");
}

// A fresh start under the same window manager over a folder a previous run left half indexed,
// with the text model in the cache and no network: the first completed index is announced
// with the key that works.
class ShellE2EOpenboxFirstIndex : public ShellE2EOpenbox {
    void before_launch() override {
        const auto app_dir = data_ / "com.vantorel.app";
        std::filesystem::create_directories(app_dir);
        ::chmod(data_.c_str(), 0700);
        ::chmod(app_dir.c_str(), 0700);
        const auto docs = home_->path() / "docs";
        write_file(docs / "notes.txt", "The quarterly report is due on Friday.\n");
        write_file(docs / "todo.md", "# To do\n\n- renew the passport\n");
        {
            auto db = Database::open(app_dir / kDatabaseFileName, folder_key(app_dir));
            ASSERT_TRUE(db.ok()) << db.error().message();
            ASSERT_TRUE(db->insert_folder(docs.string()).ok());
            ASSERT_TRUE(db->set_folder_indexing_in_progress(docs.string(), true).ok());
        }
        cache_text_embedder(app_dir / "models");
        // Any hub request meets a closed port; loopback stays direct for the driver.
        const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
        for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY"})
            env_[var] = dead;
        env_["no_proxy"] = env_["NO_PROXY"] = "127.0.0.1,localhost";
        ShellE2EOpenbox::before_launch();
    }
};

TEST_F(ShellE2EOpenboxFirstIndex, TheFirstIndexNoticeNamesTheKeyThatWorks) {
    const std::string body = "Your files are ready to search. Press Ctrl+Alt+Space anywhere.";
    EXPECT_TRUE(wait_for_host(
        [&body](const Json& j) {
            return j.contains("notification") && j["notification"].value("body", "") == body &&
                   j["notification"].value("summary", "") == "Vantorel is ready";
        },
        std::chrono::seconds(240)))
        << read_file(host_log_) << "\n"
        << app_log();
}

// The warm-up maps the overlay for its first paint; under a window manager that keeps
// windows partly on screen it must still never show there.
TEST_F(ShellE2EOpenbox, TheOverlayWarmUpNeverShowsOnScreen) {
    // The warm-up runs once start-up has made the windows; on a loaded machine that can be
    // well after the fixture's launch returns, so wait for it to be seen before judging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watch_->viewable_sightings() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(watch_->viewable_sightings(), 0) << "the warm-up was never seen mapped";
    // It stays mapped a moment for its first paint; let it end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(watch_->on_screen(), "");
    EXPECT_FALSE(overlay_visible());
}

}  // namespace
}  // namespace vantorel::testing
