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
//   - what one small change costs (printed as a figure);
//   - a change beside the video reads nothing, a change over it its own
//     squares, and a repaint of the whole page (WebKit's frame with
//     compositing) the boxes alone;
//   - each whole state of the kept page is handed over as a page moment of
//     its own: a pixmap that a reader holds is never written, and one handed
//     back is used again; none once nothing lies under the page;
//   - a change across a box's edge as the box comes (the page not kept
//     yet) shows whole, outside the box as well as over it.
// Keyed (the page drawn on an opaque base, as WebKit without compositing,
// which draws any rectangle whole), the page widget takes the base asked
// for when the test lets it, as the web process does some time later, and
// repaints itself whole: a change beside the video is drawn and not read;
// every
// picture of the box across changes of a label over the video and a change
// of the window's size while the page is on white shows one page moment
// (the label or the shade alone, never the new reading on black with the
// old one on white, never white).
//
// Usage: webkit_partial_paints_display (under an X server, scale 1)

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/gtk/webkit_partial_paints.hpp"

namespace webkit_partial_paints_display {

// A pixel of an X pixmap of 32 bits (below: it needs Xlib).
std::uint32_t moment_pixel_of(unsigned long pixmap, int x, int y);

namespace {

namespace gtk = vantorel::platform::gtk;

// ---- a page that paints as WebKit does under X11 ----------------------------------------

struct MirrorPage {
  GtkWidget parent;
  cairo_surface_t* content;  // the page as it is now, the widget's size
  int base;                  // the opaque base it is drawn on: -1 none, 0 black, 1 white
  bool whole;                // draws any rectangle whole (WebKit without compositing)
};
struct MirrorPageClass {
  GtkWidgetClass parent_class;
};

G_DEFINE_TYPE(MirrorPage, mirror_page, GTK_TYPE_WIDGET)

// Draws the page where the clip meets its mirror image (top to bottom
// within the page's height), and nothing elsewhere in the clip; or, drawing
// whole, all of the clip.
gboolean mirror_page_draw(GtkWidget* widget, cairo_t* cr) {
  auto* page = reinterpret_cast<MirrorPage*>(widget);
  GdkRectangle clip;
  if (page->content == nullptr || !gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  const int height = gtk_widget_get_allocated_height(widget);
  const int top = page->whole ? clip.y : std::max(clip.y, height - (clip.y + clip.height));
  const int bottom = page->whole ? clip.y + clip.height : std::min(clip.y + clip.height, height - clip.y);
  if (bottom <= top) return TRUE;
  cairo_save(cr);
  cairo_rectangle(cr, clip.x, top, clip.width, bottom - top);
  cairo_clip(cr);
  if (page->base >= 0) {
    cairo_set_source_rgb(cr, page->base, page->base, page->base);
    cairo_paint(cr);
  }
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
  page->base = -1;
  page->whole = false;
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
  void SetUp() override { open(false); }
  // With `keyed`, the page is drawn on the base the keeper asks for, once the test lets it.
  // Without `with_box`, nothing lies under the page yet and it is not kept.
  void open(bool keyed, bool with_box = true) {
    if (!with_box) boxes_.clear();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), keyed);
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
    reinterpret_cast<MirrorPage*>(page_)->whole = keyed;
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
    paints_ = std::make_unique<gtk::WebKitPartialPaints>(GTK_WINDOW(window_), page_, keyed,
                                                         [this] { return boxes_; });
    if (keyed) {
      paints_->set_base_painter([this](bool white) {
        asked_ = white ? 1 : 0;
        // The web process takes it some time later.
        g_idle_add(+[](gpointer data) -> gboolean {
          static_cast<KeptPage*>(data)->apply_base();
          return G_SOURCE_REMOVE;
        }, this);
      });
    }
    gtk_widget_show_all(window_);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(window_); }, 5000)) << "the window is shown";
    paints_->watch();
    gtk_widget_queue_draw(window_);
    ASSERT_TRUE(spin_until([&] { return paints_->page_kept() == with_box && at(20, 100).near(kHeader); }, 5000))
        << "the page is " << (with_box ? "kept and drawn" : "drawn") << ": " << at(20, 100).text();
    spin(100);
  }
  void TearDown() override {
    while (g_idle_remove_by_data(this)) {
    }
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

  // The base asked for reaches the page unless held (white, or black).
  void apply_base() {
    if (asked_ < 0 || (asked_ == 1 && hold_white_) || (asked_ == 0 && hold_black_)) return;
    reinterpret_cast<MirrorPage*>(page_)->base = asked_;
    asked_ = -1;
    gtk_widget_queue_draw(page_);  // WebKit repaints the whole page on its new base
  }
  void let_base_through() {
    hold_white_ = false;
    hold_black_ = false;
    apply_base();
  }

  // Paints `r` of the page in `rgba` as it is (its alpha replaces the page's), and tells the window
  // unless `unseen` (the change then shows first in the page's next whole repaint, as when WebKit
  // draws it in the repaint for a new base).
  void put(GdkRectangle r, double red, double green, double blue, double alpha, bool unseen = false) {
    cairo_t* cr = cairo_create(content_);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, red, green, blue, alpha);
    cairo_fill(cr);
    cairo_destroy(cr);
    if (!unseen) gtk_widget_queue_draw_area(page_, r.x, r.y, r.width, r.height);
  }

  std::vector<GdkRectangle> boxes_{kBox};
  int asked_ = -1;
  bool hold_white_ = false;
  bool hold_black_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* video_ = nullptr;
  GtkWidget* page_ = nullptr;
  cairo_surface_t* content_ = nullptr;
  std::unique_ptr<gtk::WebKitPartialPaints> paints_;
};

// A label changes over the video, high or low in the page, said where or
// in a repaint of the whole page: it shows, and the page's header and
// control bar in its columns stay where they are.
TEST_F(KeptPage, AChangeOverTheVideoShowsAndThePageAroundItInItsColumnsStays) {
  const struct {
    const char* where;
    GdkRectangle label;
    bool whole_frame;  // come with a repaint of the whole page, as WebKit's frames with compositing
  } cases[] = {
      {"high in the page, between the header and the middle", {300, 160, 120, 20}, false},
      {"low in the page, past the middle, above the control bar", {700, 600, 120, 20}, false},
      {"in the control bar", {1000, 705, 120, 20}, false},
      {"in the middle, in a repaint of the whole page", {900, 400, 120, 20}, true},
  };
  for (const auto& c : cases) {
    const auto before = paints_->counts();
    fill(c.label, kLabel, !c.whole_frame);
    if (c.whole_frame) gtk_widget_queue_draw(page_);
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

// A change beside the video (the docked chat), come with a repaint of the
// whole page as WebKit asks with compositing at each of its frames, reads
// the box alone and shows; a change over the box that says where it is
// reads its own squares.
TEST_F(KeptPage, AChangeBesideTheVideoReadsTheBoxAloneAndOneOverItItsOwnSquares) {
  auto before = paints_->counts();
  const GdkRectangle beside{40, 775, 200, 20};
  fill(beside, kLabel, false);
  gtk_widget_queue_draw(page_);
  spin_until([&] { return paints_->counts().bands_read > before.bands_read; }, 3000);
  spin(100);
  const std::uint64_t whole = paints_->counts().pixels_read - before.pixels_read;
  const std::uint64_t box = static_cast<std::uint64_t>(kBox.width) * (kBox.height + 2) + 2 * kBox.width;
  EXPECT_GT(whole, 0U);
  EXPECT_LE(whole, box) << "a repaint of the whole page read " << whole << " pixels; the box (and a unit round it) has "
                        << box << ", the page " << kWidth * kHeight;
  EXPECT_TRUE(at(100, 785).near(kLabel)) << "the change beside the video shows " << at(100, 785).text();

  // A repaint of a part beside the video alone (an exposure, a surface
  // over the page gone) is drawn whole by WebKit, reading nothing.
  before = paints_->counts();
  fill({300, 780, 200, 20}, kLabel);
  spin(300);
  EXPECT_TRUE(at(400, 790).near(kLabel)) << "a part repainted beside the video shows " << at(400, 790).text();
  EXPECT_EQ(paints_->counts().pixels_read, before.pixels_read) << "a part repainted beside the video was read";

  before = paints_->counts();
  const GdkRectangle over{300, 170, 120, 20};
  fill(over, kLabel);
  redrawn(before);
  // Its squares (whole squares of 32 units), and a row of one pixel at each mirrored end.
  const std::uint64_t squares = (448 - 288) * (192 - 160);
  const std::uint64_t read = paints_->counts().pixels_read - before.pixels_read;
  EXPECT_LE(read, squares + 2 * (448 - 288)) << "a 120x20 change over the video read " << read << " pixels";
  EXPECT_TRUE(at(360, 180).near(kLabel)) << "the change over the video shows " << at(360, 180).text();
  EXPECT_TRUE(at(100, 785).near(kLabel) && at(20, 100).near(kHeader) && at(360, 180).near(kLabel))
      << "the page stays drawn " << at(100, 785).text() << " " << at(20, 100).text() << " " << at(360, 180).text();
}

// The pixel of a published moment's pixmap at (x, y) of the page (device
// pixels, scale 1), as premultiplied ARGB.
// The page changes across a box's edge as the box comes, before the page
// is kept: the repaint is widened to the box's columns from the page's top
// to its foot, so WebKit draws the change outside the box too (a paint of
// the change alone high in the page has no part that meets its mirror
// image, and WebKit would leave the old page there).
class NotYetKept : public KeptPage {
 protected:
  void SetUp() override { open(false, false); }
};

TEST_F(NotYetKept, AChangeAcrossTheBoxsEdgeAsTheBoxComesShowsWhole) {
  constexpr GdkRectangle label{300, kBox.y - 20, 120, 40};
  const int x = label.x + label.width / 2;
  boxes_ = {kBox};
  fill(label, kLabel);
  ASSERT_TRUE(spin_until([&] { return paints_->page_kept(); }, 3000)) << "the page is kept once a box lies under it";
  spin(150);
  paints_->queue_video_repaint(video_);
  spin(150);
  EXPECT_TRUE(at(x, label.y + 5).near(kLabel)) << "the label shows above the box " << at(x, label.y + 5).text();
  EXPECT_TRUE(at(x, kBox.y + 10).near(kLabel)) << "the label shows over the video " << at(x, kBox.y + 10).text();
  EXPECT_TRUE(at(x, 100).near(kHeader)) << "the header stays " << at(x, 100).text();
  EXPECT_TRUE(at(x, 400).near(kVideo)) << "the video shows where the page is clear " << at(x, 400).text();
}

std::uint32_t moment_pixel(const gtk::KeptPageMoment& moment, int x, int y) {
  return moment_pixel_of(moment.pixmap, x, y);
}

TEST_F(KeptPage, EachWholeStateIsHandedOverAsAPageMomentOfItsOwn) {
  auto first = paints_->kept_page().current();
  ASSERT_TRUE(first) << "the kept page is published";
  EXPECT_EQ(first->width, kWidth);
  EXPECT_EQ(first->height, kHeight);
  EXPECT_EQ(first->scale, 1);
  const unsigned long first_pixmap = first->pixmap;
  const std::uint32_t header = moment_pixel(*first, 20, 100);
  EXPECT_EQ(header, 0xFFC81E1EU) << "the moment holds the page: the header " << std::hex << header;
  const std::uint32_t before_label = moment_pixel(*first, 610, 310);

  const auto before = paints_->counts();
  fill({600, 300, 80, 16}, kLabel);
  redrawn(before);
  auto second = paints_->kept_page().current();
  ASSERT_TRUE(second);
  EXPECT_GT(second->generation, first->generation);
  EXPECT_NE(second->pixmap, first->pixmap) << "the new moment went into the pixmap a reader holds";
  EXPECT_EQ(moment_pixel(*second, 610, 310), 0xFF1EDC1EU) << "the new moment shows the label";
  EXPECT_EQ(moment_pixel(*first, 610, 310), before_label) << "the moment held was written over";
  const auto shows = [](const gtk::KeptPageMoment& m, int x, int y) {
    return std::any_of(m.shown.begin(), m.shown.end(), [&](const gtk::KeptRect& r) {
      return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
  };
  EXPECT_TRUE(shows(*second, 610, 310)) << "the label is where the page shows over the video";
  EXPECT_TRUE(shows(*second, 20, 100)) << "the header is where the page shows over the video";
  EXPECT_FALSE(shows(*second, 300, 400)) << "the clear page over the video is said to show";

  // Handed back, the first pixmap takes the next moment.
  first.reset();
  spin(50);
  const auto again = paints_->counts();
  fill({600, 300, 80, 16}, kHeader);
  redrawn(again);
  auto third = paints_->kept_page().current();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pixmap, first_pixmap) << "the pixmap handed back is not used again";
  EXPECT_EQ(moment_pixel(*third, 610, 310), 0xFFC81E1EU) << "the moment reused has the page as it is now";
  EXPECT_EQ(moment_pixel(*second, 610, 310), 0xFF1EDC1EU) << "the moment held was written over";

  // Nothing under the page: no page is kept, none handed over.
  boxes_.clear();
  gtk_widget_queue_draw(window_);
  EXPECT_TRUE(spin_until([&] { return !paints_->kept_page().current(); }, 3000)) << "a moment stays published";
}

// Keyed: the page over the video as a shade of half black across the box's
// foot with a label inside it that comes and goes. The base asked for
// reaches the page late (held), as the web process takes it.
class KeyedPage : public KeptPage {
 protected:
  void SetUp() override {
    open(true);
    put(kShade, 0, 0, 0, 0.5);
    ASSERT_TRUE(spin_until([&] { return at(kShadeAt.x, kShadeAt.y).near(kShaded); }, 5000))
        << "the shade shows over the video " << at(kShadeAt.x, kShadeAt.y).text();
  }
  static constexpr GdkRectangle kShade{0, 600, kWidth, 100};
  static constexpr GdkRectangle kMark{600, 640, 80, 20};
  static constexpr GdkPoint kShadeAt{200, 650};
  static constexpr GdkPoint kMarkAt{640, 650};
  static constexpr Rgb kShaded{0, 0, 128};  // half black over the blue video

  // What the box shows now at the label and beside it, judged: the shade,
  // the label, or (with `bare`, after a change of the window's size) the
  // video alone until the page over it is whole.
  void look(bool bare, const char* when) {
    const Rgb mark = at(kMarkAt.x, kMarkAt.y);
    const Rgb shade = at(kShadeAt.x, kShadeAt.y);
    ++looks_;
    const bool mark_ok = mark.near(kShaded) || mark.near(kLabel) || (bare && mark.near(kVideo));
    const bool shade_ok = shade.near(kShaded) || (bare && shade.near(kVideo));
    if (!mark_ok || !shade_ok) {
      ++mixed_;
      if (seen_.size() < 8) seen_.push_back(fmt::format("{}: label {} shade {}", when, mark.text(), shade.text()));
    }
  }
  void watch(int ms, bool bare, const char* when) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      while (gtk_events_pending()) {
        gtk_main_iteration();
        look(bare, when);
      }
      look(bare, when);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  int looks_ = 0;
  int mixed_ = 0;
  std::vector<std::string> seen_;
};

TEST_F(KeyedPage, NoPictureOfTheBoxMixesTwoPageMoments) {
  const auto before = paints_->counts();
  for (int round = 0; round < 6; ++round) {
    // The label comes (or goes) while the base is held on its way to white.
    hold_white_ = true;
    if (round % 2 == 0) {
      fill(kMark, kLabel);
    } else {
      put(kMark, 0, 0, 0, 0.5);
    }
    watch(150, false, round % 2 == 0 ? "label coming, base held" : "label going, base held");
    let_base_through();
    watch(250, false, "base let through");
    const Rgb mark = at(kMarkAt.x, kMarkAt.y);
    EXPECT_TRUE(round % 2 == 0 ? mark.near(kLabel) : mark.near(kShaded))
        << "round " << round << ": the label's change shows at last " << mark.text();
  }
  const auto after = paints_->counts();
  // A change of the window's size while WebKit's page is on white (the way
  // back to black held).
  hold_black_ = true;
  fill(kMark, kLabel);
  ASSERT_TRUE(spin_until([&] { return asked_ == 0; }, 3000)) << "the page went to white and back";
  gtk_window_resize(GTK_WINDOW(window_), kWidth - 140, kHeight - 60);
  watch(300, true, "size changed, page on white");
  let_base_through();
  watch(400, true, "size changed, base let through");
  EXPECT_TRUE(at(kMarkAt.x, kMarkAt.y).near(kLabel) && at(kShadeAt.x, kShadeAt.y).near(kShaded))
      << "the page over the video is whole again after the size changed " << at(kMarkAt.x, kMarkAt.y).text() << " "
      << at(kShadeAt.x, kShadeAt.y).text();

  EXPECT_EQ(mixed_, 0) << mixed_ << " of " << looks_ << " pictures of the box mixed two page moments, first: "
                       << fmt::format("{}", fmt::join(seen_, "; "));
  std::printf("figure: keyed, 6 changes of an 80x20 label over the video at %dx%d: %llu px read by WebKit into memory "
              "(%llu of them to tell the base), %llu px sent, %llu base changes; %d pictures of the box looked at\n",
              kWidth, kHeight, static_cast<unsigned long long>(after.pixels_read - before.pixels_read),
              static_cast<unsigned long long>(after.pixels_probed - before.pixels_probed),
              static_cast<unsigned long long>(after.pixels_sent - before.pixels_sent),
              static_cast<unsigned long long>(after.base_changes - before.base_changes), looks_);
}

// Keyed, a change beside the video (the docked chat) is drawn by WebKit
// straight into the kept page and read not at all; one that comes while
// WebKit's page is on white shows once it is back on black.
TEST_F(KeyedPage, AChangeBesideTheVideoIsDrawnAndNeverRead) {
  spin(300);
  const GdkRectangle beside{40, 775, 200, 20};
  auto before = paints_->counts();
  fill(beside, kLabel);
  EXPECT_TRUE(spin_until([&] { return at(100, 785).near(kLabel); }, 3000))
      << "the change beside the video shows " << at(100, 785).text();
  spin(200);
  auto after = paints_->counts();
  EXPECT_EQ(after.pixels_read, before.pixels_read)
      << "a 200x20 change beside the video read " << after.pixels_read - before.pixels_read << " pixels";
  EXPECT_EQ(after.base_changes, before.base_changes) << "a change beside the video asked for a new base";
  EXPECT_GE(after.pixels_drawn - before.pixels_drawn, 200U * 20U) << "the change was not drawn into the kept page";

  // On white (its way back to black held) a change there waits, then
  // shows on black: a shade beside the video (where the page is taken as
  // opaque) never shows on white.
  hold_black_ = true;
  fill(kMark, kLabel);
  ASSERT_TRUE(spin_until([&] { return asked_ == 0; }, 3000)) << "the page went to white and was asked back";
  put(beside, 0, 0, 0, 0.5);
  const Rgb on_white{128, 128, 128};
  int seen_on_white = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) {
    while (gtk_events_pending()) gtk_main_iteration();
    if (at(100, 785).near(on_white)) ++seen_on_white;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seen_on_white, 0) << "the change beside the video showed on the white base";
  let_base_through();
  EXPECT_TRUE(spin_until([&] { return at(100, 785).near({0, 0, 0}); }, 3000))
      << "the change beside the video made on white shows once back on black " << at(100, 785).text();
  EXPECT_TRUE(spin_until([&] { return at(kMarkAt.x, kMarkAt.y).near(kLabel); }, 3000))
      << "the change over the video shows " << at(kMarkAt.x, kMarkAt.y).text();
}

// A shade fading out over the video, its last step drawn in WebKit's repaint
// for the black base: on black every step of a black shade looks the same,
// so only its reading on white tells the step. The box ends with the shade
// as the page has it, not with a step the fade went through.
TEST_F(KeyedPage, AFadesLastStepInTheRepaintForTheBaseShows) {
  hold_white_ = true;
  put(kShade, 0, 0, 0, 0.7);
  ASSERT_TRUE(spin_until([&] { return asked_ == 1; }, 3000)) << "the page is asked onto white";
  let_base_through();
  hold_black_ = true;
  ASSERT_TRUE(spin_until([&] { return asked_ == 0; }, 3000)) << "the page was read on white and asked back";
  put(kShade, 0, 0, 0, 0.2, true);
  let_base_through();
  const Rgb light{0, 0, 204};  // a fifth black over the blue video
  const bool settled = spin_until([&] { return at(kShadeAt.x, kShadeAt.y).near(light); }, 3000);
  EXPECT_TRUE(settled) << "the shade's last step shows over the video " << at(kShadeAt.x, kShadeAt.y).text();
  spin(300);
  EXPECT_TRUE(at(kShadeAt.x, kShadeAt.y).near(light)) << "and stays " << at(kShadeAt.x, kShadeAt.y).text();
}

// A dark shade comes over the video where nothing was waiting for a pair,
// while WebKit's page is on white after its reading there (the way back to
// black held): on black it looks like the clear page it replaced, so only
// what WebKit says or a reading on white tells it came. Said by WebKit, or
// drawn only in the repaint for the black base that ends a round (the
// round's last pair made whole: a white label cleared, which looks the same
// on white). Either way the box comes to show it and keeps it.
TEST_F(KeyedPage, ADarkShadeThatLooksTheSameOnBlackShows) {
  struct Case {
    const char* what;
    bool said;
    GdkRectangle at;
  };
  const Case cases[] = {
      {"said by WebKit while on white", true, {96, 224, 96, 96}},
      {"drawn in the repaint for black that ends a round", false, {960, 224, 96, 96}},
  };
  const Rgb dark{0, 0, 102};  // six tenths black over the blue video
  fill(kMark, {255, 255, 255});
  ASSERT_TRUE(spin_until([&] { return at(kMarkAt.x, kMarkAt.y).near({255, 255, 255}); }, 3000))
      << "the white label shows " << at(kMarkAt.x, kMarkAt.y).text();
  for (const Case& c : cases) {
    spin(400);  // every pair whole, no round under way
    SCOPED_TRACE(c.what);
    hold_black_ = true;
    // The round: the label cleared (read on white as it was: whole at once)...
    put(kMark, 0, 0, 0, 0);
    ASSERT_TRUE(spin_until([&] { return asked_ == 0; }, 3000)) << "the page was read on white and asked back";
    // ...and the shade comes meanwhile.
    put(c.at, 0, 0, 0, 0.6, !c.said);
    let_base_through();
    const GdkPoint centre{c.at.x + c.at.width / 2, c.at.y + c.at.height / 2};
    EXPECT_TRUE(spin_until([&] { return at(centre.x, centre.y).near(dark); }, 3000))
        << "the shade shows over the video " << at(centre.x, centre.y).text();
    spin(300);
    EXPECT_TRUE(at(centre.x, centre.y).near(dark)) << "and stays " << at(centre.x, centre.y).text();
    EXPECT_TRUE(at(kMarkAt.x, kMarkAt.y).near(kVideo)) << "the label cleared " << at(kMarkAt.x, kMarkAt.y).text();
    fill(kMark, {255, 255, 255});
    ASSERT_TRUE(spin_until([&] { return at(kMarkAt.x, kMarkAt.y).near({255, 255, 255}); }, 3000));
  }
}

// A label over the video that changes again before two rounds of bases
// could pass (a running clock, in a page WebKit repaints slowly): each
// change is said by WebKit while the page is on black, read there, and the
// next one comes right after the round that follows it. The pair of that
// round (read on white, then on black as it was on black before) is of one
// moment and shows, though the reading on white differs from the one before
// it; waiting for two readings on white alike, the label would never show
// again.
TEST_F(KeyedPage, ALabelThatChangesEveryRoundShowsEachChange) {
  const Rgb ticks[] = {{230, 60, 60}, {60, 200, 60}, {240, 240, 240}, {250, 200, 40}};
  for (const Rgb& tick : ticks) {
    SCOPED_TRACE(tick.text());
    hold_white_ = true;
    const auto before = paints_->counts();
    fill(kMark, tick);
    ASSERT_TRUE(spin_until([&] { return paints_->counts().bands_read > before.bands_read && asked_ == 1; }, 3000))
        << "the change is read on black, white asked for";
    hold_black_ = true;
    hold_white_ = false;
    apply_base();
    ASSERT_TRUE(spin_until([&] { return asked_ == 0; }, 3000)) << "the page was read on white and asked back";
    // Back on black, read there; the next round's white is asked for and
    // held. (Looked at at once: a base held longer is read as come.)
    hold_white_ = true;
    hold_black_ = false;
    apply_base();
    ASSERT_TRUE(spin_until([&] { return asked_ == 1; }, 3000)) << "the page was read on black, white asked for";
    EXPECT_TRUE(at(kMarkAt.x, kMarkAt.y).near(tick))
        << "the label's change shows after one round " << at(kMarkAt.x, kMarkAt.y).text();
    EXPECT_TRUE(at(kShadeAt.x, kShadeAt.y).near(kShaded))
        << "the shade beside it stays " << at(kShadeAt.x, kShadeAt.y).text();
  }
  let_base_through();
}

}  // namespace

}  // namespace webkit_partial_paints_display

// Last: Xlib defines names such as Status as macros.
#include <gdk/gdkx.h>

namespace webkit_partial_paints_display {
std::uint32_t moment_pixel_of(unsigned long pixmap, int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XImage* image = XGetImage(display, pixmap, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0));
  XDestroyImage(image);
  return pixel;
}
}  // namespace webkit_partial_paints_display

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
