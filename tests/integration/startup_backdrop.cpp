// The window is never black between the start-up frame and the page: the real
// program starts under a virtual X server (xvfb-run) with a cached channel
// list, and the page's web view is held from drawing anything (a handler on
// its "draw" that draws nothing in its place), as when the web process has
// not yet handed its first frame over while the page's script already runs.
// The page then reports its list painted (the report a page sends once its
// animation frames ran, which may come before the frame itself is on screen)
// and the whole window is drawn again. Grabs of the X display before and
// after the report must show the page's frame where the page will draw it
// (title bar, its border, sidebar, and the page's background), not black;
// once the web view draws again the page itself appears. The report itself is
// answered (and the start-up work held for it let go) only once the window has
// drawn the page after it.
//
// Usage: startup_backdrop <grab.png>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "checks.hpp"
#include "x11_grab.hpp"
#include "test_home.hpp"
#include "page_script.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"

extern char** environ;

namespace {

using vantorel::platform::gtk::GtkShell;
using vantorel::test::integration::check;
using vantorel::test::integration::evaluate;
using vantorel::test::integration::wait_for;

std::string g_grab_path;
bool g_hold_page = true;  // the web view draws nothing while set

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// Grabs the window's rectangle from the X display with ffmpeg, once what the
// program has drawn has reached the X server.
GdkPixbuf* grab(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  gdk_display_sync(gdk_window_get_display(gdk_window));
  if (!vantorel::test::grab_display(gdk_window, gdk_window_get_width(gdk_window), gdk_window_get_height(gdk_window),
                                    g_grab_path)) {
    return nullptr;
  }
  return gdk_pixbuf_new_from_file(g_grab_path.c_str(), nullptr);
}

Rgb at(GdkPixbuf* shot, int x, int y) {
  const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return {px[0], px[1], px[2]};
}

std::string text_of(const Rgb& c) {
  char out[16];
  std::snprintf(out, sizeof out, "#%02X%02X%02X", c.r, c.g, c.b);
  return out;
}

bool near(const Rgb& a, const Rgb& b) { return std::abs(a.r - b.r) <= 2 && std::abs(a.g - b.g) <= 2 && std::abs(a.b - b.b) <= 2; }

// The page's frame where the page draws it: #101318 for the title bar, the
// sidebar and the background, its borders (#2E3542 at half) at y = 39 and x = 63.
void check_frame(GdkPixbuf* shot, const std::string& when) {
  check(shot != nullptr, when + ": the window grabbed from the X display");
  if (shot == nullptr) return;
  const Rgb background{0x10, 0x13, 0x18};
  const Rgb border{0x1F, 0x24, 0x2D};
  const struct {
    const char* what;
    int x, y;
    Rgb expected;
  } points[] = {
      {"the title bar", 700, 20, background}, {"its border", 700, 39, border},   {"the sidebar", 30, 400, background},
      {"its border", 63, 400, border},        {"the page", 1000, 600, background}, {"the corner", 1330, 810, background},
  };
  for (const auto& p : points) {
    const Rgb seen = at(shot, p.x, p.y);
    check(near(seen, p.expected), when + ": " + p.what + " at " + std::to_string(p.x) + "," + std::to_string(p.y) +
                                      " is " + text_of(p.expected) + " (" + text_of(seen) + ")");
  }
}

// Pixels of the accent-coloured wordmark "VANTOREL" in the title bar's left part.
int wordmark_pixels(GdkPixbuf* shot) {
  int count = 0;
  for (int y = 8; y < 32; ++y) {
    for (int x = 40; x < 150; ++x) {
      const Rgb c = at(shot, x, y);
      if (c.g > 150 && c.r < 170 && c.b > 110 && c.g > c.r + 40) ++count;
    }
  }
  return count;
}

// Runs `then` once the window has been drawn whole again.
void after_next_window_paint(GtkWindow* window, std::function<void()> then) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
  auto* pending = new std::function<void()>(std::move(then));
  auto* handler = new gulong(0);
  *handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
    auto* cb = static_cast<std::function<void()>*>(data);
    g_signal_handlers_disconnect_by_data(c, data);
    // On the next turn of the loop, with the frame handed to the X server.
    g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer d) -> gboolean {
      auto* f = static_cast<std::function<void()>*>(d);
      (*f)();
      delete f;
      return G_SOURCE_REMOVE;
    }, cb, nullptr);
  }), pending);
  delete handler;
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

// Once the web view draws again: the page appears (its wordmark), and no grab
// on the way is black.
void wait_for_page(GtkShell& shell, int tries_left) {
  GtkWindow* window = shell.main_window()->gtk_window();
  GdkPixbuf* shot = grab(window);
  const int text = shot != nullptr ? wordmark_pixels(shot) : 0;
  if (shot != nullptr) {
    const Rgb c = at(shot, 1000, 600);
    if (c.r + c.g + c.b < 12) check(false, "the page is not black while it appears (" + text_of(c) + ")");
  }
  if (text < 40 && tries_left > 0) {
    if (shot != nullptr) g_object_unref(shot);
    g_timeout_add(200, +[](gpointer data) -> gboolean {
      auto* again = static_cast<std::function<void()>*>(data);
      (*again)();
      delete again;
      return G_SOURCE_REMOVE;
    }, new std::function<void()>([&shell, tries_left] { wait_for_page(shell, tries_left - 1); }));
    return;
  }
  check(text >= 40, "the page appears once its web view draws (" + std::to_string(text) + " wordmark pixels)");
  if (shot != nullptr) g_object_unref(shot);
  shell.exit(0);
}

void on_page_ready(GtkShell& shell) {
  GtkWindow* window = shell.main_window()->gtk_window();
  after_next_window_paint(window, [&shell, window] {
    GdkPixbuf* before = grab(window);
    check_frame(before, "before the page's report");
    if (before != nullptr) g_object_unref(before);
    // The report the page sends once its list is painted, sent from the page
    // itself while its frame is still held.
    const std::string report = R"(
      window.__painted = null;
      window.webkit.messageHandlers.vantorel.postMessage(JSON.stringify({
        token: window.__VANTOREL_IPC__.token, kind: "painted"
      })).then(r => { window.__painted = r; });
      true;
    )";
    evaluate(shell, report, [&shell, window](std::string) {
      // The window drawn whole again once the report has been taken in.
      after_next_window_paint(window, [&shell, window] {
        GdkPixbuf* after = grab(window);
        check_frame(after, "after the page's report, its frame not yet drawn");
        if (after != nullptr) g_object_unref(after);
        // Nothing of the page has been drawn in the window: the report waits.
        evaluate(shell, "window.__painted", [&shell](std::string answer) {
          check(answer == "null", "the painted report is not answered while the window has not drawn the page (" +
                                      answer + ")");
          g_hold_page = false;
          gtk_widget_queue_draw(GTK_WIDGET(shell.main_web_view()));
          wait_for(shell, "window.__painted", 100, [&shell](std::string drawn) {
            check(drawn.find("\"ok\":true") != std::string::npos,
                  "the painted report is answered once the window has drawn the page: " + drawn);
            wait_for_page(shell, 100);
          });
        });
      });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_backdrop <grab.png>\n");
    return 2;
  }
  g_grab_path = argv[1];
  const std::string data_dir = vantorel::test::integration::fresh_test_home("vantorel-backdrop");
  if (data_dir.empty()) return 2;
  // Kick and the update server on loopback, where nothing answers: the
  // requests the start makes once the report is taken fail at once.
  for (const char* name : {"VANTOREL_DEV_KICK_ROOT", "VANTOREL_DEV_STREAM_ORIGIN", "VANTOREL_DEV_EMOTE_ROOT"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  setenv("VANTOREL_DEV_UPDATE_URL", "http://127.0.0.1:9/update.json", 1);
  vantorel::test::integration::seed_app_folder(data_dir, R"({"favorites": ["perdeone"]})", R"([
    {"channel_name": "perdeone", "is_live": true, "title": "Canlı", "category": "Sohbet", "viewers": 1200,
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": 11,
     "playback_url": null, "thumbnail_url": null, "started_at": null}
  ])");

  g_timeout_add_seconds(90, +[](gpointer) -> gboolean {
    check(false, "finished within 90 s");
    std::exit(1);
  }, nullptr);

  vantorel::platform::gtk::GtkDesktop desktop;
  vantorel::app::RunOptions options;
  options.on_window_created = [&desktop](vantorel::platform::Shell&) {
    // The web view's drawing held: nothing of the page reaches the window.
    g_signal_connect(desktop.gtk_shell().main_web_view(), "draw",
                     G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean { return g_hold_page ? TRUE : FALSE; }),
                     nullptr);
  };
  options.on_page_ready = [&desktop](vantorel::platform::Shell&) { on_page_ready(desktop.gtk_shell()); };
  const int code = vantorel::app::run(desktop, options);
  check(code == 0, "the program ended with exit code 0");
  std::error_code ec;
  std::filesystem::remove_all(data_dir, ec);
  return vantorel::test::integration::summary();
}
