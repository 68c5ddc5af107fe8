// Whether web content on this machine can be drawn by a GPU: a DRM render node under
// /dev/dri (renderD128, ...) and no LIBGL_ALWAYS_SOFTWARE. Without one, WebKit's GL
// compositing runs on Mesa's software rasterizer (llvmpipe), which draws a full-screen page
// far slower than WebKit's own CPU path. The folder and the variable's value are parameters so
// that tests can hand them fixtures. A free function; any thread.
#pragma once

#include <filesystem>

namespace vantorel {

inline constexpr const char* kRenderNodeFolder = "/dev/dri";

// True when GL here is software only: `dri` holds no "renderD*" entry, or
// `libgl_always_software` (the variable's value, null when unset) is set to anything but
// "" or "0". A missing or unreadable folder counts as no render node.
bool gl_is_software_only(const std::filesystem::path& dri, const char* libgl_always_software);

// The same for this process: /dev/dri and its own environment.
bool gl_is_software_only();

}  // namespace vantorel
