#include "platform/gtk/rendering_settings.hpp"

#include <cstdlib>
#include <string>

namespace vantorel::platform::gtk {

void use_webkit_rendering_settings() {
  for (const std::string_view name :
       {kSkiaCpuRenderingVariable, kSkiaCpuPaintingThreadsVariable, kSkiaGpuPaintingThreadsVariable}) {
    ::setenv(std::string(name).c_str(), "1", 0);
  }
}

}  // namespace vantorel::platform::gtk
