#include "platform/webview_shell.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <random>

#include "core/latency_stamp.h"
#include "core/logging.h"
#include "platform/bridge_shim.h"
#include "platform/file_range_stream.h"
#include "platform/main_thread.h"

namespace vantorel {

namespace {

constexpr const char* kWebviewShellLogTarget = "app_lib::webview";
constexpr const char* kHandlerName = "vantorel";

std::string random_token() {
    std::random_device rd;
    std::string out;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
    return out;
}

template <typename T>
struct GObjectUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

double monitor_scale(GdkMonitor* m) {
    return m ? static_cast<double>(gdk_monitor_get_scale_factor(m)) : 1.0;
}

MonitorInfo monitor_info(GdkMonitor* m) {
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    double s = monitor_scale(m);
    MonitorInfo info;
    if (const char* model = gdk_monitor_get_model(m); model && *model) info.name = model;
    info.x = static_cast<int32_t>(r.x * s);
    info.y = static_cast<int32_t>(r.y * s);
    info.width = static_cast<uint32_t>(r.width * s);
    info.height = static_cast<uint32_t>(r.height * s);
    info.scale = s;
    return info;
}

}  // namespace

// One window with its webview and its end of the bridge. Lives on the main thread.
class WebviewWindow {
  public:
    WebviewWindow(WebviewShell& shell, WebKitWebContext* context, const WindowConfig& config)
        : shell_(shell), config_(config), token_(random_token()) {
        const auto& o = shell.options();
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        g_object_ref_sink(window_);
        gtk_window_set_title(window_, config.title.c_str());
        gtk_window_set_default_size(window_, config.width, config.height);
        gtk_window_set_resizable(window_, config.resizable);
        gtk_window_set_decorated(window_, config.decorations);
        gtk_window_set_deletable(window_, config.closable);
        gtk_window_set_keep_above(window_, config.always_on_top);
        gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
        gtk_window_set_skip_pager_hint(window_, config.skip_taskbar);
        if (!config.maximizable || !config.minimizable)
            gtk_window_set_type_hint(window_, config.minimizable ? GDK_WINDOW_TYPE_HINT_DIALOG
                                                                 : GDK_WINDOW_TYPE_HINT_UTILITY);
        if (config.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
        if (config.min_width > 0 || config.min_height > 0) {
            GdkGeometry g{};
            g.min_width = config.min_width;
            g.min_height = config.min_height;
            gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        if (config.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
            gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        }

        manager_ = webkit_user_content_manager_new();
        g_signal_connect(manager_, "script-message-with-reply-received::vantorel",
                         G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            manager_, kHandlerName, nullptr);
        std::string allow = o.scheme + "://" + o.app_host + "/*";
        const char* allow_list[] = {allow.c_str(), nullptr};
        std::string asset_origin = o.scheme + "://" + o.asset_host;
        std::string shim = bridge_shim_source(config.label, token_, asset_origin, kHandlerName);
        WebKitUserScript* script = webkit_user_script_new(
            shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(manager_, script);
        webkit_user_script_unref(script);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, o.automation);
        // Under automation the pages' console messages go to the process's own output, where
        // the page tests and the developer program find the errors of the pages they drive.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.automation);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // On a software rasterizer every composited frame of a full-screen view is drawn by
        // the CPU through GL: a shown overlay kept three cores busy and drew a frame every
        // 150 ms for its first two seconds. WebKit's own CPU path draws the same pages faster.
        if (!o.gl_compositing)
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", manager_, "settings", settings,
                                             "is-controlled-by-automation",
                                             o.automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        if (config.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view_, &clear);
        } else if (config.background) {
            GdkRGBA c;
            if (gdk_rgba_parse(&c, config.background->c_str()))
                webkit_web_view_set_background_color(view_, &c);
        }
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
        g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
        g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        std::string uri = o.scheme + "://" + o.app_host + config.page;
        webkit_web_view_load_uri(view_, uri.c_str());
    }

    ~WebviewWindow() {
        g_signal_handlers_disconnect_by_data(manager_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        g_object_unref(window_);
        g_object_unref(manager_);
    }

    const std::string& label() const { return config_.label; }
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    bool unmanaged() const { return unmanaged_; }

    void evaluate(const std::string& script) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    double scale() const {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    }

    void show() {
        // A window mapped unmanaged is mapped again through the window manager.
        if (unmanaged_) hide();
        gtk_widget_show(GTK_WIDGET(window_));
    }

    void hide() {
        gtk_widget_hide(GTK_WIDGET(window_));
        if (!unmanaged_) return;
        // Unmapped now, so the next map goes through the window manager again.
        gdk_window_set_override_redirect(gtk_widget_get_window(GTK_WIDGET(window_)), FALSE);
        unmanaged_ = false;
    }

    // Override-redirect only takes effect when the window is mapped, so it is set before.
    void show_unmanaged(int x, int y) {
        GtkWidget* widget = GTK_WIDGET(window_);
        if (gtk_widget_get_visible(widget)) return;
        gtk_widget_realize(widget);
        gdk_window_set_override_redirect(gtk_widget_get_window(widget), TRUE);
        unmanaged_ = true;
        gtk_window_move(window_, x, y);
        gtk_widget_show(widget);
    }

    void set_ignore_cursor(bool ignore) {
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
        }
    }

    void set_backdrop(Backdrop backdrop) {
        // With a compositor the window stays transparent and the page paints the tint through
        // its scrim; without one nothing shows through, so the tint becomes an opaque colour.
        bool composited = gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(window_)));
        GdkRGBA c{0, 0, 0, 0};
        if (!composited && backdrop != Backdrop::Off) {
            double alpha = backdrop == Backdrop::Glass ? 0.10 : 0.40;
            double grey = 0.5 * (1.0 - alpha);
            c = GdkRGBA{grey, grey, grey, 1.0};
        }
        if (config_.transparent) webkit_web_view_set_background_color(view_, &c);
    }

  private:
    bool from_app_page() const {
        const auto& o = shell_.options();
        const char* uri = webkit_web_view_get_uri(view_);
        std::string origin = o.scheme + "://" + o.app_host + "/";
        return uri != nullptr && std::string_view(uri).starts_with(origin);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        GCharPtr json(jsc_value_to_json(value, 0));
        auto parsed = parse_json(json ? json.get() : "null", "bridge message");
        // The reply outlives this handler: hold it until the answer is sent (exactly once).
        webkit_script_message_reply_ref(reply);
        // The answer goes back as one string of JSON, made in the context WebKit gave the
        // message (held until then), and the page parses it. Values of a second JavaScript
        // machine of our own, or an object tree of a large answer for WebKit to walk here,
        // have corrupted the UI process's heap (a crash within a few answers of 1,100
        // duplicate groups).
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        auto send = [reply, context](Result<Json> r) {
            Json answer = r.ok() ? Json{{"ok", true}, {"value", *r}}
                                 : Json{{"ok", false}, {"error", r.error().message()}};
            std::string text = dump_json(answer);
            post_to_main([reply, context, text = std::move(text)] {
                JSCValue* v = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
                g_object_unref(context);
                webkit_script_message_reply_unref(reply);
            });
        };
        std::string command;
        if (parsed.ok() && parsed->is_object()) command = json_string(*parsed, "cmd").value_or("");
        bool token_ok = parsed.ok() && parsed->is_object() &&
                        json_string(*parsed, "token").value_or("") == self->token_;
        if (!token_ok || !self->from_app_page() || command.empty()) {
            const char* uri = webkit_web_view_get_uri(self->view_);
            VLOG_WARN(kWebviewShellLogTarget,
                      "[Vantorel] refused a call of \"{}\" in window {} from {}",
                      log_escape(command), self->label(), log_escape(uri ? uri : "(none)"));
            send(Error("calls are accepted only from the application's own pages"));
            return TRUE;
        }
        BridgeCall call;
        call.window = self->label();
        call.command = command;
        if (auto it = parsed->find("args"); it != parsed->end() && it->is_object()) call.args = *it;
        auto& route = self->shell_.options().route;
        if (!route) {
            send(Error("no command router"));
            return TRUE;
        }
        route(std::move(call), send);
        return TRUE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string uri = webkit_uri_request_get_uri(request);
        const auto& o = self->shell_.options();
        std::string app = o.scheme + "://" + o.app_host + "/";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(app)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // A link meant for a new window goes to the default application when it is a web,
        // mail or telephone address; nothing else ever leaves the app origin.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
            (uri.starts_with("https://") || uri.starts_with("http://") ||
             uri.starts_with("mailto:") || uri.starts_with("tel:"))) {
            g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
        } else {
            VLOG_WARN(kWebviewShellLogTarget, "[Vantorel] refused navigation of window {} to {}",
                      self->label(), log_escape(uri));
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        // Only an automation session closes a view; it ends the application with it.
        if (self->shell_.options().automation) self->shell_.request_exit(0);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        self->hide();
        if (auto& cb = self->shell_.options().on_close_request) cb(self->label());
        return TRUE;
    }

    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        stamp_latency("map", "window=" + self->label());
        return FALSE;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        stamp_latency("focus-in", "window=" + self->label());
        self->shell_.deliver_event("vantorel://focus-changed", true, self->label());
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<WebviewWindow*>(data);
        self->shell_.deliver_event("vantorel://focus-changed", false, self->label());
        return FALSE;
    }

    WebviewShell& shell_;
    const WindowConfig config_;
    const std::string token_;
    GtkWindow* window_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;  // owned by window_
    bool unmanaged_ = false;         // mapped with override-redirect by show_unmanaged
};

struct WebviewShell::Impl {
    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<WebviewWindow>> windows;  // main thread only
    std::vector<std::string> order;                                 // creation order
    size_t automation_handed = 0;
    int exit_code = 0;
    bool running = false;
};

namespace {

void finish(WebKitURISchemeRequest* request, SchemeResponse r) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (r.file) {
        // WebKit reads the stream asynchronously, on GIO's worker threads, so a large file
        // never holds up the UI thread nor sits in memory whole.
        length = static_cast<gint64>(r.file->length);
        stream = file_range_stream_new(std::move(r.file->fd), r.file->offset, r.file->length);
    } else {
        GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(r.body.size());
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    soup_message_headers_replace(headers, "Content-Type", r.mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<WebviewShell*>(data);
    const auto& o = shell->options();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
    std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = parsed ? g_uri_get_path(parsed) : "";
    if (parsed) g_uri_unref(parsed);
    SchemeResponse r;
    if (host == o.app_host && o.serve_page) {
        GCharPtr decoded(g_uri_unescape_string(path.c_str(), nullptr));
        r = o.serve_page(decoded ? decoded.get() : path);
    } else if (host == o.asset_host && o.serve_file) {
        std::string encoded = path.empty() ? path : path.substr(1);
        GCharPtr decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
        if (decoded) {
            SoupMessageHeaders* request_headers =
                webkit_uri_scheme_request_get_http_headers(request);
            const char* range =
                request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
            r = o.serve_file(decoded.get(), range ? range : "");
        } else {
            r = SchemeResponse{400, "text/plain; charset=utf-8", "bad path", {}, std::nullopt};
        }
        r.headers.emplace_back("Access-Control-Allow-Origin", o.scheme + "://" + o.app_host);
    } else {
        r = SchemeResponse{404, "text/plain; charset=utf-8", "not found", {}, std::nullopt};
    }
    finish(request, std::move(r));
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<WebviewShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->options().product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(shell->options().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         auto* s = static_cast<WebviewShell*>(d);
                         return s->automation_view();
                     }),
                     shell);
    VLOG_INFO(kWebviewShellLogTarget, "[Vantorel] automation session started");
}

}  // namespace

WebviewShell::WebviewShell(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    std::error_code ec;
    std::filesystem::create_directories(options_.data_dir, ec);
    std::filesystem::create_directories(options_.cache_dir, ec);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options_.data_dir.c_str(), "base-cache-directory",
        options_.cache_dir.c_str(), nullptr);
    impl_->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
    webkit_web_context_register_uri_scheme(impl_->context, options_.scheme.c_str(),
                                           on_scheme_request, this, nullptr);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(impl_->context, TRUE);
        g_signal_connect(impl_->context, "automation-started", G_CALLBACK(on_automation_started),
                         this);
    }
}

WebviewShell::~WebviewShell() {
    impl_->windows.clear();
    g_signal_handlers_disconnect_by_data(impl_->context, this);
    g_object_unref(impl_->context);
}

WebKitWebView* WebviewShell::automation_view() {
    // The first view an automation session asks for is the main window's, shown for it; later
    // ones are the other windows in creation order, which keep their own visibility (a hidden
    // overlay stays hidden until the application shows it).
    if (impl_->automation_handed >= impl_->order.size()) return nullptr;
    auto& w = impl_->windows.at(impl_->order[impl_->automation_handed++]);
    if (impl_->automation_handed == 1) gtk_widget_show(GTK_WIDGET(w->window()));
    return w->view();
}

bool WebviewShell::show_file_dialog(const std::string& label, const FileDialogRequest& request,
                                    FileDialogDone done) {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return false;
    vantorel::show_file_dialog(it->second->window(), request, std::move(done));
    return true;
}

void WebviewShell::add_window(const WindowConfig& config) {
    impl_->windows[config.label] = std::make_unique<WebviewWindow>(*this, impl_->context, config);
    impl_->order.push_back(config.label);
}

void WebviewShell::deliver_event(const std::string& event, const Json& payload,
                                 const std::optional<std::string>& target) {
    std::string payload_json = dump_json(payload);
    std::string target_json = target ? dump_json(Json(*target)) : "null";
    std::string script = event_dispatch_script(event, payload_json, target_json);
    post_to_main([this, target, script = std::move(script)] {
        for (auto& [label, w] : impl_->windows)
            if (!target || *target == label) w->evaluate(script);
    });
}

int WebviewShell::run() {
    impl_->running = true;
    gtk_main();
    impl_->running = false;
    return impl_->exit_code;
}

void WebviewShell::post_to_window(const std::string& label,
                                  std::function<void(WebviewWindow&)> fn) {
    post_to_main([this, label, fn = std::move(fn)] {
        auto it = impl_->windows.find(label);
        if (it != impl_->windows.end()) fn(*it->second);
    });
}

bool WebviewShell::exists(const std::string& label) {
    return run_on_main([&] { return impl_->windows.count(label) > 0; });
}

std::optional<bool> WebviewShell::is_visible(const std::string& label) {
    return run_on_main([&]() -> std::optional<bool> {
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return std::nullopt;
        // Mapped unmanaged is parked off screen: mapped, but not shown to the user.
        return gtk_widget_get_visible(GTK_WIDGET(it->second->window())) != FALSE &&
               !it->second->unmanaged();
    });
}

void WebviewShell::show(const std::string& label) {
    post_to_window(label, [](WebviewWindow& w) { w.show(); });
}
void WebviewShell::show_unmanaged(const std::string& label, int32_t x, int32_t y) {
    post_to_window(label, [x, y](WebviewWindow& w) {
        double s = w.scale();
        w.show_unmanaged(static_cast<int>(x / s), static_cast<int>(y / s));
    });
}
void WebviewShell::hide(const std::string& label) {
    post_to_window(label, [](WebviewWindow& w) { w.hide(); });
}
void WebviewShell::focus(const std::string& label) {
    post_to_window(label, [](WebviewWindow& w) {
        gtk_window_present_with_time(w.window(), GDK_CURRENT_TIME);
        gtk_widget_grab_focus(GTK_WIDGET(w.view()));
    });
}
void WebviewShell::unminimize(const std::string& label) {
    post_to_window(label, [](WebviewWindow& w) { gtk_window_deiconify(w.window()); });
}
void WebviewShell::set_size_logical(const std::string& label, int width, int height) {
    post_to_window(
        label, [width, height](WebviewWindow& w) { gtk_window_resize(w.window(), width, height); });
}
void WebviewShell::set_size_physical(const std::string& label, uint32_t width, uint32_t height) {
    post_to_window(label, [width, height](WebviewWindow& w) {
        double s = w.scale();
        gtk_window_resize(w.window(), static_cast<int>(width / s), static_cast<int>(height / s));
    });
}
void WebviewShell::set_position_physical(const std::string& label, int32_t x, int32_t y) {
    post_to_window(label, [x, y](WebviewWindow& w) {
        double s = w.scale();
        gtk_window_move(w.window(), static_cast<int>(x / s), static_cast<int>(y / s));
    });
}
void WebviewShell::set_ignore_cursor_events(const std::string& label, bool ignore) {
    post_to_window(label, [ignore](WebviewWindow& w) { w.set_ignore_cursor(ignore); });
}
void WebviewShell::float_above_everything(const std::string& label) {
    post_to_window(label, [](WebviewWindow& w) {
        gtk_window_set_keep_above(w.window(), TRUE);
        gtk_window_stick(w.window());
        gtk_window_set_skip_taskbar_hint(w.window(), TRUE);
        gtk_window_set_skip_pager_hint(w.window(), TRUE);
        gtk_window_present_with_time(w.window(), GDK_CURRENT_TIME);
    });
}
void WebviewShell::set_backdrop(const std::string& label, Backdrop backdrop) {
    post_to_window(label, [backdrop](WebviewWindow& w) { w.set_backdrop(backdrop); });
}
void WebviewShell::evaluate_script(const std::string& label, const std::string& script) {
    post_to_window(label, [script](WebviewWindow& w) { w.evaluate(script); });
}

Result<std::vector<MonitorInfo>> WebviewShell::monitors(const std::string&) {
    return run_on_main([]() -> Result<std::vector<MonitorInfo>> {
        GdkDisplay* d = gdk_display_get_default();
        if (d == nullptr) return Error("no display");
        std::vector<MonitorInfo> out;
        for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
            if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_info(m));
        return out;
    });
}

std::optional<MonitorInfo> WebviewShell::primary_monitor(const std::string&) {
    return run_on_main([]() -> std::optional<MonitorInfo> {
        GdkDisplay* d = gdk_display_get_default();
        GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
        // Without a configured primary, X servers (Xvfb among them) report the first monitor.
        if (m == nullptr && d && gdk_display_get_n_monitors(d) > 0)
            m = gdk_display_get_monitor(d, 0);
        if (m == nullptr) return std::nullopt;
        return monitor_info(m);
    });
}

std::optional<MonitorInfo> WebviewShell::current_monitor(const std::string& label) {
    return run_on_main([&]() -> std::optional<MonitorInfo> {
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return std::nullopt;
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(it->second->window()));
        GdkDisplay* d = gdk_display_get_default();
        if (gw == nullptr || d == nullptr) return std::nullopt;
        GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
        if (m == nullptr) return std::nullopt;
        return monitor_info(m);
    });
}

std::optional<ScreenPoint> WebviewShell::cursor_position() {
    return run_on_main([]() -> std::optional<ScreenPoint> {
        GdkDisplay* d = gdk_display_get_default();
        GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return std::nullopt;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
        double s = monitor_scale(m);
        return ScreenPoint{static_cast<int32_t>(x * s), static_cast<int32_t>(y * s)};
    });
}

std::string WebviewShell::window_handle(const std::string& label) {
    return run_on_main([&]() -> std::string {
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return {};
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(it->second->window()));
#ifdef GDK_WINDOWING_X11
        if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) {
            return fmt::format("x11:{:x}", static_cast<unsigned long>(gdk_x11_window_get_xid(gw)));
        }
#else
        (void)gw;
#endif
        return {};
    });
}

void WebviewShell::request_exit(int code) {
    post_to_main([this, code] {
        impl_->exit_code = code;
        if (impl_->running) gtk_main_quit();
    });
}

std::optional<WebviewShell::Geometry> WebviewShell::geometry(const std::string& label) {
    return run_on_main([&]() -> std::optional<Geometry> {
        auto it = impl_->windows.find(label);
        if (it == impl_->windows.end()) return std::nullopt;
        GtkWindow* w = it->second->window();
        Geometry g;
        g.scale = it->second->scale();
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(w, &x, &y);
        gtk_window_get_size(w, &width, &height);
        g.x = static_cast<int32_t>(x * g.scale);
        g.y = static_cast<int32_t>(y * g.scale);
        g.width = static_cast<uint32_t>(width * g.scale);
        g.height = static_cast<uint32_t>(height * g.scale);
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(it->second->view()), &a);
        g.inner_width = static_cast<uint32_t>(a.width * g.scale);
        g.inner_height = static_cast<uint32_t>(a.height * g.scale);
        g.focused = gtk_window_is_active(w) != FALSE;
        return g;
    });
}

}  // namespace vantorel
