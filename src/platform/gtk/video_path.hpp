#pragma once

// Which way the main window's video surfaces draw: through GL on the GPU
// where the display has a hardware GL renderer, through libmpv's software
// renderer otherwise. VANTOREL_VIDEO=gl or =software, read once at start,
// forces either path (a way out of a broken driver).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

// The path VANTOREL_VIDEO asks for, if it names one.
std::optional<VideoPath> forced_video_path(const char* value);
// Whether a GL renderer string names a software rasteriser.
bool software_gl_renderer(std::string_view renderer);
const char* video_path_name(VideoPath path);

// GL entry points through GLX, looked up in the GL library GTK already uses.
void* gl_proc(void* context, const char* name);

// What the display's GL is: its renderer string, or why there is none.
struct GlProbe {
  bool available = false;
  std::string renderer;
  std::string failure;
};
// Makes a GL context on a window of its own that is never shown and gives it
// back at once (GDK paints a toplevel that has had a GL context through GL
// for good, so the main window never gets one here).
GlProbe probe_gl();

// The choice, made once and logged once. On the automatic path a surface
// whose GL fails after a good probe moves the choice to software for good;
// a forced path stays.
class VideoPathChoice {
 public:
  // `probe` is how the display's GL is found out (tests pass their own).
  explicit VideoPathChoice(std::function<GlProbe()> probe = nullptr);

  VideoPath path();
  bool forced() const { return forced_; }
  // Whether GDK can make GL contexts at all (without them WebKit draws the
  // page without accelerated compositing); always asked of the display itself.
  bool display_has_gl();
  // GL could not draw a surface: from now on the automatic path is software.
  void gl_failed(std::string_view why);

 private:
  const GlProbe& probed();

  std::function<GlProbe()> probe_;
  std::optional<GlProbe> probed_;
  std::optional<GlProbe> display_gl_;  // the display's own, where `probe_` is a test's
  std::optional<VideoPath> path_;
  bool forced_ = false;
};

}  // namespace vantorel::platform::gtk
