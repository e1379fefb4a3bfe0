#include "platform/gtk/webkit_partial_paints.hpp"

#include "platform/gtk/box_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace webkit_partial_paints_test {

namespace {

namespace gtk = vantorel::platform::gtk;

// One pixel: `colour` (straight RGBA, 0..1) painted by cairo over `base`, as
// WebKit paints the page over its opaque base colour.
std::uint32_t painted_over(std::uint32_t base, const double colour[4]) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, ((base >> 16) & 0xFF) / 255.0, ((base >> 8) & 0xFF) / 255.0, (base & 0xFF) / 255.0,
                        (base >> 24) / 255.0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgba(cr, colour[0], colour[1], colour[2], colour[3]);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const std::uint32_t pixel = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface));
  cairo_surface_destroy(surface);
  return pixel;
}

// A premultiplied pixel laid over an opaque picture pixel.
std::uint32_t over(std::uint32_t top, std::uint32_t picture) {
  std::uint32_t out = 0xFF000000u;
  const std::uint32_t clear = 255 - (top >> 24);
  for (int shift = 0; shift < 24; shift += 8) {
    const std::uint32_t value = ((top >> shift) & 0xFF) + (((picture >> shift) & 0xFF) * clear + 127) / 255;
    out |= std::min<std::uint32_t>(value, 255) << shift;
  }
  return out;
}

std::string rgb(std::uint32_t pixel) {
  return fmt::format("({},{},{})", (pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

// The page over a bright yellow picture, composed from its drawings on black
// and on white, against the page painted straight over the picture (what
// compositing shows): the shades darken the picture, the glow tints it, the
// opaque and the clear stay so.
TEST(WebKitPartialPaints, ThePageFromItsDrawingsOnBlackAndWhiteLiesOverThePictureAsItself) {
  const struct {
    const char* what;
    double colour[4];
  } cases[] = {
      {"the control bar's shade at its foot, black at 85 %", {0, 0, 0, 0.85}},
      {"the control bar's shade half way, black at 50 %", {0, 0, 0, 0.5}},
      {"a cell's header shade, black at 80 %", {0, 0, 0, 0.8}},
      {"the heard cell's glow, #60E0B1 at 35 %", {0x60 / 255.0, 0xE0 / 255.0, 0xB1 / 255.0, 0.35}},
      {"a fading white text, 60 %", {1, 1, 1, 0.6}},
      {"an opaque black panel", {0, 0, 0, 1}},
      {"an opaque accent", {0x24 / 255.0, 0x75 / 255.0, 0x53 / 255.0, 1}},
      {"nothing", {0, 0, 0, 0}},
  };
  for (std::uint32_t picture : {0xFFFFF000u, 0xFF00FFFFu, 0xFF808080u}) {
    for (const auto& c : cases) {
      const std::uint32_t kept =
          gtk::premultiplied_from_bases(painted_over(0xFF000000u, c.colour), painted_over(0xFFFFFFFFu, c.colour));
      const std::uint32_t seen = over(kept, picture);
      const std::uint32_t wanted = painted_over(picture, c.colour);
      for (int shift = 0; shift < 24; shift += 8) {
        const int diff = std::abs(static_cast<int>((seen >> shift) & 0xFF) - static_cast<int>((wanted >> shift) & 0xFF));
        EXPECT_LE(diff, 2) << c.what << " over " << rgb(picture) << ": " << rgb(seen) << " instead of " << rgb(wanted);
      }
    }
  }
}

// What a box blends of a page moment: the page's parts over it, unless the
// moment was kept for other boxes (the box moved or changed its size, and
// the page over its new place is not kept yet): then none, not the old
// layout's parts (a floating chat that has gone) over the new box.
TEST(PageParts, AMomentKeptForOtherBoxesShowsNothingOverABoxThatMoved) {
  struct Case {
    const char* what;
    gtk::BoxPlace box;
    std::vector<gtk::KeptRect> kept_for;
    std::size_t parts;
  };
  const Case cases[] = {
      {"the box it was kept for", {0, 0, 0, 1600, 900, 1, true}, {{0, 0, 1600, 900}}, 1},
      {"one of the boxes it was kept for", {0, 0, 0, 1600, 900, 1, true}, {{10, 10, 20, 20}, {0, 0, 1600, 900}}, 1},
      {"a box that shrank", {0, 64, 97, 1186, 803, 1, true}, {{0, 0, 1600, 900}}, 0},
      {"a box that moved", {0, 8, 0, 1600, 900, 1, true}, {{0, 0, 1600, 900}}, 0},
      {"a moment kept for no box in particular", {0, 64, 97, 1186, 803, 1, true}, {}, 1},
      {"a box over the page", {0, 0, 0, 1600, 900, 1, false}, {{0, 0, 1600, 900}}, 0},
  };
  for (const Case& c : cases) {
    gtk::KeptPageMoment moment;
    moment.width = 1600;
    moment.height = 900;
    moment.shown = {{700, 100, 356, 460}};  // a floating chat
    moment.boxes = c.kept_for;
    const auto parts = gtk::page_parts(&moment, c.box);
    EXPECT_EQ(parts.size(), c.parts) << c.what;
    if (parts.size() == 1) {
      EXPECT_EQ(parts[0].in_box.x, 700 - c.box.x) << c.what;
      EXPECT_EQ(parts[0].page_x, 700) << c.what;
    }
  }
}

}  // namespace

}  // namespace webkit_partial_paints_test
