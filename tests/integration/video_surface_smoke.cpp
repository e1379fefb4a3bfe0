// A player slot drawn into the main window's overlay under a virtual X
// server: a test clip plays into the slot's GL area through libmpv's render
// API, the box shows picture (its grey levels spread far more than a blank
// box's), a transparent web page's square stays visible over the video, the
// video covers it when the slot moves above the page, a click on the video
// still reaches the page, and shutting the slots down ends the slot thread.
// Usage: video_surface_smoke CLIP

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "services/mpv_player/player_manager.hpp"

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
                            "background:#ff0000'></div><script>document.addEventListener('mousedown',"
                            "function(){document.title='clicked';});</script></body></html>",
                            nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  GtkVideoSurfaces surfaces(GTK_WINDOW(window), GTK_OVERLAY(overlay), backdrop, page);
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

  const auto started = std::chrono::steady_clock::now();
  mpv::shutdown_player_slots(manager);
  const auto took = std::chrono::steady_clock::now() - started;
  check(took < std::chrono::seconds(2), "slots shut down within 2 s");
  check(manager.slots.empty(), "no slot left");
  gtk_widget_destroy(window);
  return g_failures == 0 ? 0 : 1;
}
