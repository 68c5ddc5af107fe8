/*
 * Carries out desktop actions on one file through GIO: opening and trashing by direct GIO calls,
 * showing and previewing by method calls on the session bus. Apart from trash, which works on the
 * path itself, each action first turns the path into a URI, and that step rejects relative paths.
 * Showing an item falls back to opening its parent folder when there is no bus or no file manager.
 * The only shared state is the previewer's argument signature, learnt on first use and kept under
 * a mutex.
 */
#include "platform/file_actions.h"

#include <gio/gio.h>

#include <mutex>
#include <optional>

namespace vantorel {

namespace {

// The limit holds for each call, not each action: a first preview makes two calls, Introspect and
// ShowFile, and may so wait up to 10 seconds.
constexpr int kBusTimeoutMs = 5000;

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kPreviewerName = "org.gnome.NautilusPreviewer";
constexpr const char* kPreviewerPath = "/org/gnome/NautilusPreviewer";
constexpr const char* kPreviewerInterface = "org.gnome.NautilusPreviewer2";

// These deleters need no null check, because unique_ptr calls its deleter only for a pointer that
// is not null.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes ownership of raw and frees it once the message is copied; null is allowed and gives
// "unknown error".
Error error_of(GError* raw) {
    ErrorPtr e(raw);
    return Error(e && e->message ? e->message : "unknown error");
}

// GLib shares one session connection within the process; the caller owns a reference to it, and
// releasing that does not close the bus for others.
Result<ObjectPtr<GDBusConnection>> session_bus() {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (bus == nullptr) return error_of(raw);
    return ObjectPtr<GDBusConnection>(bus);
}

// A call on the session bus, awaited at most kBusTimeoutMs; the reply or GLib's error.
struct BusReply {
    VariantPtr value;
    ErrorPtr error;
};

// A floating args, as g_variant_new and g_variant_builder_end return it, is consumed by the call,
// so callers must not release it; null means no arguments. On return either value or error is set,
// and the BusReply owns it.
BusReply call_bus(GDBusConnection* bus, const char* name, const char* path, const char* iface,
                  const char* method, GVariant* args) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, name, path, iface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &raw);
    return BusReply{VariantPtr(reply), ErrorPtr(raw)};
}

// No owner of the name and none the bus can start.
bool nobody_answers(const GError* e) {
    return e != nullptr && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

// The default application is chosen by GIO from the URI; no launch context is passed.
Status launch_default(const std::filesystem::path& path) {
    VANTOREL_ASSIGN_OR_RETURN(std::string uri, file_uri_for_path(path));
    GError* raw = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) return error_of(raw);
    return {};
}

// The argument types of the previewer's ShowFile, read from its introspection data: the
// first two are the URI and the window handle; the desktop's versions differ in what follows.
Result<std::string> show_file_signature(GDBusConnection* bus) {
    BusReply r = call_bus(bus, kPreviewerName, kPreviewerPath,
                          "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (!r.value) return Error(r.error && r.error->message ? r.error->message : "no reply");
    const gchar* xml = nullptr;
    // The &s format lends a pointer into the reply instead of a copy, so r must stay alive until
    // the XML is parsed.
    g_variant_get(r.value.get(), "(&s)", &xml);
    GError* raw = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &raw);
    if (node == nullptr) return error_of(raw);
    std::string signature;
    // The interface and method found here belong to node, so the signature is copied out before
    // node is released.
    GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, kPreviewerInterface);
    GDBusMethodInfo* method =
        iface ? g_dbus_interface_info_lookup_method(iface, "ShowFile") : nullptr;
    if (method != nullptr && method->in_args != nullptr) {
        for (GDBusArgInfo** a = method->in_args; *a != nullptr; ++a)
            signature += (*a)->signature ? (*a)->signature : "";
    }
    g_dbus_node_info_unref(node);
    // A missing interface or method leaves the signature empty and ends here as well.
    if (signature.size() < 2 || signature.compare(0, 2, "ss") != 0) {
        return Error("the previewer has no ShowFile(uri, window handle, ...) method");
    }
    // preview can fill in only strings and booleans. So ssb and ssbs pass, while ssa{sv} is
    // refused at its a, before any call with wrong arguments is made.
    for (size_t i = 2; i < signature.size(); ++i) {
        if (signature[i] != 's' && signature[i] != 'b') {
            return make_error("the previewer's ShowFile takes unknown arguments ({})", signature);
        }
    }
    return signature;
}

class DesktopFileActions final : public FileActions {
  public:
    Status open(const std::filesystem::path& path) override { return launch_default(path); }

    // Falls back to the parent folder only if there is no bus or nobody owns the service. Other
    // errors, a timeout among them, are returned, since the file manager may have received the
    // request.
    Status show_item(const std::filesystem::path& path) override {
        VANTOREL_ASSIGN_OR_RETURN(std::string uri, file_uri_for_path(path));
        auto bus = session_bus();
        if (!bus.ok()) return open_parent(path);
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri.c_str());
        // g_variant_new consumes the items builder, so it needs no clearing. The empty string is
        // the startup id.
        BusReply r = call_bus(bus->get(), kFileManagerName, kFileManagerPath, kFileManagerName,
                              "ShowItems", g_variant_new("(ass)", &items, ""));
        if (r.value) return {};
        if (nobody_answers(r.error.get())) return open_parent(path);
        return Error(r.error && r.error->message ? r.error->message : "no reply");
    }

    Status trash(const std::filesystem::path& path) override {
        // This action makes no URI, so it needs its own check; GIO would resolve a relative path
        // against the working directory.
        if (!path.is_absolute()) return make_error("not an absolute path: {}", path.string());
        ObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        GError* raw = nullptr;
        if (!g_file_trash(file.get(), nullptr, &raw)) return error_of(raw);
        return {};
    }

    // The argument tuple is built to match the signature the running previewer reports: for ssbs
    // it is the URI, the window handle, false and an empty string.
    Status preview(const std::filesystem::path& path, const std::string& window_handle) override {
        VANTOREL_ASSIGN_OR_RETURN(std::string uri, file_uri_for_path(path));
        VANTOREL_ASSIGN_OR_RETURN(auto bus, session_bus());
        VANTOREL_ASSIGN_OR_RETURN(std::string signature, previewer_signature(bus.get()));
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
        g_variant_builder_add(&args, "s", uri.c_str());
        g_variant_builder_add(&args, "s", window_handle.c_str());
        // The rest: "close if already shown" (no) and, on newer desktops, an empty
        // activation token.
        for (size_t i = 2; i < signature.size(); ++i) {
            if (signature[i] == 'b') {
                g_variant_builder_add(&args, "b", FALSE);
            } else {
                g_variant_builder_add(&args, "s", "");
            }
        }
        BusReply r = call_bus(bus.get(), kPreviewerName, kPreviewerPath, kPreviewerInterface,
                              "ShowFile", g_variant_builder_end(&args));
        if (r.value) return {};
        return Error(r.error && r.error->message ? r.error->message : "no reply");
    }

  private:
    // For /home/u/a.pdf this opens /home/u, without selecting the file.
    static Status open_parent(const std::filesystem::path& path) {
        std::filesystem::path parent = path.parent_path();
        if (parent.empty()) parent = "/";
        return launch_default(parent);
    }

    // Introspected once a successful answer came; a failed look is tried again next time.
    Result<std::string> previewer_signature(GDBusConnection* bus) {
        // The lock is held across the bus call, so of several first previews at once one asks and
        // the others wait for its answer. A failure returns before signature_ is set.
        std::lock_guard lock(mutex_);
        if (signature_) return *signature_;
        VANTOREL_ASSIGN_OR_RETURN(std::string s, show_file_signature(bus));
        signature_ = s;
        return s;
    }

    std::mutex mutex_;
    std::optional<std::string> signature_;  // guarded by mutex_
};

}  // namespace

Result<std::string> file_uri_for_path(const std::filesystem::path& path) {
    if (!path.is_absolute()) return make_error("not an absolute path: {}", path.string());
    GError* raw = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
    if (uri == nullptr) return error_of(raw);
    // Copied first, because GLib allocated uri and it must be released with g_free.
    std::string out(uri);
    g_free(uri);
    return out;
}

std::unique_ptr<FileActions> make_desktop_file_actions() {
    return std::make_unique<DesktopFileActions>();
}

}  // namespace vantorel
