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

#define VANTOREL_PIXBUF_SYMBOLS(X)     \
    X(gdk_pixbuf_loader_new_with_type) \
    X(gdk_pixbuf_loader_write)         \
    X(gdk_pixbuf_loader_close)         \
    X(gdk_pixbuf_loader_get_pixbuf)    \
    X(gdk_pixbuf_add_alpha)            \
    X(gdk_pixbuf_get_pixels)           \
    X(gdk_pixbuf_get_rowstride)        \
    X(gdk_pixbuf_get_width)            \
    X(gdk_pixbuf_get_height)           \
    X(gdk_pixbuf_save_to_buffer)       \
    X(g_object_unref)                  \
    X(g_error_free)                    \
    X(g_free)

// Loaded once for the process and never unloaded; the error says why when it cannot be.
VANTOREL_LIBRARY_ON_FIRST_USE(PixbufApi, pixbuf_loaded, kLibraryName, VANTOREL_PIXBUF_SYMBOLS)

// The bound library, once pixbuf_loaded() has succeeded.
const PixbufApi& pixbuf() {
    return *pixbuf_loaded();
}

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { pixbuf().g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

Result<PixbufPtr> decode(std::string_view png) {
    VANTOREL_TRY(pixbuf_loaded());
    const PixbufApi& api = pixbuf();
    GdkPixbufLoader* loader = api.gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return Error("no PNG loader");
    GError* error = nullptr;
    bool ok = api.gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                          png.size(), &error) &&
              api.gdk_pixbuf_loader_close(loader, &error);
    if (!ok) {
        std::string message = error ? error->message : "cannot decode the image";
        if (error) api.g_error_free(error);
        api.g_object_unref(loader);
        return Error(message);
    }
    GdkPixbuf* decoded = api.gdk_pixbuf_loader_get_pixbuf(loader);
    // Always work on an RGBA copy, whatever the file held.
    PixbufPtr rgba(decoded ? api.gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr);
    api.g_object_unref(loader);
    if (!rgba) return Error("cannot decode the image");
    return rgba;
}

void put(GdkPixbuf* p, int x, int y, uint32_t rgba) {
    guchar* px =
        pixbuf().gdk_pixbuf_get_pixels(p) + y * pixbuf().gdk_pixbuf_get_rowstride(p) + x * 4;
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
    int w = api.gdk_pixbuf_get_width(p);
    int h = api.gdk_pixbuf_get_height(p);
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
    if (!api.gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", &error, nullptr)) {
        std::string message = error ? error->message : "cannot encode the image";
        if (error) api.g_error_free(error);
        return Error(message);
    }
    std::string out(buffer, size);
    api.g_free(buffer);
    return out;
}

Result<uint32_t> png_pixel(std::string_view png, int x, int y) {
    VANTOREL_ASSIGN_OR_RETURN(PixbufPtr img, decode(png));
    const PixbufApi& api = pixbuf();
    if (x < 0 || y < 0 || x >= api.gdk_pixbuf_get_width(img.get()) ||
        y >= api.gdk_pixbuf_get_height(img.get()))
        return Error("pixel outside the image");
    const guchar* px =
        api.gdk_pixbuf_get_pixels(img.get()) + y * api.gdk_pixbuf_get_rowstride(img.get()) + x * 4;
    return (uint32_t(px[0]) << 24) | (uint32_t(px[1]) << 16) | (uint32_t(px[2]) << 8) | px[3];
}

}  // namespace vantorel
