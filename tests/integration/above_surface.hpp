#pragma once

// The video surface the program keeps over the page (the mini player's): the
// rectangle the page reported for it and its area's allocation, both in the
// window's X pixels. Include before program_driver.hpp: the X11 headers it
// brings define Above as a macro.

#include <gtk/gtk.h>

#include <optional>

#include "platform/gtk/gtk_shell.hpp"

namespace vantorel::test::integration {

struct AboveSurface {
  vantorel::platform::SurfaceRect reported;
  GdkRectangle allocated{};  // in the window's units (scale X pixels each)
};

// The first shown surface of the upper layer; nothing when none is shown.
inline std::optional<AboveSurface> above_surface(vantorel::platform::gtk::GtkShell& shell) {
  auto* surfaces = shell.video_surfaces();
  if (surfaces == nullptr) return std::nullopt;
  for (auto id : surfaces->stacking(vantorel::platform::SurfaceLayer::Above)) {
    const auto state = surfaces->surface_state(id);
    GtkWidget* area = surfaces->widget(id);
    if (!state || !state->visible || area == nullptr) continue;
    AboveSurface out{state->rect, {}};
    gtk_widget_get_allocation(area, &out.allocated);
    // (An overlay's child lies in a window of its own: its allocation starts there.)
    gtk_widget_translate_coordinates(area, gtk_widget_get_toplevel(area), 0, 0, &out.allocated.x, &out.allocated.y);
    return out;
  }
  return std::nullopt;
}

}  // namespace vantorel::test::integration
