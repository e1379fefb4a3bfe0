// The kept page (webkit_partial_paints.hpp) under a virtual X server, driven
// without WebKit: a page widget of the test's own paints its content as
// WebKitGTK does under X11 for a paint that is part of the page (only where
// the paint's clip meets its mirror image within the page's height; a paint
// of whole-height columns is its own mirror image and drawn whole), which
// the WebKit of a virtual X server does not show. Under it a stand-in for a
// video box, painted blue. Judged from the window's pixels and the kept
// page's counters:
//   - a change anywhere over the video shows, and the page's content in the
//     same columns above and below it stays;
//   - two small changes at the two sides of the page are read as their own
//     two columns, not as one span between them;
//   - what one small change costs (printed as a figure).
//
// Usage: webkit_partial_paints_display (under an X server, scale 1)

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/webkit_partial_paints.hpp"

namespace webkit_partial_paints_display {

namespace {

namespace gtk = vantorel::platform::gtk;

// ---- a page that paints as WebKit does under X11 ----------------------------------------

struct MirrorPage {
  GtkWidget parent;
  cairo_surface_t* content;  // the page as it is now, the widget's size
};
struct MirrorPageClass {
  GtkWidgetClass parent_class;
};

G_DEFINE_TYPE(MirrorPage, mirror_page, GTK_TYPE_WIDGET)

// Draws the page where the clip meets its mirror image (top to bottom
// within the page's height), and nothing elsewhere in the clip.
gboolean mirror_page_draw(GtkWidget* widget, cairo_t* cr) {
  auto* page = reinterpret_cast<MirrorPage*>(widget);
  GdkRectangle clip;
  if (page->content == nullptr || !gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  const int height = gtk_widget_get_allocated_height(widget);
  const int top = std::max(clip.y, height - (clip.y + clip.height));
  const int bottom = std::min(clip.y + clip.height, height - clip.y);
  if (bottom <= top) return TRUE;
  cairo_save(cr);
  cairo_rectangle(cr, clip.x, top, clip.width, bottom - top);
  cairo_clip(cr);
  cairo_set_source_surface(cr, page->content, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return TRUE;
}

void mirror_page_finalize(GObject* object) {
  auto* page = reinterpret_cast<MirrorPage*>(object);
  if (page->content != nullptr) cairo_surface_destroy(page->content);
  G_OBJECT_CLASS(mirror_page_parent_class)->finalize(object);
}

void mirror_page_class_init(MirrorPageClass* klass) {
  GTK_WIDGET_CLASS(klass)->draw = &mirror_page_draw;
  G_OBJECT_CLASS(klass)->finalize = &mirror_page_finalize;
}

void mirror_page_init(MirrorPage* page) {
  gtk_widget_set_has_window(GTK_WIDGET(page), FALSE);
  page->content = nullptr;
}

// ---- the window ---------------------------------------------------------------------------

constexpr int kWidth = 1340;
constexpr int kHeight = 820;
// The video box (the player's), in the window's coordinates.
constexpr GdkRectangle kBox{0, 60, kWidth, 700};

struct Rgb {
  int r = -1;
  int g = -1;
  int b = -1;
  std::string text() const { return fmt::format("({},{},{})", r, g, b); }
  bool near(Rgb o) const { return std::abs(r - o.r) <= 3 && std::abs(g - o.g) <= 3 && std::abs(b - o.b) <= 3; }
};
constexpr Rgb kVideo{0, 0, 255};
constexpr Rgb kBar{40, 40, 40};      // the page's control bar, opaque, low over the video
constexpr Rgb kHeader{200, 30, 30};  // a header high over the video
constexpr Rgb kLabel{30, 220, 30};   // what the test adds

void spin(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

template <class Done>
bool spin_until(Done done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class KeptPage : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    GtkWidget* overlay = gtk_overlay_new();
    // The video under the page: its box painted blue.
    video_ = gtk_drawing_area_new();
    g_signal_connect(video_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) {
                       cairo_set_source_rgb(cr, 0.05, 0.05, 0.07);
                       cairo_paint(cr);
                       cairo_rectangle(cr, kBox.x, kBox.y, kBox.width, kBox.height);
                       cairo_set_source_rgb(cr, kVideo.r / 255.0, kVideo.g / 255.0, kVideo.b / 255.0);
                       cairo_fill(cr);
                       return FALSE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(overlay), video_);
    page_ = GTK_WIDGET(g_object_new(mirror_page_get_type(), nullptr));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page_);
    gtk_container_add(GTK_CONTAINER(window_), overlay);
    // The page: clear over the video but for a header near its top and the
    // control bar near its foot.
    content_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
    reinterpret_cast<MirrorPage*>(page_)->content = cairo_surface_reference(content_);
    fill({0, 0, kWidth, kBox.y}, {11, 13, 17}, false);
    fill({0, kBox.y + kBox.height, kWidth, kHeight - kBox.y - kBox.height}, {11, 13, 17}, false);
    fill({0, 80, kWidth, 40}, kHeader, false);
    fill({0, 690, kWidth, 50}, kBar, false);
    paints_ = std::make_unique<gtk::WebKitPartialPaints>(GTK_WINDOW(window_), page_, false, [] {
      return std::vector<GdkRectangle>{kBox};
    });
    gtk_widget_show_all(window_);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window_); }, 5000)) << "the window is shown";
    paints_->watch();
    gtk_widget_queue_draw(window_);
    ASSERT_TRUE(spin_until([&] { return paints_->page_kept() && at(20, 100).near(kHeader); }, 5000))
        << "the page is kept and drawn: " << at(20, 100).text();
    spin(100);
  }
  void TearDown() override {
    paints_.reset();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (content_ != nullptr) cairo_surface_destroy(content_);
    spin(50);
  }

  // Paints `r` of the page in `colour`; with `changed`, tells the window
  // that the page changed there (as WebKit does).
  void fill(GdkRectangle r, Rgb colour, bool changed = true) {
    cairo_t* cr = cairo_create(content_);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cairo_fill(cr);
    cairo_destroy(cr);
    if (changed) gtk_widget_queue_draw_area(page_, r.x, r.y, r.width, r.height);
  }

  // The window's pixel at (x, y), as the X server holds it.
  Rgb at(int x, int y) const {
    GdkPixbuf* px = gdk_pixbuf_get_from_window(gtk_widget_get_window(window_), x, y, 1, 1);
    if (px == nullptr) return {};
    const guchar* p = gdk_pixbuf_get_pixels(px);
    const Rgb rgb{p[0], p[1], p[2]};
    g_object_unref(px);
    return rgb;
  }

  // Waits for the page's change to reach the window (the kept page read
  // again, the paint done), then a video frame repaints the box with the
  // kept page over it.
  void redrawn(const gtk::WebKitPartialPaints::Counts& before) {
    spin_until([&] { return paints_->counts().bands_read > before.bands_read; }, 3000);
    spin(100);
    paints_->queue_video_repaint(video_);
    spin(150);
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* video_ = nullptr;
  GtkWidget* page_ = nullptr;
  cairo_surface_t* content_ = nullptr;
  std::unique_ptr<gtk::WebKitPartialPaints> paints_;
};

// A label changes over the video, high or low in the page: it shows, and
// the page's header and control bar in its columns stay where they are.
TEST_F(KeptPage, AChangeOverTheVideoShowsAndThePageAroundItInItsColumnsStays) {
  const struct {
    const char* where;
    GdkRectangle label;
  } cases[] = {
      {"high in the page, between the header and the middle", {300, 160, 120, 20}},
      {"low in the page, past the middle, above the control bar", {700, 600, 120, 20}},
      {"in the control bar", {1000, 705, 120, 20}},
  };
  for (const auto& c : cases) {
    const auto before = paints_->counts();
    fill(c.label, kLabel);
    redrawn(before);
    const int x = c.label.x + c.label.width / 2;
    EXPECT_TRUE(at(x, c.label.y + 10).near(kLabel))
        << c.where << ": the label shows over the video " << at(x, c.label.y + 10).text();
    EXPECT_TRUE(at(x, 100).near(kHeader)) << c.where << ": the header above it stays " << at(x, 100).text();
    EXPECT_TRUE(at(x, 730).near(kBar)) << c.where << ": the control bar below it stays " << at(x, 730).text();
    EXPECT_TRUE(at(x, 400).near(kVideo) || c.label.y <= 400)
        << c.where << ": the video shows where the page is clear " << at(x, 400).text();
  }
}

// Two small changes at the two sides of the page are read as their own
// columns (whole tiles of 32 px, whole height), not as one span between them.
TEST_F(KeptPage, TwoChangesFarApartAreReadAsTheirOwnColumns) {
  const GdkRectangle left{10, 300, 120, 20};
  const GdkRectangle right{kWidth - 140, 500, 120, 20};
  const auto before = paints_->counts();
  fill(left, kLabel);
  fill(right, kLabel);
  redrawn(before);
  const auto after = paints_->counts();
  const std::uint64_t read = after.pixels_read - before.pixels_read;
  // Each change's columns widened to whole tiles: at most a tile more on each side.
  const std::uint64_t own = 2ULL * (120 + 2 * 32) * kHeight;
  const std::uint64_t span = static_cast<std::uint64_t>(right.x + right.width - left.x) * kHeight;
  EXPECT_LE(read, own) << "read " << read << " pixels in " << (after.bands_read - before.bands_read)
                       << " bands for two 120x20 changes (their own columns: at most " << own
                       << "; one span from the leftmost to the rightmost: " << span << ")";
  EXPECT_TRUE(at(70, 310).near(kLabel) && at(kWidth - 80, 510).near(kLabel))
      << "both changes show " << at(70, 310).text() << " " << at(kWidth - 80, 510).text();
  EXPECT_TRUE(at(kWidth / 2, 400).near(kVideo)) << "the video between them shows " << at(kWidth / 2, 400).text();
}

// What one page frame costs for a small change (a label's text over the
// video, 1340x820): the pixels WebKit draws into memory and the bytes sent
// to the X server's kept page. A figure, not a limit.
TEST_F(KeptPage, FigureOfASmallChange) {
  const auto before = paints_->counts();
  fill({600, 300, 80, 16}, kLabel);
  redrawn(before);
  const auto after = paints_->counts();
  const auto read = after.pixels_read - before.pixels_read;
  const auto sent = after.pixels_sent - before.pixels_sent;
  std::printf("figure: a 80x16 label over the video at %dx%d: %llu px drawn by WebKit into memory (%llu bytes), "
              "%llu px sent to the kept page (%llu bytes to the X server)\n",
              kWidth, kHeight, static_cast<unsigned long long>(read), static_cast<unsigned long long>(read * 4),
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sent * 4));
  EXPECT_GT(sent, 0U);
}

}  // namespace

}  // namespace webkit_partial_paints_display

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
