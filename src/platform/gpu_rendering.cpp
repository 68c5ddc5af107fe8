/*
 * Decides whether GL would be drawn in software, from an environment value first and then from a
 * scan for render nodes.
 */
#include "platform/gpu_rendering.h"

#include <cstdlib>
#include <string_view>

namespace vantorel {

bool gl_is_software_only(const std::filesystem::path& dri, const char* libgl_always_software) {
    if (libgl_always_software != nullptr) {
        std::string_view v = libgl_always_software;
        if (!v.empty() && v != "0") return true;
    }
    std::error_code ec;
    // A failed open or step sets ec and ends the scan, so the answer becomes true.
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("renderD")) return false;
    }
    return true;
}

bool gl_is_software_only() {
    return gl_is_software_only(kRenderNodeFolder, std::getenv("LIBGL_ALWAYS_SOFTWARE"));
}

}  // namespace vantorel
