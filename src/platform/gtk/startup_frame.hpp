#pragma once

// The page's frame as its document first draws it: the background, the 40 px
// title bar and the 64 px sidebar with their half-transparent borders. The
// window paints it below the transparent page until the page reports ready,
// so the window is never blank while WebKit's web process starts.

#include <cairo.h>

namespace vantorel::platform::gtk {

inline constexpr double kStartupTitleBarHeight = 40.0;
inline constexpr double kStartupSidebarWidth = 64.0;

// Paints the frame over the whole of a `width` x `height` (logical pixels) area.
void paint_startup_frame(cairo_t* cr, double width, double height);

}  // namespace vantorel::platform::gtk
