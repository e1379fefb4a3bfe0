// A player slot drawn into the main window's overlay under a virtual X
// server: a test clip plays into the slot's GL area through libmpv's render
// API, the box shows picture (its grey levels spread far more than a blank
// box's), a transparent web page's square stays visible over the video, the
// video covers it when the slot moves above the page, a click on the video
// still reaches the page, and shutting the slots down ends the slot thread.
// The window is painted again only where something changed: a new frame
// repaints the video's box, a small change of the page (with the slot
// stopped, after it has played) only that change, never the whole window.
// Usage: video_surface_smoke CLIP

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "services/mpv_player/player_manager.hpp"

namespace {
constexpr auto kUnderPage = vantorel::platform::SurfaceLayer::Below;  // before X11's Below macro
}  // namespace

// Last: X11 headers define names such as Above and Below as macros.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace mpv = vantorel::services::mpv_player;
using vantorel::platform::gtk::GtkVideoSurfaces;

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

double grey_spread(GdkWindow* window, int x, int y, int w, int h) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, x, y, w, h);
  if (shot == nullptr) return -1;
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  double sum = 0;
  double squares = 0;
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      const guchar* px = pixels + row * stride + col * channels;
      const double grey = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
      sum += grey;
      squares += grey * grey;
    }
  }
  g_object_unref(shot);
  const double n = static_cast<double>(w) * h;
  const double mean = sum / n;
  return std::sqrt(std::max(squares / n - mean * mean, 0.0));
}

// How many 4-pixel steps along a row change colour by more than a little:
// few across the clip's solid bars, nearly all across its colour band.
int colour_changes(GdkWindow* window, int x, int y, int w) {
  GdkPixbuf* row = gdk_pixbuf_get_from_window(window, x, y, w, 1);
  if (row == nullptr) return -1;
  const int channels = gdk_pixbuf_get_n_channels(row);
  const guchar* px = gdk_pixbuf_get_pixels(row);
  int changes = 0;
  for (int col = 4; col < w; col += 4) {
    int most = 0;
    for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(px[col * channels + c] - px[(col - 4) * channels + c]));
    if (most > 12) ++changes;
  }
  g_object_unref(row);
  return changes;
}

// Fills its framebuffer with one shade of green per frame; a new frame comes
// when the test asks for one.
class SteppedRenderer final : public vantorel::platform::SurfaceRenderer {
 public:
  vantorel::core::Result<void> gl_ready(GetProcAddress get, std::function<void()> frame_due) override {
    bind_ = reinterpret_cast<void (*)(unsigned, unsigned)>(get(nullptr, "glBindFramebuffer"));
    clear_colour_ = reinterpret_cast<void (*)(float, float, float, float)>(get(nullptr, "glClearColor"));
    clear_ = reinterpret_cast<void (*)(unsigned)>(get(nullptr, "glClear"));
    frame_due_ = std::move(frame_due);
    return {};
  }
  bool has_new_frame() override { return std::exchange(fresh_, false); }
  void draw(int framebuffer, int, int) override {
    if (bind_ == nullptr || clear_colour_ == nullptr || clear_ == nullptr) return;
    bind_(0x8D40, static_cast<unsigned>(framebuffer));  // GL_FRAMEBUFFER
    clear_colour_(0, green_ / 255.0f, 0, 1);
    clear_(0x4000);  // GL_COLOR_BUFFER_BIT
  }
  void gl_released() override { released = true; }
  void next(std::uint8_t green) {
    green_ = green;
    fresh_ = true;
    if (frame_due_) frame_due_();
  }
  bool released = false;

 private:
  void (*bind_)(unsigned, unsigned) = nullptr;
  void (*clear_colour_)(float, float, float, float) = nullptr;
  void (*clear_)(unsigned) = nullptr;
  std::function<void()> frame_due_;
  std::uint8_t green_ = 0;
  bool fresh_ = false;
};

// The parts of the main window painted again, as the window's draw handler
// sees them (the extents of each paint's clip).
struct Repaints {
  int count = 0;
  GdkRectangle bounds{0, 0, 0, 0};  // the union of all
  void clear() { *this = {}; }
  bool within(int x, int y, int w, int h) const {
    return bounds.x >= x && bounds.y >= y && bounds.x + bounds.width <= x + w && bounds.y + bounds.height <= y + h;
  }
  std::string text() const {
    return std::to_string(count) + " paints, within " + std::to_string(bounds.x) + "," + std::to_string(bounds.y) + " " +
           std::to_string(bounds.width) + "x" + std::to_string(bounds.height);
  }
};

gboolean on_window_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* repaints = static_cast<Repaints*>(data);
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  if (repaints->count++ == 0) {
    repaints->bounds = clip;
  } else {
    gdk_rectangle_union(&repaints->bounds, &clip, &repaints->bounds);
  }
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string clip = argv[1];
  gtk_init(&argc, &argv);
  setlocale(LC_NUMERIC, "C");
  vantorel::platform::gtk::init_main_thread();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* backdrop = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(overlay), backdrop);
  // A transparent page with one red square over the video box.
  GtkWidget* page = webkit_web_view_new();
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page), &clear);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(page),
                            "<html><body style='margin:0;background:transparent'>"
                            "<div style='position:absolute;left:150px;top:150px;width:60px;height:60px;"
                            "background:#ff0000'></div><div style='position:absolute;left:250px;top:105px;"
                            "width:40px;height:30px;background:#ff0000'></div><script>document.addEventListener('mousedown',"
                            "function(){document.title='clicked';});</script></body></html>",
                            nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  GtkVideoSurfaces surfaces(GTK_WINDOW(window), GTK_OVERLAY(overlay), backdrop, page);
  Repaints repaints;
  g_signal_connect(window, "draw", G_CALLBACK(&on_window_draw), &repaints);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();

  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  manager.set_libmpv_search(mpv::LibmpvSearch::for_process(std::nullopt, false));
  check(mpv::attach_main_window(manager, &surfaces).has_value(), "surfaces attached");
  check(manager.set_slot_bounds("main", {100, 100, 320, 240}, false).has_value(), "bounds set");
  check(manager.set_slot_visible(true, "main", std::nullopt).has_value(), "slot visible");
  auto channel = manager.ensure_slot("main");
  check(channel.has_value(), "slot thread started");
  if (!channel) return 1;
  (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});

  auto spin = [](int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      while (gtk_events_pending()) gtk_main_iteration();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  spin(3000);
  GdkWindow* gdk = gtk_widget_get_window(window);
  auto red_at = [gdk](int x, int y) {
    GdkPixbuf* px = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
    if (px == nullptr) return false;
    const guchar* p = gdk_pixbuf_get_pixels(px);
    const bool red = p[0] > 200 && p[1] < 60 && p[2] < 60;
    g_object_unref(px);
    return red;
  };
  const double video = grey_spread(gdk, 110, 110, 300, 220);
  const double blank = grey_spread(gdk, 450, 20, 150, 60);
  check(video > 20 && video > 4 * (blank + 1),
        "video in the box (grey spread " + std::to_string(video) + " vs blank " + std::to_string(blank) + ")");

  // Redrawn on libmpv's new frames: about 25 a second for this clip.
  check(surfaces.frames_drawn(manager.slots.at("main").host) >= 20,
        "frames drawn as they come (" + std::to_string(surfaces.frames_drawn(manager.slots.at("main").host)) + ")");
  check(red_at(180, 180), "the page's square is drawn over the video");
  // Also near the box's top edge: a frame repaints the box alone, and the
  // page is drawn again over all of it.
  check(red_at(270, 120), "the page's square near the box's top is drawn over the video");
  // A square the page adds while the video plays shows over it too.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(page),
                                      "var s=document.createElement('div');s.style.cssText='position:absolute;"
                                      "left:300px;top:250px;width:60px;height:60px;background:#ff0000';"
                                      "document.body.appendChild(s);",
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  spin(500);
  check(red_at(330, 280), "a square the page adds over the playing video is drawn over it");
  // The clip's colour band lies in its lower part (its rows 180 to 210).
  const int band = colour_changes(gdk, 100, 100 + 195, 320);
  const int bars = colour_changes(gdk, 100, 100 + 45, 320);
  check(band > 2 * bars + 10,
        "the picture is upright (colour changes " + std::to_string(band) + " low, " + std::to_string(bars) + " high)");
  check(manager.set_slot_visible(true, "main", true).has_value(), "slot moved over the page");
  spin(1000);
  check(!red_at(180, 180), "above the page the video covers the square");

  // A click on the video (above the page) reaches the page.
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  Display* x11 = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(x11, -1, origin_x + 300, origin_y + 300, 0);
  XTestFakeButtonEvent(x11, 1, True, 0);
  XTestFakeButtonEvent(x11, 1, False, 0);
  XFlush(x11);
  spin(500);
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(page));
  check(title != nullptr && std::string(title) == "clicked", "a click on the video reaches the page");

  // A stopped, hidden slot keeps no GL context; loaded again, it draws again.
  const auto host = manager.slots.at("main").host;
  check(manager.stop_slot("main").has_value(), "slot stopped");
  check(manager.set_slot_visible(false, "main", std::nullopt).has_value(), "slot hidden");
  spin(300);
  check(surfaces.widget(host) != nullptr && !gtk_widget_get_realized(surfaces.widget(host)),
        "the stopped, hidden surface gave back its GL context");
  // Once a surface has played, a small change of the page still repaints
  // only that change (a window painted through GL is drawn whole each time).
  repaints.clear();
  gtk_widget_queue_draw_area(overlay, 500, 20, 16, 16);
  spin(300);
  check(repaints.count > 0 && repaints.within(500, 20, 16, 16),
        "a small change repaints only itself (" + repaints.text() + ")");
  // Loaded while still hidden (as a slot may be), it gets its context back at once.
  auto again = manager.ensure_slot("main");
  check(again.has_value(), "slot thread started again");
  if (!again) return 1;
  check(gtk_widget_get_realized(surfaces.widget(host)), "a hidden surface given a renderer is realised again");
  check(manager.set_slot_visible(true, "main", false).has_value(), "slot shown again");
  (void)(*again)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
  const auto frames_before = surfaces.frames_drawn(host);
  spin(3000);
  check(surfaces.frames_drawn(host) >= frames_before + 20,
        "frames drawn after the reload (" + std::to_string(surfaces.frames_drawn(host) - frames_before) + ")");
  const double video_again = grey_spread(gdk, 110, 110, 300, 220);
  check(video_again > 20 && video_again > 4 * (blank + 1),
        "video in the box after the reload (grey spread " + std::to_string(video_again) + ")");
  check(red_at(180, 180) && red_at(330, 280), "after the reload the page's squares are drawn over the video");

  // A surface of its own, drawn by a renderer whose frames come when the
  // test says (the slot stopped and hidden first): each new frame paints
  // that surface's box again, and the page's part over it; WebKit fills the
  // page within the paint's extents mirrored top to bottom, so the box's
  // mirror image is painted too: its columns, never the whole window.
  check(manager.stop_slot("main").has_value() && manager.set_slot_visible(false, "main", std::nullopt).has_value(),
        "slot stopped and hidden again");
  spin(300);
  auto own = surfaces.create_surface();
  check(own.has_value(), "a second surface made");
  if (!own) return 1;
  auto frames = std::make_shared<SteppedRenderer>();
  surfaces.show_surface(*own, {450, 360, 150, 100}, kUnderPage);
  check(surfaces.set_renderer(*own, frames), "the second surface takes its renderer");
  spin(300);
  auto next_frame = [&](std::uint8_t green) {
    const auto drawn = surfaces.frames_drawn(*own);
    frames->next(green);
    for (int i = 0; i < 200 && surfaces.frames_drawn(*own) == drawn; ++i) spin(10);
    return surfaces.frames_drawn(*own) > drawn;
  };
  check(next_frame(200), "the second surface draws its first frame");
  spin(100);
  repaints.clear();
  bool stepped = true;
  for (int i = 0; i < 5; ++i) stepped = next_frame(static_cast<std::uint8_t>(100 + 20 * i)) && stepped;
  spin(100);
  check(stepped, "five more frames drawn");
  check(repaints.count > 0 && repaints.within(450, 20, 150, 440),
        "new frames repaint only their surface's box and its mirror image (" + repaints.text() + ")");
  GdkPixbuf* box = gdk_pixbuf_get_from_window(gdk, 520, 410, 1, 1);
  const guchar* colour = box == nullptr ? nullptr : gdk_pixbuf_get_pixels(box);
  check(colour != nullptr && colour[0] < 10 && std::abs(colour[1] - 180) < 6 && colour[2] < 10,
        "the last frame is on screen (green " + std::to_string(colour == nullptr ? -1 : colour[1]) + ")");
  if (box != nullptr) g_object_unref(box);
  check(surfaces.set_renderer(*own, nullptr), "the second surface lets its renderer go");
  check(frames->released, "the renderer gave back its GL");
  surfaces.destroy_surface(*own);

  const auto started = std::chrono::steady_clock::now();
  mpv::shutdown_player_slots(manager);
  const auto took = std::chrono::steady_clock::now() - started;
  check(took < std::chrono::seconds(2), "slots shut down within 2 s");
  check(manager.slots.empty(), "no slot left");
  gtk_widget_destroy(window);
  return g_failures == 0 ? 0 : 1;
}
