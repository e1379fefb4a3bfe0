#pragma once

// How WebKit draws the program's pages, chosen for a page that is mostly
// still: Skia paints on the CPU instead of through GL (accelerated compositing
// stays on, so the page stays transparent over the video surfaces), with one
// painting thread. The GL path (llvmpipe where there is no GPU) keeps its
// tiles and resource caches in the web process's rendering threads, which
// grows the web process far more than the page itself does.
//
// WebKit reads these from the environment when its processes start; the web
// processes inherit the program's environment. The programs the program starts
// itself (a browser, the external players, tar) do not get them.

#include <string_view>

namespace vantorel::platform::gtk {

inline constexpr std::string_view kSkiaCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
inline constexpr std::string_view kSkiaCpuPaintingThreadsVariable = "WEBKIT_SKIA_CPU_PAINTING_THREADS";
inline constexpr std::string_view kSkiaGpuPaintingThreadsVariable = "WEBKIT_SKIA_GPU_PAINTING_THREADS";

// Sets the three variables to "1" in this process, each only when the
// environment has no value for it: one given at start wins (a measurement of
// the GL path sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=0) and, being the user's,
// also reaches the programs the program starts. Call before GTK and WebKit
// start, while the process has no other threads that read the environment.
void use_webkit_rendering_settings();

}  // namespace vantorel::platform::gtk
