// How WebKit draws the pages. With no DRM device to open, the only OpenGL is Mesa's software
// rasteriser: WebKit's GPU painting on it compiles each new drawing combination into machine
// code first (half a second and more for a frame that brings one), and its GL compositing
// redraws a whole window on the CPU for every changed frame (a shown overlay kept three cores
// busy for two seconds). There the pages are painted on the CPU and the views draw without GL
// compositing. Decided once in main, before the first web view exists (web processes inherit
// the environment); called while the process has one thread, as it sets an environment
// variable.
#pragma once

#include <filesystem>

namespace vantorel {

inline constexpr const char* kDrmDeviceDir = "/dev/dri";
// WebKit's switch to CPU painting, read by each web process at its start.
inline constexpr const char* kWebKitCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when OpenGL can only be Mesa's software rasteriser: `dri` holds no render ("renderD*")
// or primary ("card*") node this user may open, or `libgl_always_software` (the value of
// Mesa's LIBGL_ALWAYS_SOFTWARE, null when unset) asks for it as Mesa reads it ("1", "true",
// "yes", "y", any case).
bool software_gl_only(const std::filesystem::path& dri, const char* libgl_always_software);

// Whether software_gl_only(kDrmDeviceDir, the process's LIBGL_ALWAYS_SOFTWARE) holds; when it
// does, also sets WebKit's CPU painting switch to "1" unless it is set already (a value the
// user set, "0" included, stays). The shell then turns GL compositing off.
bool choose_web_raster();

}  // namespace vantorel
