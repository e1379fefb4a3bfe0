#include "platform/gtk/startup_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>

namespace startup_frame_test {

namespace {

namespace gtk = vantorel::platform::gtk;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) { return out << c.r << "," << c.g << "," << c.b; }

// The frame painted at 1340 x 820 over a transparent window, read where the
// page's document draws its background and its two borders: #101318, and the
// borders' #2E3542 at half opacity over it.
TEST(StartupFrame, PaintsThePagesBackgroundAndBordersWhereTheDocumentDrawsThem) {
  constexpr int width = 1340;
  constexpr int height = 820;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk::paint_startup_frame(cr, width, height);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const auto at = [&](int x, int y) {
    const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
    EXPECT_EQ(pixel >> 24, 0xFFu) << x << "," << y << " is not opaque";
    return Rgb{static_cast<int>((pixel >> 16) & 0xFF), static_cast<int>((pixel >> 8) & 0xFF),
               static_cast<int>(pixel & 0xFF)};
  };
  const Rgb background{0x10, 0x13, 0x18};
  const Rgb border{31, 36, 45};
  const struct {
    int x, y;
    Rgb expected;
  } points[] = {
      {0, 0, background},     {700, 20, background},  {1339, 38, background},   // the title bar
      {0, 39, border},        {700, 39, border},      {1339, 39, border},       // its bottom border
      {10, 40, background},   {62, 400, background},  {63, 40, border},         // the sidebar and its border
      {63, 819, border},      {64, 400, background},  {1000, 600, background},  // the rest
  };
  // (Blending may round a channel either way.)
  const auto near = [](const Rgb& a, const Rgb& b) {
    return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1;
  };
  for (const auto& p : points) {
    const Rgb seen = at(p.x, p.y);
    EXPECT_TRUE(near(seen, p.expected)) << p.x << "," << p.y << ": " << seen << " for " << p.expected;
  }
  cairo_surface_destroy(surface);
}

}  // namespace

}  // namespace startup_frame_test
