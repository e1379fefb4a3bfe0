// Player slots drawn into the main window's overlay under a virtual X server,
// through whichever path the surfaces chose (VANTOREL_VIDEO forces one; the
// test is run on both): a clip whose top half is pure red and bottom half
// pure blue plays in a slot's box, and the test judges pixels of known
// colours at known places: the picture's colours and orientation, the
// transparent page's green squares over the video (also near the box's top,
// where WebKit's flipped fill leaves them out unless the repaint is widened),
// the video over the page when the slot is above it, a click on the video
// reaching the page, and shutting the slots down ending the slot thread.
// A surface driven by the test's own renderer, whose frames come when the
// test says, shows that a new frame repaints only its box's columns with the
// page over it, that a box that shrank shows its whole picture at once, and
// that a surface not seen repaints nothing while its frames are taken
// (libmpv keeps its timing: the playing slot logs nothing "stuck").
// Usage: video_surface_smoke CLIP            (plays, judges everything)
//        video_surface_smoke --memory         (the pictures' memory: shared, over the connection, none left)
//        video_surface_smoke --load-fails     (a load must fail: no GL where GL is forced)
//        video_surface_smoke --pace CLIP60   (pictures on the display's beat, also with the window's thread busy;
//                                             the path VANTOREL_VIDEO forces, software by default; a 60 fps clip)
//        video_surface_smoke --pace-without-present CLIP60 (the same, the server's refresh times unused)
//        video_surface_smoke --pixmaps        (the pictures' pixmaps in the X server and where a box
//                                              lies, run at GDK_SCALE=2)
//        video_surface_smoke --odd-boxes CLIP (boxes with edges inside a window unit show the picture
//                                              to their edges, run at GDK_SCALE=2)
// With VIDEO_SMOKE_LYING_PROBE=1 the display is said to have a hardware GL
// (run on a display without GLX): GL contexts then fail and the surfaces must
// fall back to software and still show the picture.
// With VIDEO_SMOKE_GL_WINDOW_REFUSED=1 too, on a display with GLX, the
// contexts are made but refuse their boxes' windows: the same fall-back comes
// from the window's loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <fstream>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/thread_timing.hpp"
#include "platform/gtk/gl_surface.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/software_surface.hpp"
#include "platform/gtk/video_surfaces.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "support/own_threads.hpp"

namespace {
constexpr auto kUnderPage = vantorel::platform::SurfaceLayer::Below;  // before X11's Below macro
constexpr auto kOverPage = vantorel::platform::SurfaceLayer::Above;   // and Above
}  // namespace

// Last: X11 headers define names such as Above and Below as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "x_pixmap_bytes.hpp"

namespace mpv = vantorel::services::mpv_player;
namespace platform = vantorel::platform;
using vantorel::platform::gtk::GtkVideoSurfaces;
using vantorel::test::new_clients_pixmap_bytes;
using vantorel::test::own_segments;
using vantorel::test::pixmap_bytes;

namespace {

int g_failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++g_failures;
}

// The time slice the kernel keeps for each thread of this process whose name
// starts with `prefix` (its /proc sched's se.slice), in microseconds.
std::vector<std::pair<std::string, long long>> thread_slices(const std::string& prefix) {
  std::vector<std::pair<std::string, long long>> out;
  for (const auto& thread : vantorel::test::own_threads()) {
    if (!thread.name.starts_with(prefix)) continue;
    std::ifstream sched(thread.dir / "sched");
    long long slice = -1;
    for (std::string line; std::getline(sched, line);) {
      if (!line.starts_with("se.slice")) continue;
      if (const auto colon = line.find(':'); colon != std::string::npos) slice = std::atoll(line.c_str() + colon + 1) / 1000;
    }
    out.emplace_back(thread.name, slice);
  }
  return out;
}

// The threads that make and put the pictures (the surface's, and libmpv's,
// started from the slot thread) ask for a short slice, so that they run soon
// after they wake on a busy machine; the rest of the program keeps the
// kernel's own. Where the kernel keeps no slice per thread there is nothing
// to see.
void check_short_slices(const std::string& surface_thread) {
  if (vantorel::core::own_time_slice().count() == 0) {
    std::printf("skipped: this kernel keeps no time slice per thread\n");
    return;
  }
  const long long wanted = vantorel::core::kPromptWakeSlice.count();
  for (const std::string& prefix : {surface_thread, std::string("mpv/")}) {
    const auto slices = thread_slices(prefix);
    std::string seen;
    bool all = !slices.empty();
    for (const auto& [name, slice] : slices) {
      seen += " " + name + "=" + std::to_string(slice);
      all = all && slice == wanted;
    }
    check(all, "the threads named " + prefix + "* run with a " + std::to_string(wanted) + " us slice:" +
                   (seen.empty() ? std::string(" none found") : seen));
  }
  check(vantorel::core::own_time_slice().count() != wanted, "the window's thread keeps the kernel's own slice");
}

// Warnings and errors of the run, libmpv's own among them.
class LogLines final : public vantorel::core::log::Sink {
 public:
  bool enabled(vantorel::core::log::Level, std::string_view) const override { return true; }
  void log(vantorel::core::log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
    std::printf("log: %.*s\n", static_cast<int>(message.size()), message.data());
  }
  void flush() override {}
  int count(const std::string& part) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Rgb {
  int r = -1;
  int g = -1;
  int b = -1;
  std::string text() const {
    return "(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ")";
  }
};

Rgb pixel(GdkWindow* window, int x, int y) {
  GdkPixbuf* px = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
  if (px == nullptr) return {};
  const guchar* p = gdk_pixbuf_get_pixels(px);
  const Rgb rgb{p[0], p[1], p[2]};
  g_object_unref(px);
  return rgb;
}

bool is_red(Rgb c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool is_blue(Rgb c) { return c.b > 200 && c.r < 60 && c.g < 60; }
bool is_green(Rgb c) { return c.g > 150 && c.r < 60 && c.b < 60; }
// The page's squares are #00ff00; the test's video greens stay at 200 and below.
bool is_page_green(Rgb c) { return c.g > 235 && c.r < 60 && c.b < 60; }

// Draws frames whose left half is one shade of green and right half blue; a
// new frame comes when the test asks for one.
class SteppedRenderer final : public platform::SurfaceRenderer {
 public:
  vantorel::core::Result<void> attach(platform::VideoPath path, GetProcAddress get,
                                      std::function<void()> frame_due) override {
    if (path == platform::VideoPath::Gl) {
      bind_ = reinterpret_cast<void (*)(unsigned, unsigned)>(get(nullptr, "glBindFramebuffer"));
      clear_colour_ = reinterpret_cast<void (*)(float, float, float, float)>(get(nullptr, "glClearColor"));
      clear_ = reinterpret_cast<void (*)(unsigned)>(get(nullptr, "glClear"));
      scissor_ = reinterpret_cast<void (*)(int, int, int, int)>(get(nullptr, "glScissor"));
      enable_ = reinterpret_cast<void (*)(unsigned)>(get(nullptr, "glEnable"));
      disable_ = reinterpret_cast<void (*)(unsigned)>(get(nullptr, "glDisable"));
    }
    std::lock_guard lock(mutex_);
    frame_due_ = std::move(frame_due);
    return {};
  }
  bool has_new_frame() override {
    std::lock_guard lock(mutex_);
    return std::exchange(fresh_, false);
  }
  void draw_gl(int framebuffer, int width, int) override {
    hold_if_stuck();
    if (!bind_ || !clear_colour_ || !clear_ || !scissor_ || !enable_ || !disable_) return;
    const int height = 10000;
    bind_(0x8D40, static_cast<unsigned>(framebuffer));  // GL_FRAMEBUFFER
    enable_(0x0C11);                                    // GL_SCISSOR_TEST
    ++draws;
    scissor_(0, 0, width / 2, height);
    clear_colour_(0, green() / 255.0f, 0, 1);
    clear_(0x4000);  // GL_COLOR_BUFFER_BIT
    scissor_(width / 2, 0, width - width / 2, height);
    clear_colour_(0, 0, 1, 1);
    clear_(0x4000);
    disable_(0x0C11);
  }
  bool draw_software(const platform::SoftwareTarget& target) override {
    hold_if_stuck();
    if (held) return false;  // no picture at all until the test lets go
    ++draws;
    drawn_width = target.width;
    drawn_height = target.height;
    const std::uint32_t left = static_cast<std::uint32_t>(green()) << 8;  // cairo's RGB24 word: 0x00RRGGBB
    for (int y = 0; y < target.height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(target.pixels) + y * target.stride);
      for (int x = 0; x < target.width; ++x) row[x] = x < target.width / 2 ? left : 0x0000FFu;
    }
    return true;
  }
  void skip_frame() override { ++skipped; }
  void frame_presented() override {}
  void detach() override {
    std::lock_guard lock(mutex_);
    frame_due_ = nullptr;
    released = true;
  }
  void cannot_draw(const vantorel::core::AppError& why) override {
    std::lock_guard lock(mutex_);
    cannot_draw_reason_ = why.message();
    told_cannot_draw = true;
  }
  std::string cannot_draw_reason() {
    std::lock_guard lock(mutex_);
    return cannot_draw_reason_;
  }
  // A notice of libmpv's with no new frame behind it (libmpv notices other
  // changes of its render context too).
  void notice() {
    std::function<void()> due;
    {
      std::lock_guard lock(mutex_);
      due = frame_due_;
    }
    if (due) due();
  }
  void next(std::uint8_t green) {
    std::function<void()> due;
    {
      std::lock_guard lock(mutex_);
      green_ = green;
      fresh_ = true;
      due = frame_due_;
    }
    if (due) due();
  }
  std::atomic<bool> released{false};
  std::atomic<bool> told_cannot_draw{false};
  std::atomic<int> skipped{0};
  std::atomic<int> draws{0};  // pictures drawn, on either path
  std::atomic<int> drawn_width{0};  // the size of the software picture drawn last
  std::atomic<int> drawn_height{0};
  // Software path: while held, no picture is drawn, not even the current
  // frame again at a new size.
  std::atomic<bool> held{false};
  std::atomic<bool> stuck{false};
  std::atomic<bool> in_stuck_frame{false};

 private:
  std::uint8_t green() {
    std::lock_guard lock(mutex_);
    return green_;
  }
  // A frame that does not end until the test lets go (either path).
  void hold_if_stuck() {
    if (!stuck) return;
    in_stuck_frame = true;
    while (stuck) std::this_thread::yield();
    in_stuck_frame = false;
  }
  void (*bind_)(unsigned, unsigned) = nullptr;
  void (*clear_colour_)(float, float, float, float) = nullptr;
  void (*clear_)(unsigned) = nullptr;
  void (*scissor_)(int, int, int, int) = nullptr;
  void (*enable_)(unsigned) = nullptr;
  void (*disable_)(unsigned) = nullptr;
  std::mutex mutex_;
  std::function<void()> frame_due_;
  std::string cannot_draw_reason_;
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

// How many resources of each type the X server holds for this client (its
// windows, pixmaps, GLX contexts and drawables ...).
std::map<std::string, int> client_resources(GdkWindow* window) {
  std::map<std::string, int> out;
  Display* display = GDK_WINDOW_XDISPLAY(window);
  const XID own = GDK_WINDOW_XID(window);
  int client_count = 0;
  XResClient* clients = nullptr;
  if (!XResQueryClients(display, &client_count, &clients)) return out;
  for (int i = 0; i < client_count; ++i) {
    if ((own & ~clients[i].resource_mask) != clients[i].resource_base) continue;
    int type_count = 0;
    XResType* types = nullptr;
    if (XResQueryClientResources(display, clients[i].resource_base, &type_count, &types)) {
      for (int t = 0; t < type_count; ++t) {
        char* name = XGetAtomName(display, types[t].resource_type);
        out[name != nullptr ? name : "?"] = static_cast<int>(types[t].count);
        if (name != nullptr) XFree(name);
      }
      XFree(types);
    }
  }
  XFree(clients);
  return out;
}

// The types whose count grew from `before` to `after`, as "TYPE +N".
std::string grown(const std::map<std::string, int>& before, const std::map<std::string, int>& after) {
  std::string out;
  for (const auto& [type, count] : after) {
    const auto was = before.find(type);
    const int growth = count - (was == before.end() ? 0 : was->second);
    if (growth > 0) out += (out.empty() ? "" : ", ") + type + " +" + std::to_string(growth);
  }
  return out;
}

void spin(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Spins until `done` holds or `ms` have passed.
template <class Done>
bool spin_until(Done done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Spins until the window has stood still: no paint of it and no picture put
// on screen for 400 ms (at most `ms`), so that what a step judges is its own
// doing, not the tail of an earlier step that a busy machine delayed.
template <class Pictures>
void settle(const Repaints& repaints, Pictures pictures, int ms = 8000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  auto still_since = std::chrono::steady_clock::now();
  int paints = repaints.count;
  auto shown = pictures();
  while (std::chrono::steady_clock::now() < deadline) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = std::chrono::steady_clock::now();
    if (repaints.count != paints || pictures() != shown) {
      paints = repaints.count;
      shown = pictures();
      still_since = now;
    } else if (now - still_since >= std::chrono::milliseconds(400)) {
      return;
    }
  }
}

// The pixmap bytes per client while clients may be going (a client that
// went between the list and the question is an X error, ignored here).
std::map<XID, unsigned long> pixmap_bytes_while_clients_go(Display* display) {
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  auto bytes = pixmap_bytes(display);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  return bytes;
}

// A window laid out like the program's main window: an alpha visual, the
// overlay with its backdrop and a transparent page showing `html`.
struct PageWindow {
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* backdrop = nullptr;
  GtkWidget* page = nullptr;
};

PageWindow make_page_window(int width, int height, const char* html) {
  PageWindow made;
  made.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(made.window), width, height);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(made.window))) {
    gtk_widget_set_visual(made.window, visual);
    gtk_widget_set_app_paintable(made.window, TRUE);
  }
  made.overlay = gtk_overlay_new();
  made.backdrop = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(made.overlay), made.backdrop);
  made.page = webkit_web_view_new();
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(made.page), &clear);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(made.page), html, nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(made.overlay), made.page);
  gtk_container_add(GTK_CONTAINER(made.window), made.overlay);
  return made;
}

// Shows the window and lets it settle on screen.
void show_and_settle(GtkWidget* window) {
  gtk_widget_show_all(window);
  spin_until([&] { return gtk_widget_get_mapped(window); }, 5000);
  spin(500);
}

// The players' slots draw into the window's surfaces; the slot "main" is
// shown at 100,100, 320x240, under the page.
void show_main_slot(mpv::MpvPlayerManager& manager, GtkVideoSurfaces& surfaces) {
  manager.set_libmpv_search(mpv::LibmpvSearch::for_process(std::nullopt, false));
  check(mpv::attach_main_window(manager, &surfaces).has_value(), "surfaces attached");
  check(manager.set_slot_bounds("main", {100, 100, 320, 240}, false).has_value(), "bounds set");
  check(manager.set_slot_visible(true, "main", std::nullopt).has_value(), "slot visible");
}

// Hands `frames` a frame of `green` and spins until the surface has drawn it.
bool draw_one(GtkVideoSurfaces& surfaces, platform::SurfaceId id, SteppedRenderer& frames, std::uint8_t green) {
  const auto drawn = surfaces.frames_drawn(id);
  frames.next(green);
  return spin_until([&] { return surfaces.frames_drawn(id) > drawn; }, 3000);
}

// Shows the window and waits for it; false (said) when its surfaces do not
// take the software path.
bool shown_on_software_path(const PageWindow& shown, GtkVideoSurfaces& surfaces) {
  show_and_settle(shown.window);
  if (surfaces.video_path() == platform::VideoPath::Software) return true;
  check(false, "the software path is taken");
  return false;
}

// The pictures of a software surface at the window's scale (run with
// GDK_SCALE=2): a box of 320x180 device pixels gets pictures of 320x180
// pixels, never pictures scaled up once more, and the X server holds at most
// three of them for it (a picture with nothing over it goes to the box's
// window straight and is held by none); after the box shrinks, the pictures
// of the old size are let go.
int check_pixmaps() {
  const PageWindow shown = make_page_window(320, 240, "<html><body style='background:transparent'></body></html>");
  GtkWidget* window = shown.window;
  GtkWidget* overlay = shown.overlay;
  GtkWidget* backdrop = shown.backdrop;
  GtkWidget* page = shown.page;
  GtkVideoSurfaces surfaces(GTK_WINDOW(window), GTK_OVERLAY(overlay), backdrop, page);
  if (!shown_on_software_path(shown, surfaces)) return 1;
  const int scale = gtk_widget_get_scale_factor(window);
  check(scale == 2, "the window's scale is 2 (" + std::to_string(scale) + ")");
  Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(window));
  auto id = surfaces.create_surface();
  check(id.has_value(), "a surface made");
  if (!id) return 1;
  surfaces.show_surface(*id, {40, 40, 320, 180}, kUnderPage);
  spin(300);
  const auto before = pixmap_bytes(display);
  auto frames = std::make_shared<SteppedRenderer>();
  check(surfaces.set_renderer(*id, frames).has_value(), "the surface takes its renderer");
  auto step = [&](int count) {
    bool all = true;
    for (int i = 0; i < count; ++i) {
      const auto drawn = surfaces.frames_drawn(*id);
      frames->next(static_cast<std::uint8_t>(100 + 10 * i));
      all = spin_until([&] { return surfaces.frames_drawn(*id) > drawn; }, 3000) && all;
    }
    spin(200);
    XSync(display, False);
    return all;
  };
  check(step(4), "four frames drawn");
  // The X server is on this machine: the pictures go through shared memory,
  // not over the connection.
  check(surfaces.shares_memory(*id), "the pictures reach the X server through shared memory");
  const unsigned long picture = 320UL * 180 * 4;
  const unsigned long held = new_clients_pixmap_bytes(before, pixmap_bytes(display));
  check(frames->drawn_width == 320 && frames->drawn_height == 180,
        "the pictures are drawn at the box's size in device pixels (" + std::to_string(frames->drawn_width) + "x" +
            std::to_string(frames->drawn_height) + ")");
  check(held <= 3 * picture, "the surface's pixmaps hold at most three pictures of its size (" + std::to_string(held) +
                                 " bytes; a picture is " + std::to_string(picture) + ")");
  surfaces.show_surface(*id, {40, 40, 160, 100}, kUnderPage);
  spin(300);
  check(step(4), "four frames drawn in the smaller box");
  const unsigned long smaller = 160UL * 100 * 4;
  const unsigned long after = new_clients_pixmap_bytes(before, pixmap_bytes(display));
  check(frames->drawn_width == 160 && frames->drawn_height == 100,
        "in the smaller box the pictures are drawn at its size (" + std::to_string(frames->drawn_width) + "x" +
            std::to_string(frames->drawn_height) + ")");
  check(after <= 3 * smaller,
        "after the box shrank only pictures of its new size are held (" + std::to_string(after) + " bytes; a picture is " +
            std::to_string(smaller) + ")");
  // Boxes whose edges fall inside a window unit (two X pixels here): the
  // surface takes the whole units inside the box, never a pixel past it,
  // where the page's own pixels are.
  // (Each box is judged once the surface has been laid out for it.)
  const platform::SurfaceRect odd_boxes[] = {
      {41, 40, 160, 100}, {40, 41, 160, 99}, {40, 40, 161, 101}, {41, 41, 159, 99}};
  int allocations = 0;
  const gulong counting = g_signal_connect(
      surfaces.widget(*id), "size-allocate",
      G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer count) { ++*static_cast<int*>(count); }), &allocations);
  for (const auto& box : odd_boxes) {
    const int allocated_before = allocations;
    surfaces.show_surface(*id, box, kUnderPage);
    GdkRectangle area{};
    const auto inside = [&] {
      if (allocations == allocated_before) return false;
      gtk_widget_get_allocation(surfaces.widget(*id), &area);
      gtk_widget_translate_coordinates(surfaces.widget(*id), window, 0, 0, &area.x, &area.y);
      const int left = area.x * scale;
      const int top = area.y * scale;
      const int right = (area.x + area.width) * scale;
      const int bottom = (area.y + area.height) * scale;
      const auto short_of = [&](int inner, int outer) { return inner >= outer && inner - outer < scale; };
      return short_of(left, box.x) && short_of(top, box.y) && short_of(box.x + box.width, right) &&
             short_of(box.y + box.height, bottom);
    };
    const bool placed = spin_until(inside, 3000);
    check(placed,
          "the surface lies inside its box " + std::to_string(box.width) + "x" + std::to_string(box.height) + "+" +
              std::to_string(box.x) + "+" + std::to_string(box.y) + ", short of each edge by less than a unit (area " +
              std::to_string(area.width * scale) + "x" + std::to_string(area.height * scale) + "+" +
              std::to_string(area.x * scale) + "+" + std::to_string(area.y * scale) + " in X pixels)");
  }
  g_signal_handler_disconnect(surfaces.widget(*id), counting);
  check(surfaces.set_renderer(*id, nullptr).has_value(), "the surface lets its renderer go");
  // (The render thread's connection goes once the thread has ended, off the window's thread.)
  check(spin_until([&] { return new_clients_pixmap_bytes(before, pixmap_bytes_while_clients_go(display)) == 0; }, 3000),
        "no pixmap is left once it let go");
  surfaces.destroy_surface(*id);
  gtk_widget_destroy(window);
  return g_failures == 0 ? 0 : 1;
}

// The pictures' memory: shared with the X server where the server can reach
// it (VIDEO_SMOKE_SERVER_IPC=other: the test runs in an IPC namespace of its
// own, where the server cannot), sent over the connection where it cannot or
// where no shared memory can be had at all (shmget refused); the picture is
// right either way, the refusal logged once, and no segment is left in the
// system.
int check_memory(LogLines& log) {
  const bool server_elsewhere = std::getenv("VIDEO_SMOKE_SERVER_IPC") != nullptr &&
                                std::string(std::getenv("VIDEO_SMOKE_SERVER_IPC")) == "other";
  const PageWindow shown = make_page_window(640, 240, "<html><body style='background:transparent'></body></html>");
  GtkVideoSurfaces surfaces(GTK_WINDOW(shown.window), GTK_OVERLAY(shown.overlay), shown.backdrop, shown.page);
  if (!shown_on_software_path(shown, surfaces)) return 1;
  GdkWindow* gdk = gtk_widget_get_window(shown.window);
  const auto segments_before = own_segments();
  struct Shown {
    platform::SurfaceId id = 0;
    std::shared_ptr<SteppedRenderer> frames;
  };
  // A surface at `x` drawing frames; true when its picture is on screen, right.
  auto play = [&](int x, Shown& out) {
    auto id = surfaces.create_surface();
    if (!id) return false;
    out = {*id, std::make_shared<SteppedRenderer>()};
    surfaces.show_surface(*id, {x, 40, 200, 120}, kUnderPage);
    spin(200);
    if (auto attached = surfaces.set_renderer(*id, out.frames); !attached) {
      check(false, "the surface takes its renderer: " + attached.error().message());
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      const auto drawn = surfaces.frames_drawn(*id);
      out.frames->next(static_cast<std::uint8_t>(150 + 10 * i));
      spin_until([&] { return surfaces.frames_drawn(*id) > drawn; }, 3000);
    }
    return spin_until(
        [&] {
          const Rgb left = pixel(gdk, x + 40, 100);
          return left.r < 10 && std::abs(left.g - 170) < 6 && left.b < 10 && is_blue(pixel(gdk, x + 160, 100));
        },
        3000);
  };
  Shown first;
  check(play(20, first), "a picture drawn through the server's memory path is right " + pixel(gdk, 60, 100).text() + " " +
                             pixel(gdk, 180, 100).text());
  check(surfaces.shares_memory(first.id) == !server_elsewhere,
        server_elsewhere ? "a server that cannot reach this process's shared memory gets the pictures over the connection"
                         : "a server on this machine gets the pictures through shared memory");
  const auto segments_drawing = own_segments();
  check(segments_drawing.unmarked == 0, "every segment made for a picture is marked for removal (" +
                                            std::to_string(segments_drawing.unmarked) + " of " +
                                            std::to_string(segments_drawing.held) + " not)");

  // No shared memory at all: the pictures go over the connection.
  vantorel::platform::gtk::set_shmget_for_tests(+[](int, std::size_t, int) {
    errno = ENOSPC;
    return -1;
  });
  Shown second;
  check(play(320, second), "without shared memory the picture is right " + pixel(gdk, 360, 100).text() + " " +
                               pixel(gdk, 480, 100).text());
  check(!surfaces.shares_memory(second.id), "without shared memory the pictures go over the connection");
  surfaces.show_surface(second.id, {320, 40, 240, 150}, kUnderPage);
  spin(300);
  const auto drawn = surfaces.frames_drawn(second.id);
  second.frames->next(200);
  spin_until([&] { return surfaces.frames_drawn(second.id) > drawn; }, 3000);
  check(spin_until([&] { return is_blue(pixel(gdk, 540, 100)) && std::abs(pixel(gdk, 360, 100).g - 200) < 6; }, 3000),
        "a box that grew gets its picture without shared memory too " + pixel(gdk, 360, 100).text());
  const int refusals = log.count("paylaşılan bellek alınamadı");
  check(refusals == 1, "the refusal is logged once (" + std::to_string(refusals) + " lines)");
  vantorel::platform::gtk::set_shmget_for_tests(nullptr);

  for (const Shown* one : {&first, &second}) {
    (void)surfaces.set_renderer(one->id, nullptr);
    surfaces.destroy_surface(one->id);
  }
  check(spin_until([&] { return first.frames->released && second.frames->released; }, 5000), "the renderers are let go");
  spin(300);
  const auto segments_after = own_segments();
  // (A segment marked for removal goes with its last user: the toolkit's
  // own, still in use, are marked; one not marked stays in the system.)
  check(segments_after.unmarked == 0,
        "no shared memory segment is left in the system (" + std::to_string(segments_after.unmarked) +
            " not marked for removal; " + std::to_string(segments_before.held) + " held before, " +
            std::to_string(segments_after.held) + " after)");
  gtk_widget_destroy(shown.window);
  return g_failures == 0 ? 0 : 1;
}

// Runs the window's main loop for `ms`, as the program does (no polling
// between iterations: timers and posted work run when they are due).
void run_loop(int ms) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(ms, +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// The starts of the frames of a window's frame clock (g_get_monotonic_time),
// kept while it lives. It holds the clock: the window (and its clock) may
// go first.
class FrameStarts {
 public:
  explicit FrameStarts(GdkFrameClock* clock) : clock_(GDK_FRAME_CLOCK(g_object_ref(clock))) {
    handler_ = g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer starts) {
                                  static_cast<std::vector<std::int64_t>*>(starts)->push_back(g_get_monotonic_time());
                                }),
                                &starts_);
  }
  ~FrameStarts() {
    g_signal_handler_disconnect(clock_, handler_);
    g_object_unref(clock_);
  }
  FrameStarts(const FrameStarts&) = delete;
  FrameStarts& operator=(const FrameStarts&) = delete;
  const std::vector<std::int64_t>& starts() const { return starts_; }

 private:
  GdkFrameClock* clock_;
  gulong handler_ = 0;
  std::vector<std::int64_t> starts_;
};

// The spacing of the times pictures reached the window (microseconds).
struct Spacing {
  std::size_t pictures = 0;
  std::size_t shared = 0;  // frames of the window's clock that two or more pictures reached
  std::size_t close = 0;   // intervals shorter than half a refresh
  std::size_t long_gaps = 0;  // intervals of a refresh and three quarters or more
  std::int64_t shortest = 0;
  std::int64_t longest = 0;
  double p10 = 0;
  double p50 = 0;
  double p90 = 0;
  std::string text() const {
    char out[240];
    std::snprintf(out, sizeof out,
                  "%zu pictures, %zu frames of the clock with more than one, %zu within half a refresh, shortest %.1f ms, "
                  "p10/p50/p90 %.1f/%.1f/%.1f ms",
                  pictures, shared, close, shortest / 1000.0, p10, p50, p90);
    return out;
  }
};

Spacing spacing(const std::vector<std::int64_t>& times, const std::vector<std::int64_t>& frame_starts,
                std::int64_t refresh) {
  Spacing out;
  out.pictures = times.size();
  // Each picture belongs to the frame last begun before it (or to the time before the first).
  std::map<std::ptrdiff_t, int> per_frame;
  for (std::int64_t time : times) {
    ++per_frame[std::upper_bound(frame_starts.begin(), frame_starts.end(), time) - frame_starts.begin()];
  }
  out.shared = static_cast<std::size_t>(
      std::count_if(per_frame.begin(), per_frame.end(), [](const auto& frame) { return frame.second > 1; }));
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  if (gaps.empty()) return out;
  out.close = static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [&](std::int64_t gap) { return 2 * gap < refresh; }));
  out.long_gaps =
      static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [&](std::int64_t gap) { return 4 * gap >= 7 * refresh; }));
  std::sort(gaps.begin(), gaps.end());
  out.shortest = gaps.front();
  out.longest = gaps.back();
  const auto at = [&](double share) { return gaps[static_cast<std::size_t>(share * (gaps.size() - 1))] / 1000.0; };
  out.p10 = at(0.1);
  out.p50 = at(0.5);
  out.p90 = at(0.9);
  return out;
}

// Pictures reach the screen on the display's beat (run on the software path
// and, with VANTOREL_VIDEO=gl, on the GL path): however fast they are handed
// over, at most one picture of a surface a refresh and the newest exactly,
// whether the box is bare, partly under another surface (which keeps its
// part), or under the window's repaints at every frame; frames handed over at
// a clip's rate while the window's thread is busy 30 ms of every 50 (and, on
// the GL path, while each swap is answered late) reach the screen at that
// rate; and a 60 fps clip played by libmpv keeps its rate.
int check_pace(const std::string& clip) {
  const PageWindow shown = make_page_window(640, 480, "<html><body style='background:transparent'></body></html>");
  GtkVideoSurfaces surfaces(GTK_WINDOW(shown.window), GTK_OVERLAY(shown.overlay), shown.backdrop, shown.page);
  const char* forced = std::getenv("VANTOREL_VIDEO");
  const bool on_gl = forced != nullptr && std::string(forced) == "gl";
  show_and_settle(shown.window);
  const auto wanted_path = on_gl ? platform::VideoPath::Gl : platform::VideoPath::Software;
  check(surfaces.video_path() == wanted_path,
        std::string("the ") + vantorel::platform::gtk::video_path_name(wanted_path) + " path is taken");
  if (surfaces.video_path() != wanted_path) return 1;
  GdkWindow* gdk = gtk_widget_get_window(shown.window);
  // The refresh the window's frame clock keeps (60 Hz where the display says none).
  GdkFrameClock* clock = gtk_widget_get_frame_clock(shown.window);
  gint64 refresh = 0;
  gdk_frame_clock_get_refresh_info(clock, gdk_frame_clock_get_frame_time(clock), &refresh, nullptr);
  if (refresh <= 0) refresh = 16667;
  std::printf("refresh %.2f ms\n", refresh / 1000.0);

  // Frames handed over every 3 ms, far faster than the display shows them.
  struct Case {
    const char* name;
    bool covered;  // another surface lies over part of the box: its pictures go by repaints
    // The surface lies over the page, and the window is repainted over part
    // of its box at every frame: the paint draws the picture put there at
    // the frame's start, never a newer one handed over since.
    bool window_repainted;
  };
  for (const Case& one : {Case{"straight into the window", false, false}, Case{"under another surface", true, false},
                          Case{"over the page, the window repainted over it", false, true}}) {
    auto id = surfaces.create_surface();
    check(id.has_value(), std::string("a surface made (") + one.name + ")");
    if (!id) return 1;
    surfaces.show_surface(*id, {40, 40, 320, 180}, one.window_repainted ? kOverPage : kUnderPage);
    std::optional<platform::SurfaceId> over;
    if (one.covered) {
      auto made = surfaces.create_surface();
      if (made) {
        over = *made;
        surfaces.show_surface(*over, {300, 180, 100, 80}, kOverPage);
      }
    }
    spin(300);
    auto frames = std::make_shared<SteppedRenderer>();
    check(surfaces.set_renderer(*id, frames).has_value(), "the surface takes its renderer");
    draw_one(surfaces, *id, *frames, 10);
    spin(200);
    const auto counts_before = surfaces.picture_counts();
    const FrameStarts frame_starts(clock);
    surfaces.keep_picture_times(true);
    guint repainting = 0;
    if (one.window_repainted) {
      repainting = gtk_widget_add_tick_callback(
          shown.window,
          +[](GtkWidget* window, GdkFrameClock*, gpointer) -> gboolean {
            gtk_widget_queue_draw_area(window, 60, 60, 40, 40);
            return G_SOURCE_CONTINUE;
          },
          nullptr, nullptr);
    }
    std::atomic<bool> feeding{true};
    std::atomic<int> handed{0};
    std::thread feeder([&] {
      while (feeding) {
        frames->next(static_cast<std::uint8_t>(20 + handed++ % 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
    const auto started = g_get_monotonic_time();
    run_loop(2000);
    feeding = false;
    feeder.join();
    const auto seconds = (g_get_monotonic_time() - started) / 1e6;
    if (repainting != 0) gtk_widget_remove_tick_callback(shown.window, repainting);
    const std::uint8_t last = static_cast<std::uint8_t>(20 + (handed - 1) % 100);
    run_loop(300);
    const auto times = surfaces.picture_times();
    surfaces.keep_picture_times(false);
    const auto counts = surfaces.picture_counts();
    const Spacing seen = spacing(times, frame_starts.starts(), refresh);
    std::printf("%s: %d frames handed over in %.2f s; %s; %llu direct, %llu blended, %llu repainted\n", one.name,
                handed.load(), seconds, seen.text().c_str(),
                static_cast<unsigned long long>(counts.direct - counts_before.direct),
                static_cast<unsigned long long>(counts.blended - counts_before.blended),
                static_cast<unsigned long long>(counts.repainted - counts_before.repainted));
    check(seen.close == 0, std::string("frames handed over every 3 ms reach the window ") + one.name +
                               " at most once a refresh (" + seen.text() + ")");
    // Generous for a busy machine: a quarter of the refreshes.
    check(seen.pictures * 4 * refresh >= static_cast<std::size_t>(seconds * 1e6),
          std::string("pictures keep reaching the window ") + one.name + " (" + seen.text() + ")");
    const auto repainted = counts.repainted - counts_before.repainted;
    const auto put = counts.direct + counts.blended - counts_before.direct - counts_before.blended;
    // (Uncovered, a picture that comes while the page over the box has just
    // changed is repainted with it.)
    // Every picture goes straight into the box's own window, also under
    // another surface (the X server clips it around that one's window) and
    // under the window's repaints (clipped around the box's window).
    check(put > 0 && repainted == 0, std::string("the pictures went ") + one.name + " (" + std::to_string(put) +
                                         " put straight, " + std::to_string(repainted) + " repainted)");
    if (one.covered) {
      // The surface over it (no renderer: black) keeps its part of the box.
      const Rgb under = pixel(gdk, 330, 200);
      check(under.r < 10 && under.g < 10 && under.b < 10,
            std::string("the surface over the box keeps its part ") + one.name + " " + under.text());
    }
    // The newest picture stays on screen, exactly: never one handed over before it.
    const Rgb now = pixel(gdk, 80, 100);
    check(now.r < 10 && now.g == last && now.b < 10,
          std::string("the last frame handed over is on screen ") + one.name + " " + now.text() + ", green " +
              std::to_string(last));
    (void)surfaces.set_renderer(*id, nullptr);
    surfaces.destroy_surface(*id);
    if (over) surfaces.destroy_surface(*over);
    spin(200);
  }

  // A burst of ever greater values handed over faster than the display
  // shows them (each may come between a refresh being asked for and its
  // picture being put on screen): another client watching the box's pixel
  // on a connection of its own never sees a value go back, and the last one
  // stays. A box at (40, 40), off the page's 32-pixel squares, with nothing
  // of the transparent page over it, gets every picture straight (counted
  // apart from the blended ones).
  {
    auto id = surfaces.create_surface();
    check(id.has_value(), "a surface made (the burst)");
    if (!id) return 1;
    surfaces.show_surface(*id, {40, 40, 320, 180}, kUnderPage);
    spin(300);
    auto frames = std::make_shared<SteppedRenderer>();
    check(surfaces.set_renderer(*id, frames).has_value(), "the surface takes its renderer (the burst)");
    draw_one(surfaces, *id, *frames, 10);
    spin(300);
    const auto counts_before = surfaces.picture_counts();
    Display* watcher = XOpenDisplay(DisplayString(GDK_WINDOW_XDISPLAY(gdk)));
    const Window toplevel = GDK_WINDOW_XID(gdk);
    std::atomic<bool> watching{true};
    std::vector<int> seen_values;
    std::thread watch([&] {
      while (watching) {
        XImage* image = XGetImage(watcher, toplevel, 80, 100, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) continue;
        seen_values.push_back(static_cast<int>((XGetPixel(image, 0, 0) >> 8) & 0xFF));
        XDestroyImage(image);
      }
    });
    std::thread feeder([&] {
      for (int value = 11; value <= 250; ++value) {
        frames->next(static_cast<std::uint8_t>(value));
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
      }
    });
    run_loop(200);
    feeder.join();
    run_loop(300);
    watching = false;
    watch.join();
    XCloseDisplay(watcher);
    std::size_t back = 0;
    std::string where;
    for (std::size_t i = 1; i < seen_values.size(); ++i) {
      if (seen_values[i] >= seen_values[i - 1]) continue;
      if (back++ == 0) where = std::to_string(seen_values[i - 1]) + " then " + std::to_string(seen_values[i]);
    }
    check(seen_values.size() > 20 && back == 0,
          "the burst's values never go back on screen (" + std::to_string(seen_values.size()) + " looks, " +
              std::to_string(back) + " back" + (where.empty() ? "" : ": " + where) + ")");
    check(!seen_values.empty() && seen_values.back() == 250,
          "the burst's last value stays on screen (" + (seen_values.empty() ? std::string("none") : std::to_string(seen_values.back())) + ")");
    const auto counts = surfaces.picture_counts();
    const auto direct = counts.direct - counts_before.direct;
    const auto blended = counts.blended - counts_before.blended;
    check(direct > 0 && blended == 0, "a box off the page's squares with nothing over it gets its pictures straight (" +
                                          std::to_string(direct) + " direct, " + std::to_string(blended) + " blended)");
    (void)surfaces.set_renderer(*id, nullptr);
    surfaces.destroy_surface(*id);
    spin(200);
  }

  // The window's thread held 30 ms of every 50 (a page change's work, a
  // layout) while frames are handed over at a clip's rate of 60 a second:
  // they reach the screen at that rate all the same (the surface's thread
  // never waits for the window's), the newest exactly, and another client
  // watching the box's pixel never sees a value go back. The window's thread
  // is held asleep rather than spinning: what is judged is that the pictures
  // never wait for it, not how much CPU a busy machine leaves them. The same
  // on the GL path with each swap answered 6 ms late, as a busy X server
  // answers: a refresh that comes sooner than half a refresh (and its
  // margin) after the last picture was answered waits out the rest, never a
  // whole refresh more (which showed every other frame for as long as the
  // swaps stayed slow).
  struct Late {
    const char* name;
    const char* when;
    bool hold_window;
    std::chrono::microseconds swap_delay;
    // The least share of the frames (in tenths) that must reach the screen,
    // a tenth less for another client to see: each picture waits half a
    // refresh and its margin after the last was answered, so swaps answered
    // 6 ms late (8-10 ms with the swap's own work) leave room for about 90 %
    // of a 60 fps clip here; a whole refresh more each time leaves 50 %.
    std::size_t tenths;
  };
  for (const Late& one : {Late{"the busy window", "with the window's thread busy", true, {}, 8},
                          Late{"swaps answered late", "with each swap answered 6 ms late", false,
                               std::chrono::microseconds(6000), 7}}) {
    if (one.swap_delay.count() > 0 && !on_gl) continue;
    auto id = surfaces.create_surface();
    check(id.has_value(), std::string("a surface made (") + one.name + ")");
    if (!id) return 1;
    surfaces.show_surface(*id, {40, 40, 320, 180}, kUnderPage);
    spin(300);
    auto frames = std::make_shared<SteppedRenderer>();
    check(surfaces.set_renderer(*id, frames).has_value(), std::string("the surface takes its renderer (") + one.name + ")");
    draw_one(surfaces, *id, *frames, 10);
    spin(300);
    Display* watcher = XOpenDisplay(DisplayString(GDK_WINDOW_XDISPLAY(gdk)));
    const Window toplevel = GDK_WINDOW_XID(gdk);
    std::atomic<bool> watching{true};
    std::vector<int> seen_values;
    std::thread watch([&] {
      while (watching) {
        XImage* image = XGetImage(watcher, toplevel, 80, 100, 1, 1, AllPlanes, ZPixmap);
        if (image != nullptr) {
          seen_values.push_back(static_cast<int>((XGetPixel(image, 0, 0) >> 8) & 0xFF));
          XDestroyImage(image);
        }
        // Still a dozen looks a frame, without keeping the X server busy.
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
      }
    });
    vantorel::platform::gtk::slow_gl_swaps_for_tests(one.swap_delay);
    // Held 30 ms, then 20 ms for the loop, over and over.
    const guint busy = !one.hold_window ? 0 : g_timeout_add(20, +[](gpointer) -> gboolean {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return G_SOURCE_CONTINUE;
    }, nullptr);
    surfaces.keep_picture_times(true);
    constexpr int kFirst = 11;
    constexpr int kLast = 250;
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int value = kFirst; value <= kLast; ++value) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667LL * (value - kFirst)));
        frames->next(static_cast<std::uint8_t>(value));
      }
      fed = true;
    });
    const auto started = g_get_monotonic_time();
    while (!fed) run_loop(50);
    const auto seconds = (g_get_monotonic_time() - started) / 1e6;
    feeder.join();
    run_loop(300);
    if (busy != 0) g_source_remove(busy);
    vantorel::platform::gtk::slow_gl_swaps_for_tests({});
    watching = false;
    watch.join();
    XCloseDisplay(watcher);
    const auto times = surfaces.picture_times();
    surfaces.keep_picture_times(false);
    std::size_t back = 0;
    std::string where;
    std::vector<bool> values_seen(256, false);
    for (std::size_t i = 0; i < seen_values.size(); ++i) {
      values_seen[static_cast<std::size_t>(seen_values[i])] = true;
      if (i == 0 || seen_values[i] >= seen_values[i - 1]) continue;
      if (back++ == 0) where = std::to_string(seen_values[i - 1]) + " then " + std::to_string(seen_values[i]);
    }
    const auto distinct = static_cast<std::size_t>(std::count(values_seen.begin() + kFirst, values_seen.begin() + kLast + 1, true));
    const std::size_t handed = kLast - kFirst + 1;
    const Spacing spaced = spacing(times, {}, refresh);
    const std::int64_t longest_gap = spaced.longest;
    const std::size_t long_gaps = spaced.long_gaps;
    double load = 0;
    getloadavg(&load, 1);
    std::printf("%s: %zu frames handed over in %.2f s, %zu pictures put on screen (longest gap %.1f ms, %zu of 1.75 "
                "refreshes or more), %zu of the values seen by another client; load %.2f\n",
                one.name, handed, seconds, times.size(), static_cast<double>(longest_gap) / 1000.0, long_gaps, distinct,
                load);
    // Generous for a busy machine; the window's thread alone shows a
    // picture at most every 50 ms here (40 % of the frames), and a swap
    // answered late that costs a whole refresh more shows every other frame
    // (50 %, each gap two refreshes).
    check(times.size() * 10 >= handed * one.tenths,
          std::string(one.when) + ", the pictures reach the screen at the frames' rate (" + std::to_string(times.size()) +
              " of " + std::to_string(handed) + ")");
    check(!times.empty() && long_gaps * 10 < times.size(),
          std::string(one.when) + ", the pictures keep the display's beat (" + std::to_string(long_gaps) + " of " +
              std::to_string(times.size()) + " gaps a refresh and three quarters or more)");
    check(distinct * 10 >= handed * (one.tenths - 1), std::string(one.when) + ", another client sees the frames' values (" +
                                           std::to_string(distinct) + " of " + std::to_string(handed) + ")");
    check(seen_values.size() > 20 && back == 0,
          std::string(one.when) + ", the values never go back on screen (" + std::to_string(seen_values.size()) +
              " looks, " + std::to_string(back) + " back" + (where.empty() ? "" : ": " + where) + ")");
    check(!seen_values.empty() && seen_values.back() == kLast,
          std::string(one.when) + ", the last value stays on screen (" +
              (seen_values.empty() ? std::string("none") : std::to_string(seen_values.back())) + ")");
    (void)surfaces.set_renderer(*id, nullptr);
    surfaces.destroy_surface(*id);
    spin(200);
  }

  // Frames in threes, each three a refresh's worth apart on average: the
  // second 0.65 of a refresh after the first, the third 0.3 after the
  // second, then nothing for two refreshes (a clip whose frames come with
  // jitter, as a busy machine hands them over). Each three reaches the
  // window whole, the third held until half a refresh has passed: the
  // second is not held back for a later refresh (whatever the refreshes'
  // phase) only to be replaced by the third. (The software path's rule; a
  // GL surface shows the newest picture at each refresh.)
  if (!on_gl) {
    auto id = surfaces.create_surface();
    check(id.has_value(), "a surface made (frames in threes)");
    if (!id) return 1;
    surfaces.show_surface(*id, {40, 40, 320, 180}, kUnderPage);
    spin(300);
    auto frames = std::make_shared<SteppedRenderer>();
    check(surfaces.set_renderer(*id, frames).has_value(), "the surface takes its renderer (frames in threes)");
    draw_one(surfaces, *id, *frames, 10);
    spin(300);
    constexpr int kThrees = 40;
    const double within[3] = {0, 0.65, 0.95};  // refreshes after the three's start
    std::vector<std::int64_t> handed(3 * kThrees);
    surfaces.keep_picture_times(true);
    std::thread feeder([&] {
      const std::int64_t start = g_get_monotonic_time() + 50000;
      for (int k = 0; k < 3 * kThrees; ++k) {
        const auto at = start + static_cast<std::int64_t>((3 * (k / 3) + within[k % 3]) * static_cast<double>(refresh));
        const std::int64_t wait = at - g_get_monotonic_time();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
        handed[static_cast<std::size_t>(k)] = g_get_monotonic_time();
        frames->next(static_cast<std::uint8_t>(11 + k));
      }
    });
    run_loop(static_cast<int>(3 * (kThrees + 1) * refresh / 1000) + 300);
    feeder.join();
    run_loop(200);
    const auto times = surfaces.picture_times();
    surfaces.keep_picture_times(false);
    // The pictures of each three whose frames were handed over as planned
    // (within 0.07 of a refresh: a feeding thread held up on a busy
    // machine changes what may be shown), from its first frame to the next
    // three's.
    int threes = 0;
    int pictures = 0;
    for (int t = 0; t < kThrees; ++t) {
      const auto first = handed[static_cast<std::size_t>(3 * t)];
      bool as_planned = true;
      for (int k = 1; k < 3; ++k) {
        const double apart = static_cast<double>(handed[static_cast<std::size_t>(3 * t + k)] - first) / static_cast<double>(refresh);
        as_planned = as_planned && std::abs(apart - within[k]) <= 0.07;
      }
      if (!as_planned) continue;
      const auto end = t + 1 < kThrees ? handed[static_cast<std::size_t>(3 * t + 3)] : first + 3 * refresh;
      ++threes;
      pictures += static_cast<int>(std::count_if(times.begin(), times.end(), [&](std::int64_t time) { return time >= first && time < end; }));
    }
    std::vector<std::int64_t> during;
    std::copy_if(times.begin(), times.end(), std::back_inserter(during), [&](std::int64_t time) { return time >= handed.front(); });
    const Spacing seen = spacing(during, {}, refresh);
    std::printf("frames in threes: %d of %d threes as planned, %d pictures of their %d frames; %s\n", threes, kThrees,
                pictures, 3 * threes, seen.text().c_str());
    check(threes >= kThrees / 2, "frames in threes handed over as planned (" + std::to_string(threes) + " of " +
                                     std::to_string(kThrees) + ")");
    check(pictures * 100 >= 3 * threes * 95, "each frame of a three reaches the window (" + std::to_string(pictures) +
                                                 " pictures of " + std::to_string(3 * threes) + " frames)");
    check(seen.close == 0, "frames in threes keep half a refresh apart (" + seen.text() + ")");
    check(pixel(gdk, 80, 100).g == 11 + 3 * kThrees - 1, "the last frame of the threes stays on screen " + pixel(gdk, 80, 100).text());
    (void)surfaces.set_renderer(*id, nullptr);
    surfaces.destroy_surface(*id);
    spin(200);
  }

  // A paused picture (no new frame comes): a square the page puts over its
  // box shows over it, the picture beside it stays, and where the square
  // goes again the picture shows again (each page change over the box has
  // the surface's thread show its picture again with the page's new moment).
  {
    auto id = surfaces.create_surface();
    check(id.has_value(), "a surface made (paused)");
    if (!id) return 1;
    surfaces.show_surface(*id, {40, 40, 320, 180}, kUnderPage);
    spin(300);
    auto frames = std::make_shared<SteppedRenderer>();
    check(surfaces.set_renderer(*id, frames).has_value(), "the surface takes its renderer (paused)");
    draw_one(surfaces, *id, *frames, 60);
    spin(300);
    auto picture = [](Rgb c) { return c.r < 10 && c.g == 60 && c.b < 10; };
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(shown.page),
                                        "var p=document.createElement('div');p.id='paused';p.style.cssText="
                                        "'position:absolute;left:100px;top:80px;width:64px;height:64px;background:#ff0000';"
                                        "document.body.appendChild(p);",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    check(spin_until([&] { return is_red(pixel(gdk, 130, 110)); }, 3000),
          "a square the page puts over a paused picture shows over it " + pixel(gdk, 130, 110).text());
    check(picture(pixel(gdk, 180, 200)), "the paused picture beside the square stays " + pixel(gdk, 180, 200).text());
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(shown.page), "document.getElementById('paused').remove();", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    check(spin_until([&] { return picture(pixel(gdk, 130, 110)); }, 3000),
          "where the square goes the paused picture shows again " + pixel(gdk, 130, 110).text());
    // Let go of its renderer, the box still shown: black, with the page over
    // it as the window draws it (no picture of the stream that went stays).
    (void)surfaces.set_renderer(*id, nullptr);
    check(spin_until([&] { const Rgb c = pixel(gdk, 180, 200); return c.r < 10 && c.g < 10 && c.b < 10; }, 3000),
          "a box whose renderer went is black " + pixel(gdk, 180, 200).text());
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(shown.page), "document.body.appendChild(p);", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    check(spin_until([&] { return is_red(pixel(gdk, 130, 110)); }, 3000),
          "the page's square shows over a box whose renderer went " + pixel(gdk, 130, 110).text());
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(shown.page), "p.remove();", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    spin(200);
    surfaces.destroy_surface(*id);
    spin(200);
  }

  // A 60 fps clip played by libmpv: its pictures reach the window at most one
  // a refresh and at the clip's rate.
  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  show_main_slot(manager, surfaces);
  auto channel = manager.ensure_slot("main");
  check(channel.has_value(), "slot thread started" + (channel ? std::string() : ": " + channel.error().message()));
  if (!channel) return 1;
  (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
  const auto host = manager.slots.at("main").host;
  check(spin_until([&] { return surfaces.frames_drawn(host) > 30; }, 20000), "the clip plays");
  run_loop(1000);
  const FrameStarts frame_starts(clock);
  surfaces.keep_picture_times(true);
  const auto started = g_get_monotonic_time();
  run_loop(4000);
  const auto seconds = (g_get_monotonic_time() - started) / 1e6;
  const auto times = surfaces.picture_times();
  surfaces.keep_picture_times(false);
  const Spacing seen = spacing(times, frame_starts.starts(), refresh);
  std::size_t within_8ms = 0;
  for (std::size_t i = 1; i < times.size(); ++i) within_8ms += times[i] - times[i - 1] < 8000 ? 1 : 0;
  double load = 0;
  getloadavg(&load, 1);
  std::printf("60 fps clip over %.2f s: %s; %.1f%% within 8 ms; load %.2f\n", seconds, seen.text().c_str(),
              times.size() > 1 ? 100.0 * within_8ms / (times.size() - 1) : 0.0, load);
  check(seen.close == 0, "the clip's pictures reach the window at most once a refresh (" + seen.text() + ")");
  // On the GL path here libmpv's shaders run in llvmpipe, on the CPU, so the
  // clip's rate there says how much CPU the machine has left; the busy
  // window's case above judges that GL surface's hand-over.
  if (!on_gl) {
    check(seen.pictures >= static_cast<std::size_t>(0.8 * 60 * seconds),
          "the clip's pictures keep its rate: at least 80 % of its frames (" + seen.text() + ")");
  }
  mpv::shutdown_player_slots(manager);
  gtk_widget_destroy(shown.window);
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

// The window's pixel at (x, y) in the X server's own pixels (at a scale above
// 1 a unit of the window is several of them).
Rgb device_pixel(GdkWindow* window, int x, int y) {
  XImage* image = XGetImage(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return {static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF)};
}

std::string fmt_box(const platform::SurfaceRect& box) {
  return std::to_string(box.width) + "x" + std::to_string(box.height) + "+" + std::to_string(box.x) + "+" +
         std::to_string(box.y);
}

// Boxes whose edges fall inside a window unit (run at GDK_SCALE=2), each of
// the clip's own shape (4:3), played by libmpv keeping the picture's shape as
// the program does: the picture fills the box, and the area's edges (the whole
// units inside the box) show the picture (its red top half, its blue bottom
// half), not black bars of a picture drawn for the area's other shape.
int check_odd_boxes(const std::string& clip) {
  const PageWindow made = make_page_window(320, 240, "<html><body style='background:transparent'></body></html>");
  GtkVideoSurfaces surfaces(GTK_WINDOW(made.window), GTK_OVERLAY(made.overlay), made.backdrop, made.page);
  show_and_settle(made.window);
  GdkWindow* gdk = gtk_widget_get_window(made.window);
  const int scale = gtk_widget_get_scale_factor(made.window);
  check(scale == 2, "the window's scale is 2 (" + std::to_string(scale) + ")");
  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  manager.set_libmpv_search(mpv::LibmpvSearch::for_process(std::nullopt, false));
  check(mpv::attach_main_window(manager, &surfaces).has_value(), "surfaces attached");
  const struct {
    const char* edges;
    platform::SurfaceRect box;
  } cases[] = {
      {"top and bottom edges inside a unit", {40, 41, 320, 240}},
      {"left and right edges inside a unit", {41, 40, 320, 240}},
  };
  check(manager.set_slot_bounds("main", cases[0].box, false).has_value(), "bounds set");
  check(manager.set_slot_visible(true, "main", std::nullopt).has_value(), "slot visible");
  auto channel = manager.ensure_slot("main");
  check(channel.has_value(), "slot thread started" + (channel ? std::string() : ": " + channel.error().message()));
  if (!channel) return 1;
  (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
  const auto host = manager.slots.at("main").host;
  // Run on the path VANTOREL_VIDEO forces: the surface draws through it.
  const auto asked = vantorel::platform::gtk::forced_video_path(std::getenv("VANTOREL_VIDEO"));
  const auto path = surfaces.surface_path(host);
  check(!asked || path == asked, std::string("the surface draws through the path asked for (") +
                                     (path ? vantorel::platform::gtk::video_path_name(*path) : "none") + ")");
  for (const auto& [edges, box] : cases) {
    check(manager.set_slot_bounds("main", box, false).has_value(), "bounds set");
    const auto drawn_before = surfaces.frames_drawn(host);
    // The area: the whole units inside the box, in X pixels.
    const int left = (box.x + scale - 1) / scale * scale;
    const int top = (box.y + scale - 1) / scale * scale;
    const int right = (box.x + box.width) / scale * scale - 1;
    const int bottom = (box.y + box.height) / scale * scale - 1;
    const int upper = box.y + box.height / 4;
    const int lower = box.y + box.height * 3 / 4;
    const int near_left = box.x + box.width / 4;
    const int near_right = box.x + box.width * 3 / 4;
    std::string seen;
    const auto edges_show_picture = [&] {
      const Rgb samples[] = {device_pixel(gdk, left, upper),   device_pixel(gdk, right, upper),
                             device_pixel(gdk, left, lower),   device_pixel(gdk, right, lower),
                             device_pixel(gdk, near_left, top), device_pixel(gdk, near_right, top),
                             device_pixel(gdk, near_left, bottom), device_pixel(gdk, near_right, bottom)};
      seen = "left column " + samples[0].text() + " " + samples[2].text() + ", right column " + samples[1].text() +
             " " + samples[3].text() + ", top row " + samples[4].text() + " " + samples[5].text() + ", bottom row " +
             samples[6].text() + " " + samples[7].text();
      return is_red(samples[0]) && is_red(samples[1]) && is_blue(samples[2]) && is_blue(samples[3]) &&
             is_red(samples[4]) && is_red(samples[5]) && is_blue(samples[6]) && is_blue(samples[7]);
    };
    // (Judged on pictures drawn since the box was set.)
    const bool shown = spin_until([&] { return surfaces.frames_drawn(host) > drawn_before + 2 && edges_show_picture(); }, 8000);
    check(shown, fmt_box(box) + " (" + edges + "): the picture reaches every edge of its area, no black bars (" +
                     seen + "; " + std::to_string(surfaces.frames_drawn(host)) + " frames drawn)");
    // Kept to be looked at (in X pixels) where the test is asked to.
    if (const char* folder = std::getenv("VIDEO_SMOKE_GRAB_FOLDER")) {
      g_mkdir_with_parents(folder, 0700);
      if (GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk, 0, 0, 240, 160)) {
        const std::string path = std::string(folder) + "/" + fmt_box(box) + ".png";
        gdk_pixbuf_save(grab, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(grab);
      }
    }
  }
  mpv::shutdown_player_slots(manager);
  gtk_widget_destroy(made.window);
  return g_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string clip = argv[1];
  const bool load_must_fail = clip == "--load-fails";
  vantorel::platform::gtk::init_x11_threads();
  gtk_init(&argc, &argv);
  setlocale(LC_NUMERIC, "C");
  vantorel::platform::gtk::init_main_thread();
  LogLines log;
  vantorel::core::log::replace_for_tests(&log, vantorel::core::log::Level::Info);
  if (clip == "--pixmaps") return check_pixmaps();
  if (clip == "--memory") return check_memory(log);
  if (clip == "--odd-boxes" && argc > 2) return check_odd_boxes(argv[2]);
  if (clip == "--pace") return argc > 2 ? check_pace(argv[2]) : 2;
  if (clip == "--pace-without-present") {
    platform::gtk::set_present_for_tests(false);
    return argc > 2 ? check_pace(argv[2]) : 2;
  }
  const bool lying_probe = std::getenv("VIDEO_SMOKE_LYING_PROBE") != nullptr;
  // With VIDEO_SMOKE_GL_WINDOW_REFUSED=1 (and the lying probe, on a display
  // with GLX) a GL surface gets its context but cannot draw into its box's
  // window: it falls back to software from the window's loop.
  const bool window_refused = std::getenv("VIDEO_SMOKE_GL_WINDOW_REFUSED") != nullptr;
  if (window_refused) vantorel::platform::gtk::refuse_gl_windows_for_tests(true);

  // A transparent page with green squares over the video boxes.
  const PageWindow made = make_page_window(
      640, 480,
      "<html><body style='margin:0;background:transparent'>"
      "<div style='position:absolute;left:150px;top:150px;width:60px;height:60px;"
      "background:#00ff00'></div><div style='position:absolute;left:250px;top:105px;"
      "width:40px;height:30px;background:#00ff00'></div>"
      "<div style='position:absolute;left:462px;top:364px;width:20px;height:20px;"
      "background:#00ff00'></div><div id='low' style='position:absolute;left:330px;top:300px;width:30px;"
      "height:30px'></div><script>document.addEventListener('mousedown',"
      "function(){document.title='clicked';});</script></body></html>");
  GtkWidget* window = made.window;
  GtkWidget* overlay = made.overlay;
  GtkWidget* backdrop = made.backdrop;
  GtkWidget* page = made.page;
  // The lying probe says the display has a hardware GL where it has none at all.
  auto probe = lying_probe ? std::function<vantorel::platform::gtk::GlProbe()>([] {
    return vantorel::platform::gtk::GlProbe{true, "Test GPU 9000", ""};
  })
                           : std::function<vantorel::platform::gtk::GlProbe()>(&vantorel::platform::gtk::probe_gl);
  GtkVideoSurfaces surfaces(GTK_WINDOW(window), GTK_OVERLAY(overlay), backdrop, page, probe);
  Repaints repaints;
  g_signal_connect(window, "draw", G_CALLBACK(&on_window_draw), &repaints);
  gtk_widget_show_all(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  // The page has painted (a busy machine's web process starts slowly).
  check(spin_until([&] { return is_green(pixel(gdk, 472, 374)); }, 20000), "the page is on screen");
  const auto path = surfaces.video_path();
  bool gl = path == platform::VideoPath::Gl;
  std::printf("path %s\n", vantorel::platform::gtk::video_path_name(path));
  // Xvfb's GL is llvmpipe, a software rasteriser: left to choose, the
  // surfaces draw in software (a window painted through a software GL costs a core).
  if (std::getenv("VANTOREL_VIDEO") == nullptr && !lying_probe) {
    const auto display_gl = vantorel::platform::gtk::probe_gl();
    if (display_gl.available) {
      check(path == platform::VideoPath::Software,
            "a software GL (" + display_gl.renderer + ") is not given the GL path");
    }
  }

  mpv::MpvPlayerManager manager(std::this_thread::get_id());
  show_main_slot(manager, surfaces);
  auto channel = manager.ensure_slot("main");
  if (load_must_fail) {
    // GL is forced where there is none: the load fails with a reason the page
    // shows, and no instance plays behind the empty box.
    check(!channel && channel.error().message().find("GL") != std::string::npos,
          "the load fails, saying why (" + (channel ? std::string("it started") : channel.error().message()) + ")");
    check(!manager.slots.at("main").worker.has_value(), "no slot thread is left playing");
    mpv::shutdown_player_slots(manager);
    gtk_widget_destroy(window);
    return g_failures == 0 ? 0 : 1;
  }
  check(channel.has_value(), "slot thread started" + (channel ? std::string() : ": " + channel.error().message()));
  if (!channel) return 1;
  (void)(*channel)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
  const auto host = manager.slots.at("main").host;
  // The page stays over the playing video: green at (x, y) through a run of
  // samples (a repaint that leaves the page out shows the video there at the
  // next frame).
  auto stays_green = [&](int x, int y) {
    if (!spin_until([&] { return is_green(pixel(gdk, x, y)); }, 3000)) return false;
    for (int i = 0; i < 10; ++i) {
      spin(50);
      if (!is_green(pixel(gdk, x, y))) return false;
    }
    return true;
  };
  // The clip's top half (rows 100-220 here) is red, its bottom half blue.
  const bool coloured = spin_until([&] { return is_red(pixel(gdk, 360, 150)) && is_blue(pixel(gdk, 390, 300)); }, 8000);
  check(coloured, "the picture's top half is red and its bottom half blue (" + pixel(gdk, 360, 150).text() + " over " +
                      pixel(gdk, 390, 300).text() + ")");
  if (lying_probe) {
    // GL surfaces cannot get a context here: the surface became a software one.
    check(surfaces.surface_path(host) == platform::VideoPath::Software,
          "a surface whose GL fails after a good probe draws in software");
    check(log.count("GL yüzeyi çizemedi") == 1, "the change of path is logged once");
    check(surfaces.video_path() == platform::VideoPath::Software, "surfaces made from now on draw in software");
  }
  gl = surfaces.surface_path(host) == platform::VideoPath::Gl;
  const auto frames_at = surfaces.frames_drawn(host);
  spin(2000);
  check(surfaces.frames_drawn(host) >= frames_at + 10,
        "frames drawn as they come (" + std::to_string(surfaces.frames_drawn(host) - frames_at) + " in 2 s)");
  check_short_slices("video-");
  check(stays_green(180, 180), "the page's square is drawn over the video " + pixel(gdk, 180, 180).text());
  // Near the box's top edge: a frame repaints the box, and the page is drawn
  // again over all of it, also where the box's mirror image does not reach.
  check(stays_green(270, 120),
        "the page's square near the box's top is drawn over the video " + pixel(gdk, 270, 120).text());
  // A square the page adds while the video plays shows over it too.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(page),
                                      "var s=document.createElement('div');s.style.cssText='position:absolute;"
                                      "left:300px;top:250px;width:60px;height:60px;background:#00ff00';"
                                      "document.body.appendChild(s);",
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  check(stays_green(330, 280), "a square the page adds over the playing video is drawn over it");
  // A part of the page low over the video (below the page's middle, past the
  // mirror image of its own top) that changes alone shows its change.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(page), "document.getElementById('low').style.background='#00ff00';",
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  check(spin_until([&] { return is_page_green(pixel(gdk, 345, 315)); }, 3000),
        "a part of the page low over the video that changes alone is drawn over it " + pixel(gdk, 345, 315).text());
  // A part of the page over the video that turns transparent again lets the
  // video through there (the page's player box is opaque until its video shows).
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(page),
                                      "var c=document.createElement('div');c.id='cover';c.style.cssText='position:absolute;"
                                      "left:380px;top:120px;width:40px;height:40px;background:#0b0d11';"
                                      "document.body.appendChild(c);",
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  check(spin_until([&] { auto c = pixel(gdk, 400, 140); return c.r == 11 && c.g == 13 && c.b == 17; }, 3000),
        "a cover the page puts over the video hides it " + pixel(gdk, 400, 140).text());
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(page), "document.getElementById('cover').style.background='transparent';",
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  check(spin_until([&] { return is_red(pixel(gdk, 400, 140)); }, 3000),
        "where the cover turns transparent the video shows again " + pixel(gdk, 400, 140).text());
  check(manager.set_slot_visible(true, "main", true).has_value(), "slot moved over the page");
  const auto drawn_below = surfaces.frames_drawn(host);
  const bool covers = spin_until([&] { return is_red(pixel(gdk, 180, 180)); }, 3000);
  check(covers, "above the page the video covers the square " + pixel(gdk, 180, 180).text() + ", " +
                    std::to_string(surfaces.frames_drawn(host) - drawn_below) + " frames drawn there");

  // A click on the video (above the page) reaches the page.
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gdk, &origin_x, &origin_y);
  Display* x11 = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(x11, -1, origin_x + 300, origin_y + 300, 0);
  XTestFakeButtonEvent(x11, 1, True, 0);
  XTestFakeButtonEvent(x11, 1, False, 0);
  XFlush(x11);
  check(spin_until(
            [&] {
              const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(page));
              return title != nullptr && std::string(title) == "clicked";
            },
            3000),
        "a click on the video reaches the page");

  // Played unseen (the slot hidden, as when the window is minimised): its
  // frames are taken without drawing, the window is not painted for them,
  // and libmpv keeps its timing (nothing logged as stuck).
  check(manager.set_slot_visible(false, "main", std::nullopt).has_value(), "slot hidden while playing");
  spin(500);
  repaints.clear();
  const auto skipped_before = surfaces.frames_skipped(host);
  const auto drawn_hidden = surfaces.frames_drawn(host);
  spin(1500);
  check(surfaces.frames_skipped(host) >= skipped_before + 10,
        "an unseen slot's frames are taken (" + std::to_string(surfaces.frames_skipped(host) - skipped_before) +
            " in 1.5 s)");
  check(repaints.count == 0 && surfaces.frames_drawn(host) == drawn_hidden,
        "an unseen slot paints nothing (" + repaints.text() + ")");
  check(log.count("stuck") == 0, "libmpv logs nothing stuck");

  // A stopped, hidden slot gives back what it drew with; loaded again, it draws again.
  check(manager.stop_slot("main").has_value(), "slot stopped");
  spin(300);
  check(surfaces.widget(host) != nullptr && !gtk_widget_get_realized(surfaces.widget(host)),
        "the stopped, hidden surface gave back what it held");
  // A small change of the page repaints only that change (the window is
  // painted through X on both paths: no GL area makes it draw whole).
  {
    repaints.clear();
    gtk_widget_queue_draw_area(overlay, 500, 20, 16, 16);
    spin(300);
    check(repaints.count > 0 && repaints.within(500, 20, 16, 16),
          "a small change repaints only itself (" + repaints.text() + ")");
  }
  auto again = manager.ensure_slot("main");
  check(again.has_value(), "slot thread started again");
  if (!again) return 1;
  if (gl) check(gtk_widget_get_realized(surfaces.widget(host)), "a hidden GL surface given a renderer is realised again");
  check(manager.set_slot_visible(true, "main", false).has_value(), "slot shown again");
  (void)(*again)->try_push(mpv::slot_command::LoadVodDvr{clip, 0.0, 0.0});
  const bool back = spin_until([&] { return is_red(pixel(gdk, 360, 150)) && is_blue(pixel(gdk, 390, 300)); }, 8000);
  if (!back && std::getenv("VIDEO_SMOKE_GRAB") != nullptr) {
    if (GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk, 0, 0, 640, 480)) {
      gdk_pixbuf_save(grab, std::getenv("VIDEO_SMOKE_GRAB"), "png", nullptr, nullptr);
      g_object_unref(grab);
    }
  }
  check(back, "the picture is back after the reload");
  check(stays_green(180, 180) && stays_green(270, 120) && stays_green(330, 280),
        "after the reload the page's squares are drawn over the video");
  check(manager.stop_slot("main").has_value(), "slot stopped again");
  spin(300);

  // A surface of its own, drawn by a renderer whose frames come when the
  // test says.
  auto own = surfaces.create_surface();
  check(own.has_value(), "a second surface made");
  if (!own) return 1;
  auto frames = std::make_shared<SteppedRenderer>();
  surfaces.show_surface(*own, {450, 360, 150, 100}, kUnderPage);
  spin(200);
  check(surfaces.set_renderer(*own, frames).has_value(), "the second surface takes its renderer");
  auto next_frame = [&](std::uint8_t green) {
    const auto drawn = surfaces.frames_drawn(*own);
    frames->next(green);
    return spin_until([&] { return surfaces.frames_drawn(*own) > drawn; }, 3000);
  };
  check(next_frame(200), "the second surface draws its first frame");
  settle(repaints, [&] { return surfaces.frames_drawn(*own); });
  repaints.clear();
  bool stepped = true;
  for (int i = 0; i < 5; ++i) stepped = next_frame(static_cast<std::uint8_t>(100 + 20 * i)) && stepped;
  spin(200);
  check(stepped, "five more frames drawn");
  // A frame paints nothing of the window beside the box's columns (on both
  // paths it goes into the box's own window without a paint where the page
  // over it has not changed; the page's square over it is checked below).
  {
    check(repaints.count == 0 || repaints.within(450, 0, 150, 480),
          "new frames repaint nothing beside their surface's columns (" + repaints.text() + ")");
  }
  const Rgb last = pixel(gdk, 500, 430);
  check(last.r < 10 && std::abs(last.g - 180) < 6 && last.b < 10, "the last frame is on screen " + last.text());
  check(is_blue(pixel(gdk, 580, 430)), "its right half is blue " + pixel(gdk, 580, 430).text());
  // The page's square over the box's top-left corner, far from the box's
  // mirror: the page's own green (255), not the video's under it (180).
  check(is_page_green(pixel(gdk, 472, 374)),
        "the page's square over the new frames is drawn " + pixel(gdk, 472, 374).text());

  // Repaints of the window between frames show the newest picture, never
  // one handed over before it.
  bool newest = true;
  for (int i = 0; i < 2; ++i) {
    gtk_widget_queue_draw(window);
    spin(150);
    const Rgb now = pixel(gdk, 500, 430);
    const bool kept = now.r < 10 && std::abs(now.g - 180) < 6 && now.b < 10;
    if (!kept) check(false, "a repaint between frames shows the newest picture " + now.text());
    newest = newest && kept;
  }
  check(newest, "repaints between frames keep the newest picture");

  // libmpv's notices that bring no new frame draw nothing and send nothing.
  {
    settle(repaints, [&] { return surfaces.frames_drawn(*own); });
    const auto drawn = surfaces.frames_drawn(*own);
    const int draws = frames->draws;
    for (int i = 0; i < 5; ++i) {
      frames->notice();
      spin(40);
    }
    spin(300);
    check(surfaces.frames_drawn(*own) == drawn && frames->draws == draws,
          "notices without a new frame draw nothing (" + std::to_string(frames->draws - draws) + " pictures drawn, " +
              std::to_string(surfaces.frames_drawn(*own) - drawn) + " put on screen)");
  }

  // The box shrinks to half its width with no new frame: the whole picture
  // shows in it (its right half blue), never the old one cut at the new edge.
  // The software renderer is held meanwhile, so that what is painted is the
  // picture the surface already had, not one drawn again at the new size.
  if (!gl) frames->held = true;
  surfaces.show_surface(*own, {450, 360, 76, 100}, kUnderPage);
  spin(300);
  check(is_blue(pixel(gdk, 450 + 66, 430)) && is_green(pixel(gdk, 450 + 10, 430)),
        "a box that shrank shows its whole picture at once " + pixel(gdk, 450 + 10, 430).text() + " " +
            pixel(gdk, 450 + 66, 430).text());
  frames->held = false;
  surfaces.show_surface(*own, {450, 360, 150, 100}, kUnderPage);
  spin(300);

  // Hidden, its frames are taken and nothing is painted for them.
  surfaces.hide_surface(*own);
  spin(300);
  repaints.clear();
  const auto own_skipped = surfaces.frames_skipped(*own);
  const auto own_drawn = surfaces.frames_drawn(*own);
  for (int i = 0; i < 5; ++i) {
    frames->next(static_cast<std::uint8_t>(50 + i));
    spin(50);
  }
  spin_until([&] { return surfaces.frames_skipped(*own) >= own_skipped + 5; }, 2000);
  spin(200);
  check(surfaces.frames_skipped(*own) >= own_skipped + 5 && surfaces.frames_drawn(*own) == own_drawn,
        "a hidden surface takes its frames without drawing them (" +
            std::to_string(surfaces.frames_skipped(*own) - own_skipped) + " taken)");
  check(repaints.count == 0, "a hidden surface's frames paint nothing (" + repaints.text() + ")");
  check(surfaces.set_renderer(*own, nullptr).has_value(), "the second surface lets its renderer go");
  check(spin_until([&] { return frames->released.load(); }, 3000), "the renderer gave back what it made");
  surfaces.destroy_surface(*own);
  spin(300);

  // Surfaces made, drawn into and given up again leave nothing behind in the
  // X server (no GL context, drawable or pixmap per surface or per start).
  {
    XSync(GDK_WINDOW_XDISPLAY(gdk), False);
    const auto before = client_resources(gdk);
    const auto clients_before = pixmap_bytes(GDK_WINDOW_XDISPLAY(gdk));
    const auto segments_before = own_segments();
    bool cycled = true;
    for (int round = 0; round < 3; ++round) {
      auto again = surfaces.create_surface();
      if (!again) {
        cycled = false;
        break;
      }
      surfaces.show_surface(*again, {450, 360, 150, 100}, kUnderPage);
      spin(100);
      auto stepped = std::make_shared<SteppedRenderer>();
      cycled = surfaces.set_renderer(*again, stepped).has_value() && cycled;
      const auto drawn = surfaces.frames_drawn(*again);
      stepped->next(120);
      cycled = spin_until([&] { return surfaces.frames_drawn(*again) > drawn; }, 3000) && cycled;
      cycled = surfaces.set_renderer(*again, nullptr).has_value() && cycled;
      surfaces.hide_surface(*again);
      spin(100);
      surfaces.destroy_surface(*again);
      spin(100);
    }
    spin(300);
    // (Render threads' connections go once the threads have ended, off the window's thread.)
    spin_until([&] { return pixmap_bytes_while_clients_go(GDK_WINDOW_XDISPLAY(gdk)).size() <= clients_before.size(); },
               3000);
    XSync(GDK_WINDOW_XDISPLAY(gdk), False);
    const auto after = client_resources(gdk);
    const auto clients_after = pixmap_bytes(GDK_WINDOW_XDISPLAY(gdk));
    check(cycled, "three surfaces made, drawn into and let go");
    // Nor a connection of a render thread, with whatever it holds.
    check(clients_after.size() <= clients_before.size() &&
              new_clients_pixmap_bytes(clients_before, clients_after) == 0,
          "they leave no X connection behind (" + std::to_string(clients_before.size()) + " clients before, " +
              std::to_string(clients_after.size()) + " after)");
    const auto segments_after = own_segments();
    check(segments_after.unmarked == 0,
          "they leave no shared memory behind (" + std::to_string(segments_before.held) + " segments before, " +
              std::to_string(segments_after.held) + " after, " + std::to_string(segments_after.unmarked) +
              " not marked for removal)");
    check(!before.empty() && grown(before, after).empty(),
          "they leave no X resource behind (" + (before.empty() ? std::string("none counted") : grown(before, after)) +
              ")");
  }

  // A frame that never ends (libmpv's renderer stuck) does not hold the
  // window's thread: letting go of the surface returns while the frame is
  // still held, and the renderer is let go once the frame ends.
  {
    auto stuck_id = surfaces.create_surface();
    if (stuck_id) {
      surfaces.show_surface(*stuck_id, {450, 360, 150, 100}, kUnderPage);
      spin(100);
      auto stuck = std::make_shared<SteppedRenderer>();
      check(surfaces.set_renderer(*stuck_id, stuck).has_value(), "a surface for the stuck frame");
      draw_one(surfaces, *stuck_id, *stuck, 90);
      stuck->stuck = true;
      stuck->next(91);
      check(spin_until([&] { return stuck->in_stuck_frame.load(); }, 3000), "the render thread is inside the stuck frame");
      // Should the surface wait for the frame, the test lets it end after
      // 20 s, and the check below fails instead of the test hanging.
      std::thread unstick([stuck] {
        for (int i = 0; i < 2000 && stuck->stuck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stuck->stuck = false;
      });
      (void)surfaces.set_renderer(*stuck_id, nullptr);
      const bool still_stuck = stuck->in_stuck_frame;
      check(still_stuck, "letting go of a surface returns while its frame is still stuck");
      check(!stuck->released, "the stuck frame's renderer is not released under it");
      stuck->stuck = false;
      unstick.join();
      check(spin_until([&] { return stuck->released.load(); }, 5000), "the renderer is let go once the frame ends");
      surfaces.destroy_surface(*stuck_id);
      spin(100);
    }
  }

  // A frame stuck past the stop wait: the surface gives up waiting for it,
  // and once the frame ends after all (here 2.5 s after the surface was let
  // go) the render thread lets go of its renderer and of its X connection
  // itself (on the GL path with its context, released on that thread).
  {
    auto stuck_id = surfaces.create_surface();
    if (stuck_id) {
      Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
      surfaces.show_surface(*stuck_id, {450, 360, 150, 100}, kUnderPage);
      spin(100);
      const auto clients_before = pixmap_bytes_while_clients_go(display);
      auto stuck = std::make_shared<SteppedRenderer>();
      check(surfaces.set_renderer(*stuck_id, stuck).has_value(), "a surface for the frame stuck past the wait");
      draw_one(surfaces, *stuck_id, *stuck, 90);
      const auto clients_drawing = pixmap_bytes_while_clients_go(display);
      stuck->stuck = true;
      stuck->next(91);
      check(spin_until([&] { return stuck->in_stuck_frame.load(); }, 3000), "the render thread is inside the stuck frame");
      const int given_up_before = log.count("durmadı");
      const auto let_go_at = std::chrono::steady_clock::now();
      (void)surfaces.set_renderer(*stuck_id, nullptr);
      check(spin_until([&] { return log.count("durmadı") > given_up_before; },
                       platform::gtk::SoftwareSurface::kStopWaitMs + 3000),
            "the surface gives up waiting for the frame after the stop wait");
      spin(static_cast<int>(std::max<std::int64_t>(
          0, 2500 - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - let_go_at)
                        .count())));
      check(stuck->in_stuck_frame && !stuck->released, "the frame given up on is still stuck 2.5 s on, its renderer held");
      check(pixmap_bytes_while_clients_go(display).size() >= clients_drawing.size(),
            "its X connection is still there while the frame is stuck");
      stuck->stuck = false;
      check(spin_until([&] { return stuck->released.load(); }, 5000),
            "the renderer given up on is let go once its frame ends");
      check(spin_until([&] { return pixmap_bytes_while_clients_go(display).size() <= clients_before.size(); }, 5000),
            "the render thread given up on closes its X connection once its frame ends (" +
                std::to_string(clients_before.size()) + " clients before, " +
                std::to_string(pixmap_bytes_while_clients_go(display).size()) + " after)");
      surfaces.destroy_surface(*stuck_id);
      spin(100);
    }
  }

  // Several slots stopped one after another while their frames are stuck
  // (four views of a multi-view): the window's loop goes on meanwhile. The
  // frames end only once the loop has run a timer after the surfaces were
  // let go; a surface that waited for its frame on the window's thread would
  // give up on it (logged) before the loop could run.
  {
    std::vector<std::pair<platform::SurfaceId, std::shared_ptr<SteppedRenderer>>> held_frames;
    for (int i = 0; i < 4; ++i) {
      auto made = surfaces.create_surface();
      if (!made) break;
      surfaces.show_surface(*made, {20 + 150 * i, 20, 140, 80}, kUnderPage);
      spin(100);
      auto renderer = std::make_shared<SteppedRenderer>();
      if (!surfaces.set_renderer(*made, renderer)) break;
      const auto drawn = surfaces.frames_drawn(*made);
      renderer->next(70);
      spin_until([&] { return surfaces.frames_drawn(*made) > drawn; }, 3000);
      renderer->stuck = true;
      renderer->next(71);
      held_frames.emplace_back(*made, renderer);
    }
    const bool all_stuck = held_frames.size() == 4 && spin_until(
                                                           [&] {
                                                             return std::all_of(held_frames.begin(), held_frames.end(),
                                                                                [](const auto& entry) {
                                                                                  return entry.second->in_stuck_frame.load();
                                                                                });
                                                           },
                                                           3000);
    check(all_stuck, "four surfaces inside stuck frames");
    const int given_up_before = log.count("durmadı");
    bool loop_ran = false;
    struct Unstick {
      std::vector<std::pair<platform::SurfaceId, std::shared_ptr<SteppedRenderer>>>* frames;
      bool* ran;
    } unstick{&held_frames, &loop_ran};
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
          auto* what = static_cast<Unstick*>(data);
          *what->ran = true;
          for (auto& entry : *what->frames) entry.second->stuck = false;
          return G_SOURCE_REMOVE;
        },
        &unstick);
    for (auto& entry : held_frames) (void)surfaces.set_renderer(entry.first, nullptr);
    // Should the window's thread give up on every frame, the timer still
    // ends them once the loop runs again.
    const bool let_go = spin_until(
        [&] {
          return loop_ran && std::all_of(held_frames.begin(), held_frames.end(),
                                         [](const auto& entry) { return entry.second->released.load(); });
        },
        15000);
    check(let_go, "the four renderers are let go once their frames end");
    check(log.count("durmadı") == given_up_before,
          "the window's loop runs on while the stuck surfaces are let go (" +
              std::to_string(log.count("durmadı") - given_up_before) + " of them given up on)");
    for (auto& entry : held_frames) surfaces.destroy_surface(entry.first);
    spin(100);
  }

  // A picture that cannot be had (far larger than any image can be) fails
  // the attach: such a surface never plays behind a black box.
  if (!gl) {
    auto huge = surfaces.create_surface();
    if (huge) {
      surfaces.place_hidden(*huge, {0, 0, 40000, 100}, kUnderPage);
      auto refused = surfaces.set_renderer(*huge, std::make_shared<SteppedRenderer>());
      check(!refused && !surfaces.renderer(*huge), "a surface whose picture cannot be made refuses its renderer" +
                                                       (refused ? std::string() : " (" + refused.error().message() + ")"));
      surfaces.destroy_surface(*huge);
    }
  }

  // A GL surface given its renderer before its window is shown, whose GL
  // cannot draw and whose software picture cannot be had either: without
  // GLX it refuses the renderer at once with the software picture's reason;
  // with a context that cannot draw into its box's window it takes the
  // renderer, then lets it go and says why once its window is shown. Either
  // way the load fails (the slot stops, the page shows the reason) instead
  // of playing behind a black box.
  if (lying_probe) {
    const PageWindow late = make_page_window(320, 240, "<html><body style='background:transparent'></body></html>");
    {
      GtkVideoSurfaces late_surfaces(GTK_WINDOW(late.window), GTK_OVERLAY(late.overlay), late.backdrop, late.page, probe);
      auto late_id = late_surfaces.create_surface();
      check(late_id.has_value(), "a GL surface made in a window not shown yet");
      if (late_id) {
        late_surfaces.show_surface(*late_id, {0, 0, 40000, 100}, kUnderPage);
        auto late_frames = std::make_shared<SteppedRenderer>();
        auto taken = late_surfaces.set_renderer(*late_id, late_frames);
        if (window_refused) {
          check(taken.has_value(), "the GL surface takes its renderer before its window is shown");
          gtk_widget_show_all(late.window);
          check(spin_until([&] { return late_frames->told_cannot_draw.load(); }, 5000),
                "the renderer is told that its surface cannot draw it (" + late_frames->cannot_draw_reason() + ")");
          check(late_frames->cannot_draw_reason().find("bellek") != std::string::npos,
                "the reason is the software picture's");
        } else {
          check(!taken, "the surface refuses its renderer at once");
          check(!taken && taken.error().message().find("bellek") != std::string::npos,
                "the reason is the software picture's (" + (taken ? std::string("none") : taken.error().message()) + ")");
          gtk_widget_show_all(late.window);
        }
        check(!late_surfaces.renderer(*late_id), "the surface holds no renderer after");
      }
      spin(200);
      gtk_widget_destroy(late.window);
      spin(200);
    }
  }

  const auto started = std::chrono::steady_clock::now();
  mpv::shutdown_player_slots(manager);
  const auto took = std::chrono::steady_clock::now() - started;
  check(took < std::chrono::seconds(2), "slots shut down within 2 s");
  check(manager.slots.empty(), "no slot left");
  gtk_widget_destroy(window);
  // No GL render thread outlives its surface (the process's exit waits for
  // them before its teardown): each has ended by itself, its frames ended.
  check(vantorel::platform::gtk::gl_surface_threads_ended(std::chrono::seconds(5)),
        "every GL surface's render thread has ended");
  vantorel::core::log::replace_for_tests(nullptr, vantorel::core::log::Level::Info);
  return g_failures == 0 ? 0 : 1;
}
