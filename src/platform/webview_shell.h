// The windows of the application: one GTK window holding one WebKitGTK webview per
// `WindowConfig`, all sharing one web context whose data and cache live inside the
// application-data folder. The shell serves the custom URI scheme (pages from the app origin,
// local files from the asset origin, both through resolvers the application supplies),
// refuses navigation away from the app origin, carries commands from the pages to the
// application's router and events back, and implements `WindowHost` over its windows.
// Created and destroyed on the GTK main thread; the `WindowHost` methods and `deliver_event`
// may be called from any thread (they are posted to the main thread in call order).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/file_dialog.h"
#include "platform/window_config.h"
#include "platform/window_host.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vantorel {

// A byte range of an open file, streamed as the body instead of `body`.
struct FileBody {
    UniqueFd fd;
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct SchemeResponse {
    int status = 200;
    std::string mime = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<FileBody> file;  // when set, the body read off the UI thread
};

// A call from a page: the window it came from, the command and its argument object.
struct BridgeCall {
    std::string window;
    std::string command;
    std::optional<Json> args;  // nullopt: not a JSON object
};

class WebviewWindow;

class WebviewShell final : public WindowHost {
  public:
    // Replies to one call; may be called once, from any thread.
    using Reply = std::function<void(Result<Json>)>;

    struct Options {
        std::filesystem::path data_dir;   // WebKit's website data
        std::filesystem::path cache_dir;  // WebKit's caches
        std::string scheme = "vantorel";
        std::string app_host = "app";      // pages: scheme://app/...
        std::string asset_host = "asset";  // local files: scheme://asset/<encoded path>
        std::string content_security_policy;
        bool automation = false;  // WebDriver may drive the windows; the inspector is on
        // False where GL is software only (web_raster.h): the views then draw without GL
        // compositing.
        bool gl_compositing = true;
        std::string product_name = "Vantorel";
        std::string version = "0.0.0";
        // Resolvers run on the main thread and must be quick.
        std::function<SchemeResponse(const std::string& path)> serve_page;
        // `range` is the request's Range header ("" without one).
        std::function<SchemeResponse(const std::string& decoded_path, const std::string& range)>
            serve_file;
        // Receives every call from an application page; runs on the main thread.
        std::function<void(BridgeCall call, Reply reply)> route;
        // Called on the main thread when a window of this shell asks to be closed and the
        // close is kept from happening (the main window hides instead).
        std::function<void(const std::string& label)> on_close_request;
    };

    explicit WebviewShell(Options options);
    ~WebviewShell() override;
    WebviewShell(const WebviewShell&) = delete;
    WebviewShell& operator=(const WebviewShell&) = delete;

    // Creates a window (hidden) and starts loading its page. Main thread only.
    void add_window(const WindowConfig& config);

    // Sends an event to the pages: every window, or only `target`. Any thread.
    void deliver_event(const std::string& event, const Json& payload,
                       const std::optional<std::string>& target);

    // Runs the GTK main loop until `request_exit`; returns the exit code.
    int run();

    const Options& options() const { return options_; }

    // WindowHost
    bool exists(const std::string& label) override;
    std::optional<bool> is_visible(const std::string& label) override;
    void show(const std::string& label) override;
    void show_unmanaged(const std::string& label, int32_t x, int32_t y) override;
    void hide(const std::string& label) override;
    void focus(const std::string& label) override;
    void unminimize(const std::string& label) override;
    void set_size_logical(const std::string& label, int width, int height) override;
    void set_size_physical(const std::string& label, uint32_t width, uint32_t height) override;
    void set_position_physical(const std::string& label, int32_t x, int32_t y) override;
    void set_ignore_cursor_events(const std::string& label, bool ignore) override;
    void float_above_everything(const std::string& label) override;
    void set_backdrop(const std::string& label, Backdrop backdrop) override;
    void evaluate_script(const std::string& label, const std::string& script) override;
    Result<std::vector<MonitorInfo>> monitors(const std::string& label) override;
    std::optional<MonitorInfo> primary_monitor(const std::string& label) override;
    std::optional<MonitorInfo> current_monitor(const std::string& label) override;
    std::optional<ScreenPoint> cursor_position() override;
    std::string window_handle(const std::string& label) override;
    void request_exit(int code) override;

    // Window facts for the pages' window handle: outer position and size in physical pixels,
    // the scale factor and focus. nullopt when the window is missing.
    struct Geometry {
        int32_t x = 0, y = 0;
        uint32_t width = 0, height = 0;
        uint32_t inner_width = 0, inner_height = 0;
        double scale = 1.0;
        bool focused = false;
    };
    std::optional<Geometry> geometry(const std::string& label);

    // Shows the file dialog modal to the window `label`. Main thread only; false (and `done`
    // never called) when the window is missing.
    bool show_file_dialog(const std::string& label, const FileDialogRequest& request,
                          FileDialogDone done);

    // The view handed to an automation session that asks for one (main thread).
    WebKitWebView* automation_view();

  private:
    friend class WebviewWindow;
    struct Impl;
    // Runs `fn` on the main thread with the window, if it exists; posted, in call order.
    void post_to_window(const std::string& label, std::function<void(WebviewWindow&)> fn);

    Options options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
