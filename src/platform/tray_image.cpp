#include "platform/tray_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "core/shared_library.h"

namespace vantorel {

namespace {

// gdk-pixbuf is loaded on the first picture rather than linked: the tray code is linked into
// programs (the developer tool) that never draw one, and gdk-pixbuf with GIO behind it is a
// dozen libraries each of their starts would map and relocate. In the application GTK has
// loaded it already and this finds the same copy. GLib's calls are bound through the same
// handle (a dependency of gdk-pixbuf).
constexpr const char* kLibraryName = "libgdk_pixbuf-2.0.so.0";

struct PixbufApi {
    decltype(&gdk_pixbuf_loader_new_with_type) loader_new_with_type = nullptr;
    decltype(&gdk_pixbuf_loader_write) loader_write = nullptr;
    decltype(&gdk_pixbuf_loader_close) loader_close = nullptr;
    decltype(&gdk_pixbuf_loader_get_pixbuf) loader_get_pixbuf = nullptr;
    decltype(&gdk_pixbuf_add_alpha) add_alpha = nullptr;
    decltype(&gdk_pixbuf_get_pixels) get_pixels = nullptr;
    decltype(&gdk_pixbuf_get_rowstride) get_rowstride = nullptr;
    decltype(&gdk_pixbuf_get_width) get_width = nullptr;
    decltype(&gdk_pixbuf_get_height) get_height = nullptr;
    decltype(&gdk_pixbuf_save_to_buffer) save_to_buffer = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&g_free) free = nullptr;
};

// Loaded once for the process and never unloaded; the error says why when it cannot be.
const Result<const PixbufApi*>& pixbuf_loaded() {
    static const Result<const PixbufApi*> api = []() -> Result<const PixbufApi*> {
        static PixbufApi a;
        VANTOREL_ASSIGN_OR_RETURN(SharedLibrary lib, SharedLibrary::open(kLibraryName));
        lib.bind("gdk_pixbuf_loader_new_with_type", a.loader_new_with_type);
        lib.bind("gdk_pixbuf_loader_write", a.loader_write);
        lib.bind("gdk_pixbuf_loader_close", a.loader_close);
        lib.bind("gdk_pixbuf_loader_get_pixbuf", a.loader_get_pixbuf);
        lib.bind("gdk_pixbuf_add_alpha", a.add_alpha);
        lib.bind("gdk_pixbuf_get_pixels", a.get_pixels);
        lib.bind("gdk_pixbuf_get_rowstride", a.get_rowstride);
        lib.bind("gdk_pixbuf_get_width", a.get_width);
        lib.bind("gdk_pixbuf_get_height", a.get_height);
        lib.bind("gdk_pixbuf_save_to_buffer", a.save_to_buffer);
        lib.bind("g_object_unref", a.object_unref);
        lib.bind("g_error_free", a.error_free);
        lib.bind("g_free", a.free);
        VANTOREL_TRY(lib.check());
        return &a;
    }();
    return api;
}

// The bound library, once pixbuf_loaded() has succeeded.
const PixbufApi& pixbuf() {
    return **pixbuf_loaded();
}

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { pixbuf().object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

Result<PixbufPtr> decode(std::string_view png) {
    VANTOREL_TRY(pixbuf_loaded());
    const PixbufApi& api = pixbuf();
    GdkPixbufLoader* loader = api.loader_new_with_type("png", nullptr);
    if (loader == nullptr) return Error("no PNG loader");
    GError* error = nullptr;
    bool ok =
        api.loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
        api.loader_close(loader, &error);
    if (!ok) {
        std::string message = error ? error->message : "cannot decode the image";
        if (error) api.error_free(error);
        api.object_unref(loader);
        return Error(message);
    }
    GdkPixbuf* decoded = api.loader_get_pixbuf(loader);
    // Always work on an RGBA copy, whatever the file held.
    PixbufPtr rgba(decoded ? api.add_alpha(decoded, FALSE, 0, 0, 0) : nullptr);
    api.object_unref(loader);
    if (!rgba) return Error("cannot decode the image");
    return rgba;
}

void put(GdkPixbuf* p, int x, int y, uint32_t rgba) {
    guchar* px = pixbuf().get_pixels(p) + y * pixbuf().get_rowstride(p) + x * 4;
    px[0] = static_cast<guchar>(rgba >> 24);
    px[1] = static_cast<guchar>(rgba >> 16);
    px[2] = static_cast<guchar>(rgba >> 8);
    px[3] = static_cast<guchar>(rgba);
}

}  // namespace

Result<std::string> render_tray_png(std::string_view base_png, TrayDot dot) {
    VANTOREL_ASSIGN_OR_RETURN(PixbufPtr img, decode(base_png));
    const PixbufApi& api = pixbuf();  // decode() succeeded, so the library is bound
    GdkPixbuf* p = img.get();
    int w = api.get_width(p);
    int h = api.get_height(p);
    if (dot != TrayDot::None) {
        uint32_t colour = dot == TrayDot::Blue ? 0x5b7fffffu : 0xf5a524ffu;
        const uint32_t ring = 0x0a0a0affu;
        int cx = w - 5, cy = 5;
        for (int dy = -4; dy <= 4; ++dy) {
            for (int dx = -4; dx <= 4; ++dx) {
                int x = cx + dx, y = cy + dy;
                if (x < 0 || y < 0 || x >= w || y >= h) continue;
                int d2 = dx * dx + dy * dy;
                if (d2 < 10) {
                    put(p, x, y, colour);
                } else if (d2 <= 16) {
                    put(p, x, y, ring);
                }
            }
        }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!api.save_to_buffer(p, &buffer, &size, "png", &error, nullptr)) {
        std::string message = error ? error->message : "cannot encode the image";
        if (error) api.error_free(error);
        return Error(message);
    }
    std::string out(buffer, size);
    api.free(buffer);
    return out;
}

Result<uint32_t> png_pixel(std::string_view png, int x, int y) {
    VANTOREL_ASSIGN_OR_RETURN(PixbufPtr img, decode(png));
    const PixbufApi& api = pixbuf();
    if (x < 0 || y < 0 || x >= api.get_width(img.get()) || y >= api.get_height(img.get()))
        return Error("pixel outside the image");
    const guchar* px = api.get_pixels(img.get()) + y * api.get_rowstride(img.get()) + x * 4;
    return (uint32_t(px[0]) << 24) | (uint32_t(px[1]) << 16) | (uint32_t(px[2]) << 8) | px[3];
}

}  // namespace vantorel
