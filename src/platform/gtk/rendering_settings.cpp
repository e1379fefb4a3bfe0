/*
 * Hands WebKit's three Skia settings to one core helper in a single pass.
 */
#include "platform/gtk/rendering_settings.hpp"

#include "core/child_start.hpp"

namespace vantorel::platform::gtk {

void use_webkit_rendering_settings() {
  for (const std::string_view name :
       {kSkiaCpuRenderingVariable, kSkiaCpuPaintingThreadsVariable, kSkiaGpuPaintingThreadsVariable}) {
    // The same "1" means on for CPU rendering and one thread for both counts.
    core::set_for_library_helpers(name, "1");
  }
}

}  // namespace vantorel::platform::gtk
