#include "platform/gtk/startup_frame.hpp"

namespace vantorel::platform::gtk {

namespace {

// #101318, and #2E3542 at half opacity for the borders (ui/index.html).
constexpr double kBackground[3] = {0x10 / 255.0, 0x13 / 255.0, 0x18 / 255.0};
constexpr double kBorder[3] = {0x2E / 255.0, 0x35 / 255.0, 0x42 / 255.0};
constexpr double kBorderAlpha = 0.5;

}  // namespace

void paint_startup_frame(cairo_t* cr, double width, double height) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr, kBackground[0], kBackground[1], kBackground[2]);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, kBorder[0], kBorder[1], kBorder[2], kBorderAlpha);
  // The title bar's bottom border, and the sidebar's right border below it
  // (each box's border lies inside its size).
  cairo_rectangle(cr, 0, kStartupTitleBarHeight - 1, width, 1);
  if (height > kStartupTitleBarHeight) {
    cairo_rectangle(cr, kStartupSidebarWidth - 1, kStartupTitleBarHeight, 1, height - kStartupTitleBarHeight);
  }
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace vantorel::platform::gtk
