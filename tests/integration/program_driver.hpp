#pragma once

// Driving the real program from inside its own process, as a user would:
// scripts in its page (to learn where elements are and what the page holds),
// the X server's own pointer (XTest) at those places, and grabs of the X
// display (what the user sees, the video surfaces included), kept as
// artefacts. And the watching side: the program runs as
// `<test> --program <artefact folder>` in a process group of its own, with
// private data folders; the watcher echoes its lines, measures the memory of
// all its processes when it reports itself idle, times its exit after it
// reports its quit click, and looks for any process it leaves behind.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "checks.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/mpv_test_options.hpp"
#include "support/own_threads.hpp"
#include "support/pusher_server.hpp"
#include "x11_grab.hpp"

namespace vantorel::test::integration {
// Both layers of video surfaces, the lower first (named here, before X11's
// Above and Below macros).
inline constexpr std::array<vantorel::platform::SurfaceLayer, 2> kSurfaceLayers = {
    vantorel::platform::SurfaceLayer::Below, vantorel::platform::SurfaceLayer::Above};
}  // namespace vantorel::test::integration

// Last: X11 headers define names such as Above and Below as macros.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "x_pixmap_bytes.hpp"

extern char** environ;

namespace vantorel::test::integration {

// The line the program prints between the press and the release of its quit click.
inline constexpr const char* kQuitLine = "quit: the close button was clicked";

// What the program logs when its exit steps overrun their time limit and it
// ends the process itself.
inline constexpr const char* kExitLimitLog = "Kapanış adımları";

// The line the program prints once it has been idle (nothing playing) for a
// while; the watcher then measures the memory of all its processes.
inline constexpr const char* kIdleLine = "idle: nothing plays";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
  Rect inset(int left, int top, int right, int bottom) const { return {x + left, y + top, w - left - right, h - top - bottom}; }
  std::string text() const { return fmt::format("{}x{}+{}+{}", w, h, x, y); }
};

class Driver {
 public:
  Driver(vantorel::platform::gtk::GtkShell& shell, fs::path artefacts) : shell_(shell), artefacts_(std::move(artefacts)) {}

  // Runs the main loop for `limit`.
  static void spin(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // (While video plays there is always something to dispatch: the
    // deadline is checked after every dispatch.)
    while (Clock::now() < deadline) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
  }

  // Runs the main loop until `done` holds or `limit` passes; true when it held.
  static bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      spin(20ms);
    }
    return true;
  }

  // The JSON of a script's result in the page ("null" for none, "error: ..." on failure).
  std::string eval(const std::string& script) {
    auto result = std::make_shared<std::optional<std::string>>();
    auto* slot = new std::shared_ptr<std::optional<std::string>>(result);
    webkit_web_view_evaluate_javascript(
        shell_.main_web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<std::shared_ptr<std::optional<std::string>>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
          if (value != nullptr) {
            char* json = jsc_value_to_json(value, 0);
            **out = json != nullptr ? json : "null";
            g_free(json);
            g_object_unref(value);
          } else {
            **out = std::string("error: ") + (error != nullptr ? error->message : "?");
            g_clear_error(&error);
          }
          delete out;
        },
        slot);
    spin_until([&] { return result->has_value(); }, 10s);
    return result->value_or("error: no answer within 10 s");
  }

  // Polls `script` until it gives something other than null (or an error).
  std::string wait_js(const std::string& script, std::chrono::milliseconds limit) {
    std::string value;
    spin_until(
        [&] {
          value = eval(script);
          return value != "null" && !value.starts_with("error");
        },
        limit);
    return value;
  }

  // How many X pixels a CSS pixel of the page covers (its devicePixelRatio:
  // the window's scale), read once.
  int scale() {
    if (scale_ == 0) {
      const double ratio = std::atof(eval("window.devicePixelRatio").c_str());
      scale_ = std::max(static_cast<int>(std::lround(ratio)), 1);
    }
    return scale_;
  }

  // A box of the page (CSS pixels) in the window's X pixels: where it lies in
  // a grab and on the screen.
  Rect pixels(const Rect& css) {
    const int s = scale();
    return {css.x * s, css.y * s, css.w * s, css.h * s};
  }

  // The element's box in the window, in CSS pixels (pixels() maps it to a grab's).
  std::optional<Rect> rect_of(const std::string& selector) {
    return rect_of_element(fmt::format("document.querySelector({})", nlohmann::json(selector).dump()));
  }

  // The same for the element a script expression gives.
  std::optional<Rect> rect_of_element(const std::string& expression) {
    const std::string text = eval(fmt::format(
        "(() => {{ const e = {}; if (!e) return null; const r = e.getBoundingClientRect();"
        " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; }})()",
        expression));
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 4) return std::nullopt;
    return Rect{parsed[0].get<int>(), parsed[1].get<int>(), parsed[2].get<int>(), parsed[3].get<int>()};
  }

  vantorel::platform::gtk::GtkShell& shell() const { return shell_; }
  GdkWindow* window() const { return gtk_widget_get_window(GTK_WIDGET(shell_.main_window()->gtk_window())); }
  GtkWindow* gtk_window() const { return GTK_WINDOW(shell_.main_window()->gtk_window()); }

  // The pointer at the page's point (x, y) in CSS pixels.
  void move_to(int x, int y) {
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(window(), &ox, &oy);
    // The origin is in the window's units, the pointer moves in the screen's pixels.
    const int window_scale = std::max(gdk_window_get_scale_factor(window()), 1);
    const int s = scale();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, ox * window_scale + x * s, oy * window_scale + y * s, 0);
    XFlush(display);
    spin(60ms);
  }

  // A click at the page's point (x, y) in CSS pixels; `before_release` runs
  // between the press and the release.
  void click_at(int x, int y, const std::function<void()>& before_release = {}) {
    move_to(x, y);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    spin(40ms);
    if (before_release) before_release();
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    spin(60ms);
  }

  // The window as the X server shows it, saved as `name` in the artefact
  // folder: in X pixels (scale() of them to a CSS pixel).
  GdkPixbuf* grab(const std::string& name) {
    const int width = gdk_window_get_width(window());
    const int height = gdk_window_get_height(window());
    const fs::path path = artefacts_ / name;
    // The page and the video keep being drawn while ffmpeg reads the screen.
    const bool grabbed = grab_display(window(), width, height, path.string(), [this](pid_t pid, int& status) {
      spin_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
    });
    if (!grabbed) return nullptr;
    return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  }

  // The window as the X server shows it at this moment, read straight from
  // the server (the root window's pixels, as grab() sees them, without
  // starting ffmpeg): quick enough to take many times a second. With `parts`
  // (boxes in the window's X pixels) only those are read, the rest left
  // black. Not saved; null when the server gives no picture.
  GdkPixbuf* grab_now(const std::vector<Rect>& parts = {}) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const int window_scale = std::max(gdk_window_get_scale_factor(window()), 1);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(window(), &ox, &oy);
    ox *= window_scale;
    oy *= window_scale;
    const int width = gdk_window_get_width(window()) * window_scale;
    const int height = gdk_window_get_height(window()) * window_scale;
    const int screen_w = DisplayWidth(display, DefaultScreen(display));
    const int screen_h = DisplayHeight(display, DefaultScreen(display));
    GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(shot, 0);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    guchar* pixels = gdk_pixbuf_get_pixels(shot);
    for (Rect r : parts.empty() ? std::vector<Rect>{{0, 0, width, height}} : parts) {
      // (Only what lies in the window and on the screen.)
      r.w = std::min({r.w, width - r.x, screen_w - ox - r.x});
      r.h = std::min({r.h, height - r.y, screen_h - oy - r.y});
      if (r.x < 0 || r.y < 0 || ox + r.x < 0 || oy + r.y < 0 || r.empty()) continue;
      XImage* image = XGetImage(display, DefaultRootWindow(display), ox + r.x, oy + r.y, r.w, r.h, AllPlanes, ZPixmap);
      if (image == nullptr) {
        g_object_unref(shot);
        return nullptr;
      }
      // Each channel's place in a pixel, from its mask (8 bits each on a 24-bit screen).
      const auto shift_of = [](unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
          mask >>= 1;
          ++shift;
        }
        return shift;
      };
      const int red = shift_of(image->red_mask);
      const int green = shift_of(image->green_mask);
      const int blue = shift_of(image->blue_mask);
      for (int row = 0; row < r.h; ++row) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image->data + row * image->bytes_per_line);
        guchar* out = pixels + (r.y + row) * stride + r.x * 3;
        for (int col = 0; col < r.w; ++col, out += 3) {
          const unsigned long px = image->bits_per_pixel == 32 ? line[col] : XGetPixel(image, col, row);
          out[0] = static_cast<guchar>((px & image->red_mask) >> red);
          out[1] = static_cast<guchar>((px & image->green_mask) >> green);
          out[2] = static_cast<guchar>((px & image->blue_mask) >> blue);
        }
      }
      XDestroyImage(image);
    }
    return shot;
  }

  const fs::path& artefacts() const { return artefacts_; }

  // The page alone, as the web view draws it without any video surface over
  // it, in the window's X pixels (as grab() gives them); null when the view
  // gives no picture within 10 s.
  GdkPixbuf* page_snapshot() {
    auto result = std::make_shared<std::optional<cairo_surface_t*>>();
    auto* slot = new std::shared_ptr<std::optional<cairo_surface_t*>>(result);
    webkit_web_view_get_snapshot(
        shell_.main_web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<std::shared_ptr<std::optional<cairo_surface_t*>>*>(data);
          **out = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
          delete out;
        },
        slot);
    spin_until([&] { return result->has_value(); }, 10s);
    cairo_surface_t* page = result->value_or(nullptr);
    if (page == nullptr) return nullptr;
    GdkPixbuf* view = gdk_pixbuf_get_from_surface(page, 0, 0, cairo_image_surface_get_width(page),
                                                  cairo_image_surface_get_height(page));
    cairo_surface_destroy(page);
    if (view == nullptr) return nullptr;
    // Placed where the web view lies in the window. (The view's picture has
    // its device pixels, the window's place and size are in its own units.)
    const int window_scale = std::max(gdk_window_get_scale_factor(window()), 1);
    int vx = 0;
    int vy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(shell_.main_web_view()), GTK_WIDGET(gtk_window()), 0, 0, &vx, &vy);
    vx *= window_scale;
    vy *= window_scale;
    GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, gdk_window_get_width(window()) * window_scale,
                                     gdk_window_get_height(window()) * window_scale);
    gdk_pixbuf_fill(shot, 0);
    const int w = std::min(gdk_pixbuf_get_width(view), gdk_pixbuf_get_width(shot) - vx);
    const int h = std::min(gdk_pixbuf_get_height(view), gdk_pixbuf_get_height(shot) - vy);
    if (w > 0 && h > 0) gdk_pixbuf_composite(view, shot, vx, vy, w, h, vx, vy, 1, 1, GDK_INTERP_NEAREST, 255);
    g_object_unref(view);
    return shot;
  }

  // Every GL area of the player's slots, and whether each is drawn now.
  std::vector<bool> slot_surfaces_mapped() {
    std::vector<bool> out;
    std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
      if (std::string_view(gtk_widget_get_name(widget)) == "VantorelMpvHost") out.push_back(gtk_widget_get_mapped(widget));
      if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* it = children; it != nullptr; it = it->next) walk(GTK_WIDGET(it->data));
        g_list_free(children);
      }
    };
    walk(GTK_WIDGET(shell_.main_window()->gtk_window()));
    return out;
  }

 private:
  vantorel::platform::gtk::GtkShell& shell_;
  fs::path artefacts_;
  int scale_ = 0;
};

// The scale the test was started with: GDK_SCALE from the environment, 1 without it.
inline int started_scale() {
  const char* set = std::getenv("GDK_SCALE");
  const int scale = set != nullptr ? std::atoi(set) : 1;
  return scale > 0 ? scale : 1;
}

// Checks that the page runs at the scale the test was started with: one CSS
// pixel is that many X pixels, as the driver maps boxes.
inline void check_page_scale(Driver& d) {
  const std::string ratio = d.eval("window.devicePixelRatio");
  check(ratio == std::to_string(started_scale()) && d.scale() == started_scale(),
        fmt::format("the page runs at the scale the test was started with (devicePixelRatio {}, GDK_SCALE {})", ratio,
                    started_scale()));
}

// Gives the window `width` x `height` and waits until the page has taken it.
inline bool resize_window(Driver& d, int width, int height) {
  gtk_window_resize(d.gtk_window(), width, height);
  const std::string want = fmt::format("[{},{}]", width, height);
  const std::string size = d.wait_js(
      fmt::format("innerWidth === {} && innerHeight === {} ? [innerWidth, innerHeight] : null", width, height),
      std::chrono::seconds(10));
  check(size == want, fmt::format("the page takes the window's size {}x{} ({})", width, height,
                                  d.eval("[innerWidth, innerHeight]")));
  return size == want;
}

// While it lives, each failed check keeps a grab of the window as it was at
// that failure (failed-1.png and on, the first four), beside the step's own.
class FailureGrabs {
 public:
  explicit FailureGrabs(Driver& d) {
    g_on_failure = [&d, kept = 0]() mutable {
      if (++kept > 4) return;
      const std::string name = fmt::format("failed-{}.png", kept);
      GdkPixbuf* shot = d.grab(name);
      std::printf("kept: %s, the window at this failure%s\n", name.c_str(), shot != nullptr ? "" : " (no grab)");
      std::fflush(stdout);
      if (shot != nullptr) g_object_unref(shot);
    };
  }
  ~FailureGrabs() { g_on_failure = nullptr; }
  FailureGrabs(const FailureGrabs&) = delete;
  FailureGrabs& operator=(const FailureGrabs&) = delete;
};

// Runs `source` in the main window's page before the page's own script, at
// every load. Call once the main window exists, before its page loads.
inline void add_start_script(vantorel::platform::gtk::GtkShell& shell, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell.main_web_view()), script);
  webkit_user_script_unref(script);
}

// Keeps every event the page's entry point receives in window.__events as
// [name, payload, performance.now()], from before the page defines the entry.
// Call once the main window exists, before its page loads.
inline void record_page_events(vantorel::platform::gtk::GtkShell& shell) {
  const char* recorder = R"(
    window.__events = [];
    const define = Object.defineProperty;
    Object.defineProperty = function (target, key, descriptor) {
      if (target === window && key === "__vantorel_emit" && descriptor && typeof descriptor.value === "function") {
        const deliver = descriptor.value;
        descriptor = { ...descriptor, value: (name, payload) => {
          window.__events.push([name, payload, performance.now()]);
          return deliver(name, payload);
        } };
      }
      return define.call(this, target, key, descriptor);
    };
  )";
  add_start_script(shell, recorder);
}

// A live HLS origin for a run of the program: `segments` segments (more than
// the run plays), four published at the start and in the live window, in two
// variants (720p and 360p) under a master playlist.
inline vantorel::test::HlsOriginOptions live_origin_options(std::size_t segments) {
  vantorel::test::HlsOriginOptions options;
  options.segment_count = segments;
  options.initially_published = 4;
  options.window = 4;
  options.variant_heights = {720, 360};
  return options;
}

// A broadcast start `ago` before now, in the form Kick's API writes it.
inline std::string kick_time_before_now(std::chrono::seconds ago) {
  const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - ago;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", started);
}

// Kick's answers for one channel live on `origin` since `live_for` (both
// lookup paths), and empty discovery lists.
inline void answer_live_channel(vantorel::test::FakeKickApi& kick, const vantorel::test::HlsOrigin& origin,
                                std::string_view name, std::string_view title, int viewers,
                                std::chrono::seconds live_for) {
  const std::string channel = fmt::format(
      R"({{"id":7,"slug":"{0}","user":{{"username":"{0}"}},"playback_url":"{1}",)"
      R"("livestream":{{"id":70,"is_live":true,"session_title":"{2}","viewer_count":{3},)"
      R"("start_time":"{4}","categories":[{{"name":"Sohbet"}}]}},"chatroom":{{"id":77}}}})",
      name, origin.master_url(), title, viewers, kick_time_before_now(live_for));
  kick.answer(fmt::format("/api/v2/channels/{}", name), vantorel::test::FakeAnswer::json(channel));
  kick.answer(fmt::format("/api/v1/channels/{}", name), vantorel::test::FakeAnswer::json(channel));
  kick.answer("/stream/featured-livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
  kick.answer("/stream/livestreams/tr", vantorel::test::FakeAnswer::json(R"({"data":[]})"));
}

// The data folder of a guest with one favourite, cached as live.
inline void write_guest_with_live_favourite(const fs::path& data_home, std::string_view name, std::string_view title,
                                            int viewers) {
  const fs::path app_dir = data_home / "Vantorel";
  fs::create_directories(app_dir);
  fs::permissions(app_dir, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app_dir / "config.json") << fmt::format(R"({{"favorites": ["{}"]}})", name);
  std::ofstream(app_dir / "cache.json") << fmt::format(R"([
    {{"channel_name": "{}", "is_live": true, "title": "{}", "category": "Sohbet", "viewers": {},
     "verified": false, "avatar_url": "", "group_name": null, "is_playing": false, "chatroom_id": 77,
     "playback_url": null, "thumbnail_url": null, "started_at": null}}])",
                                                       name, title, viewers);
}

// The development variables that point the program at these servers (the
// URL guard then admits exactly them); the chat's certificate goes to `ca_file`.
inline void use_loopback_servers(const vantorel::test::FakeKickApi& kick, const vantorel::test::HlsOrigin& streams,
                                 const vantorel::test::PusherServer& pusher, const fs::path& ca_file) {
  std::ofstream(ca_file) << pusher.cert_pem();
  setenv("VANTOREL_DEV_KICK_ROOT", kick.origin().c_str(), 1);
  setenv("VANTOREL_DEV_STREAM_ORIGIN", streams.origin().c_str(), 1);
  setenv("VANTOREL_DEV_EMOTE_ROOT", kick.origin().c_str(), 1);
  setenv("VANTOREL_DEV_PUSHER_URL", fmt::format("wss://127.0.0.1:{}", pusher.port()).c_str(), 1);
  setenv("VANTOREL_DEV_PUSHER_CA", ca_file.c_str(), 1);
}

// Waits (at most 20 s, the main loop running) until the program's chat has
// subscribed to the room `room` on the loopback Pusher server.
inline bool wait_chat_subscribed(const vantorel::test::PusherServer& pusher, std::int64_t room) {
  const std::string subscribe = fmt::format("chatrooms.{}.v2", room);
  return vantorel::test::PusherServer::wait_until(
      [&] {
        Driver::spin(50ms);
        for (std::size_t i = 0; i < pusher.connections(); ++i) {
          for (const auto& frame : pusher.received(i)) {
            if (frame.find(subscribe) != std::string::npos) return true;
          }
        }
        return false;
      },
      20s);
}

// Runs the program. `steps` runs once from the main loop after the page has
// reported ready, and ends with the quit click; when it gives false the
// program is ended instead. Checks the exit code and that no slot thread is
// left; returns the checks' summary.
// `start_script`, when given, runs in the page before its own script (add_start_script).
inline int run_program(const std::function<bool(vantorel::platform::gtk::GtkShell&)>& steps,
                       bool record_events = false, const char* start_script = nullptr) {
  vantorel::platform::gtk::GtkDesktop desktop;
  vantorel::app::RunOptions options;
  if (record_events || start_script != nullptr) {
    options.on_window_created = [&desktop, record_events, start_script](vantorel::platform::Shell&) {
      if (record_events) record_page_events(desktop.gtk_shell());
      if (start_script != nullptr) add_start_script(desktop.gtk_shell(), start_script);
    };
  }
  bool started = false;
  struct Job {
    vantorel::platform::gtk::GtkShell* shell;
    const std::function<bool(vantorel::platform::gtk::GtkShell&)>* steps;
  };
  options.on_page_ready = [&](vantorel::platform::Shell&) {
    if (started) return;
    started = true;
    g_idle_add(
        +[](gpointer data) -> gboolean {
          std::unique_ptr<Job> job(static_cast<Job*>(data));
          if (!(*job->steps)(*job->shell)) {
            check(false, "the steps ran to the end");
            job->shell->exit(1);
          }
          return G_SOURCE_REMOVE;
        },
        new Job{&desktop.gtk_shell(), &steps});
  };
  const int code = vantorel::app::run(desktop, options);
  g_step.clear();  // what follows is checked after the steps
  check(code == 0, fmt::format("the program ended with exit code 0 ({})", code));
  const auto names = thread_names();
  std::string listed;
  for (const auto& name : names) listed += (listed.empty() ? "" : ",") + name;
  check(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("mpv"); }),
        "every slot thread was joined (threads after the run: " + listed + ")");
  return summary();
}

struct GreyStats {
  double mean = 0;
  double spread = 0;  // standard deviation
};

// Calls `visit(red, green, blue)` for every pixel of `r` in `shot`, the part
// of `r` outside the grab left out; false (and no call) without a grab or with
// an empty rectangle.
template <typename Visit>
bool for_each_pixel(GdkPixbuf* shot, Rect r, Visit&& visit) {
  if (shot == nullptr || r.empty()) return false;
  r.w = std::min(r.w, gdk_pixbuf_get_width(shot) - r.x);
  r.h = std::min(r.h, gdk_pixbuf_get_height(shot) - r.y);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int row = r.y; row < r.y + r.h; ++row) {
    for (int col = r.x; col < r.x + r.w; ++col) {
      const guchar* px = pixels + row * stride + col * channels;
      visit(px[0], px[1], px[2]);
    }
  }
  return true;
}

inline GreyStats grey_stats(GdkPixbuf* shot, Rect r) {
  double sum = 0;
  double squares = 0;
  double n = 0;
  const bool read = for_each_pixel(shot, r, [&](int red, int green, int blue) {
    const double grey = 0.299 * red + 0.587 * green + 0.114 * blue;
    sum += grey;
    squares += grey * grey;
    ++n;
  });
  if (!read) return {-1, -1};
  const double mean = sum / n;
  return {mean, std::sqrt(std::max(squares / n - mean * mean, 0.0))};
}

// Pixels of `r` in `shot` that `keep(red, green, blue)` selects; -1 without a
// grab or with an empty rectangle.
template <typename Keep>
int count_pixels(GdkPixbuf* shot, Rect r, Keep&& keep) {
  int count = 0;
  const bool read = for_each_pixel(shot, r, [&](int red, int green, int blue) {
    if (keep(red, green, blue)) ++count;
  });
  return read ? count : -1;
}

// The mean red, green and blue of `r` in `shot`; all -1 without a grab.
struct MeanColour {
  double red = -1;
  double green = -1;
  double blue = -1;
  std::string text() const { return fmt::format("({:.0f},{:.0f},{:.0f})", red, green, blue); }
};
inline MeanColour mean_colour(GdkPixbuf* shot, Rect r) {
  MeanColour sum{0, 0, 0};
  double n = 0;
  const bool read = for_each_pixel(shot, r, [&](int red, int green, int blue) {
    sum.red += red;
    sum.green += green;
    sum.blue += blue;
    ++n;
  });
  if (!read || n == 0) return {};
  return {sum.red / n, sum.green / n, sum.blue / n};
}

// libmpv's start-up options that make every slot's picture fill its box (its
// shape given up) and paint the bottom two fifths of it pure yellow: what the
// page lays over the lower part of a box (the control bar's shade, a cell's
// glow) lies over a bright picture, never over black bars, and can be
// measured. Set before the program starts its slots.
inline void fill_boxes_with_bright_picture() {
  vantorel::test::set_mpv_startup_options(
      {{"keepaspect", "no"}, {"vf", "lavfi=[drawbox=x=0:y=ih*3/5:w=iw:h=ih*2/5:color=yellow:t=fill]"}});
}

// Waits until the player tab plays: its video box is shown through the page
// and no loading cover is left (the control bar is up only for a while after
// playback starts); true when it did within `limit`.
inline bool wait_player_playing(Driver& d, std::chrono::milliseconds limit) {
  return d.wait_js("document.querySelector('[data-testid=video-surface][data-shown=true]') && "
                   "!document.querySelector('[data-testid=player-loading]') ? true : null",
                   limit) == "true";
}

// The part of the player's video box that shows only video: the control bar
// lies over its bottom third.
inline Rect video_picture(const Rect& surface) { return surface.inset(8, 8, 8, surface.h / 3); }

// Grabs the window into `name` until the grey spread of `region` (a box of
// the page, CSS pixels) exceeds `threshold` (something is drawn there) or `limit` passes; true when it did.
// `seen` holds the last grab's figures.
inline bool wait_for_pixels(Driver& d, const std::string& name, Rect region, double threshold,
                            std::chrono::milliseconds limit, GreyStats& seen) {
  const Rect in_grab = d.pixels(region);
  return Driver::spin_until(
      [&] {
        GdkPixbuf* shot = d.grab(name);
        seen = grey_stats(shot, in_grab);
        if (shot != nullptr) g_object_unref(shot);
        return seen.spread > threshold;
      },
      limit);
}

// Clicks a drawer row, then checks that the player tab plays its channel and
// that the box shows video (the grab kept as `shot`). The video-only part of
// the box, or nothing when the player never played.
inline std::optional<Rect> open_row_and_see_video(Driver& d, const Rect& row, const std::string& shot) {
  d.click_at(row.cx(), row.cy());
  const bool playing = wait_player_playing(d, std::chrono::seconds(45));
  check(playing, "the click opened the channel in the player tab and it plays");
  const auto surface = d.rect_of("[data-testid=video-surface]");
  if (!playing || !surface) return std::nullopt;
  const Rect picture = video_picture(*surface);
  GreyStats video{};
  const bool video_seen = wait_for_pixels(d, shot, picture, 20, std::chrono::seconds(30), video);
  check(video_seen, fmt::format("video pixels in the page's box (grey spread {:.1f})", video.spread));
  return picture;
}

// The pixmap bytes the X server holds for this process's own connections, by
// connection (a software video surface makes its pictures through one of its own).
inline std::map<XID, unsigned long> own_pixmap_bytes() {
  return vantorel::test::pixmap_bytes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), ::getpid());
}

// Checks, while the page's video boxes `boxes` (CSS pixels) play, that the
// surfaces drawing them are software ones and that the connections they
// opened since `before` hold pictures of the boxes' X pixels: at least one
// picture per box and at most three (the one shown, one handed over, one
// being drawn), a picture being 4 bytes a pixel, give or take a CSS pixel a
// side for rounding. Pictures of a size the box had a moment before are let
// go at the next frame: the bytes are read again for up to 5 s until they fit.
inline void check_video_pixmaps(Driver& d, const std::map<XID, unsigned long>& before, const std::vector<Rect>& boxes,
                                const std::string& what) {
  auto* surfaces = d.shell().video_surfaces();
  int shown = 0;
  int software = 0;
  if (surfaces != nullptr) {
    for (auto layer : kSurfaceLayers) {
      for (auto id : surfaces->stacking(layer)) {
        const auto state = surfaces->surface_state(id);
        if (!state || !state->visible) continue;
        ++shown;
        if (surfaces->surface_path(id) == vantorel::platform::VideoPath::Software) ++software;
      }
    }
  }
  check(shown == static_cast<int>(boxes.size()) && software == shown,
        fmt::format("{}: {} video surface(s) shown, each drawn on the software path ({} shown, {} software)", what,
                    boxes.size(), shown, software));
  const unsigned long s = static_cast<unsigned long>(d.scale());
  unsigned long least = 0;
  unsigned long most = 0;
  std::string sizes;
  for (const Rect& box : boxes) {
    const auto w = static_cast<unsigned long>(std::max(box.w, 1));
    const auto h = static_cast<unsigned long>(std::max(box.h, 1));
    least += (w - 1) * s * (h - 1) * s * 4;
    most += 3 * (w + 1) * s * (h + 1) * s * 4;
    sizes += fmt::format("{}{}x{}", sizes.empty() ? "" : " ", w * s, h * s);
  }
  unsigned long held = 0;
  std::string connections;
  Driver::spin_until(
      [&] {
        const auto now = own_pixmap_bytes();
        held = vantorel::test::new_clients_pixmap_bytes(before, now);
        connections.clear();
        for (const auto& [client, bytes] : now) {
          if (!before.contains(client)) connections += fmt::format("{}{}", connections.empty() ? "" : " + ", bytes);
        }
        return held >= least && held <= most;
      },
      5s);
  check(held >= least && held <= most,
        fmt::format("{}: the software surfaces' pixmaps in the X server are pictures of the boxes' X pixels ({} bytes "
                    "in the connections opened meanwhile: {}; pictures of {} at 4 bytes a pixel: {} to {} bytes)",
                    what, held, connections.empty() ? "none" : connections, sizes, least, most));
}

// Waits, within `limit`, for a stretch of `quiet_for` in which the origin
// serves no media request (the players have stopped reading); true when one
// came. `served` holds the origin's count of media requests at the end.
inline bool wait_stream_quiet(const vantorel::test::HlsOrigin& origin, std::chrono::milliseconds quiet_for,
                              std::chrono::milliseconds limit, std::size_t& served) {
  return Driver::spin_until(
      [&] {
        const std::size_t before = origin.media_request_count();
        Driver::spin(quiet_for);
        served = origin.media_request_count();
        return served == before;
      },
      limit);
}

// The processes running now (zombies left out), by id: parent, group and name.
struct ProcessEntry {
  long ppid = 0;
  long pgrp = 0;
  std::string name;
};

inline std::map<long, ProcessEntry> running_processes() {
  std::map<long, ProcessEntry> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    ProcessEntry e;
    rest >> state >> e.ppid >> e.pgrp;
    if (state == "Z") continue;
    e.name = stat.substr(open + 1, close - open - 1);
    all[std::stol(name)] = std::move(e);
  }
  return all;
}

// Processes of the process group `group` (the program and whatever it started).
inline std::vector<std::string> group_members(pid_t group) {
  std::vector<std::string> members;
  for (const auto& [pid, e] : running_processes()) {
    if (e.pgrp == group) members.push_back(std::to_string(pid) + " " + e.name);
  }
  return members;
}

// The proportional set size of a process in KiB from its smaps_rollup: all of
// it ("Pss:"), and the part that is its own (anonymous and shared memory,
// "Pss_Anon:" + "Pss_Shmem:"), which libraries mapped by other processes on the
// machine do not move; -1 when unreadable.
struct PssKib {
  long long total = -1;
  long long anon_shmem = -1;
};

inline PssKib pss_kib(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/smaps_rollup");
  std::string line;
  PssKib out;
  long long anon = -1;
  long long shmem = -1;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) out.total = std::atoll(line.c_str() + 4);
    if (line.starts_with("Pss_Anon:")) anon = std::atoll(line.c_str() + 9);
    if (line.starts_with("Pss_Shmem:")) shmem = std::atoll(line.c_str() + 10);
  }
  if (anon >= 0 && shmem >= 0) out.anon_shmem = anon + shmem;
  return out;
}

// Prints the memory of every process of the program (its process group, and
// anything it started elsewhere): the figure, split into the program, WebKit's
// web processes, its network process and the rest; once as total PSS, once as
// anonymous + shared PSS.
inline void print_idle_memory(pid_t program) {
  const std::map<long, ProcessEntry> all = running_processes();
  const auto belongs = [&](long pid) {
    for (long at = pid, hops = 0; at > 1 && hops < 64; ++hops) {
      const auto found = all.find(at);
      if (found == all.end()) return false;
      if (at == program || found->second.pgrp == program) return true;
      at = found->second.ppid;
    }
    return false;
  };
  struct Share {
    long long total = 0;
    long long own = 0;
    void add(const PssKib& p) {
      total += std::max(p.total, 0LL);
      own += std::max(p.anon_shmem, 0LL);
    }
  };
  Share program_kib;
  Share web_kib;
  Share network_kib;
  Share other_kib;
  int web_count = 0;
  int network_count = 0;
  std::string others;
  for (const auto& [pid, e] : all) {
    if (!belongs(pid)) continue;
    const PssKib kib = pss_kib(std::to_string(pid));
    if (pid == program) {
      program_kib.add(kib);
    } else if (e.name.starts_with("WebKitWebProces")) {
      web_kib.add(kib);
      ++web_count;
    } else if (e.name.starts_with("WebKitNetworkPr")) {
      network_kib.add(kib);
      ++network_count;
    } else {
      other_kib.add(kib);
      others += fmt::format(" {}:{}/{}", e.name, std::max(kib.anon_shmem, 0LL) / 1024, std::max(kib.total, 0LL) / 1024);
    }
  }
  const auto mib = [](long long kib) { return (kib + 512) / 1024; };
  std::printf("figure: idle memory of all processes %lld MiB (program %lld, web %lld, network %lld%s)\n",
              mib(program_kib.total + web_kib.total + network_kib.total + other_kib.total), mib(program_kib.total),
              mib(web_kib.total), mib(network_kib.total),
              other_kib.total > 0 || !others.empty() ? fmt::format(", other {} MiB:{}", mib(other_kib.total), others).c_str() : "");
  std::printf("figure: idle anonymous+shared PSS of all processes %lld MiB (program %lld, web %lld, network %lld, "
              "other %lld); web process %lld MiB of %lld MiB PSS (goal <= 200 MB)\n",
              mib(program_kib.own + web_kib.own + network_kib.own + other_kib.own), mib(program_kib.own),
              mib(web_kib.own), mib(network_kib.own), mib(other_kib.own), mib(web_kib.own), mib(web_kib.total));
  std::fflush(stdout);
  check(program_kib.total > 0 && web_count >= 1 && network_count == 1,
        fmt::format("the idle memory covers the program, {} web process(es) and {} network process", web_count,
                    network_count));
}

// Clicks the title bar's close button and tells the watcher when; false when
// the page shows none.
inline bool quit_through_close_button(Driver& d) {
  const auto close_button = d.rect_of("[data-testid=title-bar] button[aria-label='Kapat']");
  if (!close_button) return false;
  d.click_at(close_button->cx(), close_button->cy(), [] {
    std::printf("%s\n", kQuitLine);
    std::fflush(stdout);
  });
  return true;
}

// Where a program that does not end is stuck: every thread's stack, written
// by gdb (when installed) to `file` and echoed. Best effort: nothing is
// written without gdb or when it cannot attach.
inline void dump_thread_stacks(pid_t pid, const fs::path& file) {
  if (!fs::exists("/usr/bin/gdb")) return;
  // A process may only be attached by its ancestors where the kernel limits
  // tracing; the program lets its own debugger child in.
  if (pid == ::getpid()) (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string command = fmt::format(
      "timeout 30 /usr/bin/gdb -p {} -batch -nx -ex 'set pagination off' -ex 'thread apply all bt 40' > '{}' 2>&1",
      pid, file.string());
  if (std::system(command.c_str()) != 0 && !fs::exists(file)) return;
  // Echoed: the threads of the player and the program's own (the web
  // engine's many threads stay in the file).
  std::ifstream in(file);
  std::string line;
  bool echo = false;
  std::printf("stacks of the program's player and own threads (all of them in %s):\n", file.c_str());
  while (std::getline(in, line)) {
    if (line.starts_with("Thread ")) {
      const auto quote = line.find('"');
      const std::string name = quote == std::string::npos ? "" : line.substr(quote);
      const auto has = [&name](const char* part) { return name.find(part) != std::string::npos; };
      const bool noise = has("lua") || has("worker");
      echo = line.starts_with("Thread 1 ") ||
             (!noise && (has("mpv") || has("vo") || has("demux") || has("dec") || has("hls") || has("vantorel") ||
                         has("exit")));
    }
    if (echo && (line.starts_with('#') || line.starts_with("Thread "))) std::printf("  %s\n", line.c_str());
  }
  std::fflush(stdout);
}

// Starts `self --program <artefacts>` and watches it to its end; the exit
// code of the whole test.
inline int watch_program(const std::string& self, const fs::path& artefacts) {
  fs::create_directories(artefacts);
  // What an earlier run left there would pass for this run's: the grabs,
  // the log and the stacks kept are this run's only.
  std::error_code stale_error;
  for (const auto& entry : fs::directory_iterator(artefacts, stale_error)) {
    std::error_code kind_error;
    if (entry.is_regular_file(kind_error)) fs::remove(entry.path(), kind_error);
  }
  std::string root = (fs::temp_directory_path() / "vantorel-player-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 2;
  for (const char* sub : {"data", "cache", "config", "runtime", "home"}) fs::create_directories(fs::path(root) / sub);
  fs::permissions(fs::path(root) / "runtime", fs::perms::owner_all, fs::perm_options::replace);

  const std::map<std::string, std::string> own = {{"XDG_DATA_HOME", root + "/data"},
                                                  {"XDG_CACHE_HOME", root + "/cache"},
                                                  {"XDG_CONFIG_HOME", root + "/config"},
                                                  {"XDG_RUNTIME_DIR", root + "/runtime"},
                                                  {"HOME", root + "/home"}};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!own.contains(name) && !name.starts_with("VANTOREL_DEV_")) env.push_back(text);
  }
  for (const auto& [name, value] : own) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string mode = "--program";
  std::string folder = artefacts.string();
  std::string program = self;
  char* argv[] = {program.data(), mode.data(), folder.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spawned != 0) return 2;

  // Echo the program's lines; note the step it is in and when it clicked quit.
  // The program gets 180 s: with the stack dump (at most 30 s) and the waits
  // for its end, the verdict, its log and its grabs are in place before
  // CTest's limit of 240 s ends this watcher.
  std::optional<Clock::time_point> quit_at;
  std::string last_step;
  constexpr auto kProgramLimit = 180s;
  const auto deadline = Clock::now() + kProgramLimit;
  std::string pending;
  bool open = true;
  while (open && Clock::now() < deadline && !(quit_at && Clock::now() > *quit_at + 10s)) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      open = false;
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == kQuitLine) quit_at = Clock::now();
      if (line.starts_with(kStepPrefix)) last_step = line.substr(std::string_view(kStepPrefix).size());
      std::printf("  | %s\n", line.c_str());
      std::fflush(stdout);
      if (line == kIdleLine) print_idle_memory(pid);
    }
  }
  ::close(out[0]);
  const bool finished_in_time = !open || quit_at.has_value();
  const std::string in_step = last_step.empty() ? std::string("before its first step") : "in step " + last_step;
  // The program's own log, kept with the grabs (again below, once it has ended).
  const auto keep_log = [&] {
    std::error_code copy_error;
    fs::copy_file(fs::path(root) / "data" / "Vantorel" / "app.log", artefacts / "app.log",
                  fs::copy_options::overwrite_existing, copy_error);
  };
  keep_log();
  if (!finished_in_time) {
    check(false, fmt::format("the program went through its steps within {} s: it was still {}",
                             kProgramLimit.count(), in_step));
  }
  int status = 0;
  const auto reaped = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
  bool ended = Driver::spin_until(reaped, quit_at ? 3s : 1s);
  auto exited_at = Clock::now();
  if (!ended && quit_at) {
    // Slow to end: where it is stuck, before the program's own time limit
    // on its exit steps ends it.
    dump_thread_stacks(pid, artefacts / "hung-threads.txt");
    ended = Driver::spin_until(reaped, 7s);
    exited_at = Clock::now();
  }
  if (!ended) {
    if (!quit_at) dump_thread_stacks(pid, artefacts / "hung-threads.txt");
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  check(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        fmt::format("the program's checks passed and it ended by itself ({}; its last step: {})",
                    !ended                ? std::string("ended by the watcher")
                    : WIFSIGNALED(status) ? fmt::format("killed by signal {} ({})", WTERMSIG(status),
                                                        ::strsignal(WTERMSIG(status)))
                                          : fmt::format("exit code {}", WEXITSTATUS(status)),
                    last_step.empty() ? std::string("none") : last_step));
  check(quit_at.has_value(),
        "the program clicked its close button" + (quit_at ? std::string() : " (it stopped " + in_step + ")"));
  keep_log();
  std::string stacks;
  for (const char* name : {"hung-threads.txt", "crashed-threads.txt"}) {
    if (fs::exists(artefacts / name)) stacks += std::string(", ") + name;
  }
  std::printf("kept in %s: the grabs, app.log%s\n", artefacts.c_str(), stacks.c_str());
  if (quit_at) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(exited_at - *quit_at).count();
    std::printf("figure: quit to process exit %lld ms\n", static_cast<long long>(took));
    // How long that takes is the machine's as much as the program's (on a
    // busy machine the same exit took from under 1 s to 3 s): a figure. What
    // is checked is that the exit steps ended by themselves; past their time
    // limit the program logs so and ends the process itself.
    std::ifstream log(artefacts / "app.log");
    std::string line;
    std::string forced;
    while (std::getline(log, line)) {
      if (line.find(kExitLimitLog) != std::string::npos) forced = line;
    }
    check(ended && forced.empty(),
          "the exit steps ended by themselves, not at their time limit" + (forced.empty() ? "" : ": " + forced));
  }
  // The program's files are whole after the run: each parses, the
  // configuration still holds the favourites, and only the user can read them.
  const fs::path app_dir = fs::path(root) / "data" / "Vantorel";
  for (const char* name : {"config.json", "cache.json", "followed_cache.json"}) {
    const fs::path file = app_dir / name;
    if (std::string_view(name) != "config.json" && !fs::exists(file)) continue;
    std::ifstream in(file);
    const nlohmann::json read = nlohmann::json::parse(in, nullptr, false);
    std::error_code mode_error;
    const auto perms = fs::status(file, mode_error).permissions();
    const bool whole = !read.is_discarded() &&
                       (std::string_view(name) == "config.json" ? read.is_object() && read.contains("favorites")
                                                                 : read.is_array());
    check(whole && !mode_error && perms == (fs::perms::owner_read | fs::perms::owner_write),
          fmt::format("{} is whole after the run and private ({:o})", name, static_cast<unsigned>(perms)));
  }
  // WebKit's helper processes leave once the program is gone.
  std::vector<std::string> left;
  Driver::spin_until([&] { return (left = group_members(pid)).empty(); }, 2s);
  std::string names;
  for (const auto& member : left) names += " [" + member + "]";
  check(left.empty(), "no process of the program's group is left" + names);
  if (!left.empty()) ::kill(-pid, SIGKILL);
  std::error_code ec;
  fs::remove_all(root, ec);
  return vantorel::test::integration::summary();
}

// A crash of the program mode leaves every thread's stack in `file` (by gdb,
// when installed) before the process dies of its signal. The handler only
// forks, execs and waits: everything else is made ready here. Only the
// signals of a crash that no one else handles are taken (the web engine may
// claim access faults for its own use).
inline void keep_stacks_on_crash(const fs::path& file) {
  if (!fs::exists("/usr/bin/gdb")) return;
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  static std::string pid_text;
  static std::string out;
  static std::vector<std::string> args;
  static std::vector<char*> argv;
  pid_text = std::to_string(::getpid());
  out = file.string();
  args = {"/usr/bin/timeout", "30",   "/usr/bin/gdb", "-p", pid_text, "-batch", "-nx", "-ex",
          "set pagination off", "-ex", "thread apply all bt 30"};
  argv.clear();
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  struct sigaction action {};
  action.sa_handler = +[](int signal) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    ::raise(signal);  // the default action again (SA_RESETHAND)
  };
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTRAP, SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS}) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_DFL &&
        (before.sa_flags & SA_SIGINFO) == 0)
      ::sigaction(signal, &action, nullptr);
  }
}

// The program mode of a display test whose scenario needs only the loopback
// Kick, HLS and Pusher stand-ins: its data folder written, the stand-ins up
// and named to the program, then `scenario` run in the real program.
template <class Fixtures>
int run_scenario_with_loopback(const fs::path& artefacts, void (*write_data_folder)(const fs::path&),
                               bool (*scenario)(vantorel::platform::gtk::GtkShell&, Fixtures&, const fs::path&),
                               const char* start_script = nullptr) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr) return 2;
  write_data_folder(data_home);
  Fixtures fixtures;
  use_loopback_servers(fixtures.kick, fixtures.origin, fixtures.pusher, fs::path(data_home) / "pusher-ca.pem");
  return run_program([&](vantorel::platform::gtk::GtkShell& shell) { return scenario(shell, fixtures, artefacts); },
                     false, start_script);
}

// The entry of a display test: `NAME <artefact folder>` watches the program
// mode of the same binary, `NAME --program <artefact folder>` is that mode.
inline int display_test_main(int argc, char** argv, const char* name, int (*program_main)(const fs::path&)) {
  if (argc == 3 && std::string_view(argv[1]) == "--program") {
    keep_stacks_on_crash(fs::path(argv[2]) / "crashed-threads.txt");
    return program_main(argv[2]);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <artefact folder>\n", name);
    return 2;
  }
  return watch_program(fs::canonical("/proc/self/exe").string(), fs::absolute(argv[1]));
}

}  // namespace vantorel::test::integration
