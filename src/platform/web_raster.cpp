#include "platform/web_raster.h"

#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace vantorel {

namespace {

// A boolean switch as Mesa reads its own: "1", "true", "yes" or "y" in any case; else off.
bool mesa_true(const char* value) {
    if (value == nullptr) return false;
    for (const char* yes : {"1", "true", "yes", "y"})
        if (::strcasecmp(value, yes) == 0) return true;
    return false;
}

}  // namespace

bool software_gl_only(const std::filesystem::path& dri, const char* libgl_always_software) {
    if (mesa_true(libgl_always_software)) return true;
    std::error_code ec;
    std::filesystem::directory_iterator it(dri, ec);
    if (ec) return true;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("renderD") && !name.starts_with("card")) continue;
        if (::access(it->path().c_str(), R_OK | W_OK) == 0) return false;
    }
    return true;
}

bool choose_web_raster() {
    if (!software_gl_only(kDrmDeviceDir, ::getenv("LIBGL_ALWAYS_SOFTWARE"))) return false;
    ::setenv(kWebKitCpuPaintingVariable, "1", 0);
    return true;
}

}  // namespace vantorel
