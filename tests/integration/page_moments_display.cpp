// The real program on a display without GLX, where the page over a video box
// is read twice (on black and on white) and blended over the picture by the
// box's own presenter: every picture that reaches the box, recorded by
// another X client of the same display (the X server's damage of the root
// window, and the box's pixels read back at each damage), shows the page of
// one moment over the video, never the reading of one moment on black
// together with the reading of another on white.
//
// The video is one flat colour (libmpv paints every picture whole), so the
// box's pixels are the page of a moment over that colour and nothing else.
// Before and after each change the test waits until the box shows the page's
// own picture of that moment (WebKit's snapshot of the page, with its alpha,
// over the flat colour); each picture recorded between the two is then
// judged square by square of the kept page's grid (the unit in which the
// page is read and handed to the box): every square must show one of the two
// moments whole, or the bare video (the page not kept for a moment). A square
// whose pixels follow no single one of them (the control bar's icons without
// its shade, white where the page is clear, two scroll positions of the chat
// over each other) is a mixed picture, and so is one with the box's black
// where the box has grown or moved (its window's background).
//
// First, lines in the docked chat beside the video, the list scrolling with
// each: nothing over the box changes, and the kept page must ask WebKit for
// no new base and read nothing of the box.
// The changes: the control bar shown by the pointer and hidden (by the
// pointer leaving, and by itself after the pointer stopped), three times, in
// a window of 820x560; full screen entered there with F (the page's layout
// changes and the chat floats over the video), and the window grown as a
// window manager gives it the screen (the page kept anew at its new size);
// then chat lines arriving from the loopback Pusher server in that floating
// chat, and full screen left with F again (the box shrinks inside its place,
// the floating chat over it gone). Where the layout changes (full screen
// entered, judged over the whole window, and left) a picture shows the old
// layout whole or not at all: never parts of it beside the new one. The
// page's moving parts that no change of the test brings (the clock, the
// stream's figures, the playhead) are hidden and its transitions made
// instant by a style of the test, so that the two moments a change goes
// between are the only legal ones.
//
// Usage: page_moments_display <artefact folder>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "platform/gtk/gtk_desktop.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "support/fake_kick_api.hpp"
#include "support/hls_origin.hpp"
#include "support/mpv_test_options.hpp"
#include "support/pusher_server.hpp"

namespace {

// The first visible video surface of the lower layer: its box in the
// window's pixels (scale 1). (Before the X11 headers.)
std::optional<vantorel::platform::SurfaceRect> shown_box(vantorel::platform::gtk::GtkShell& shell) {
  auto* surfaces = shell.video_surfaces();
  if (surfaces == nullptr) return std::nullopt;
  for (auto id : surfaces->stacking(vantorel::platform::SurfaceLayer::Below)) {
    const auto state = surfaces->surface_state(id);
    if (state && state->visible && state->rect.width > 0 && state->rect.height > 0) return state->rect;
  }
  return std::nullopt;
}

}  // namespace

// Last: it brings X11 headers, which define names such as Status as macros.
#include "program_driver.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace {

using namespace vantorel::test::integration;

constexpr const char* kChannel = "anbir";
constexpr std::int64_t kRoom = 77;
// The video's one colour (as libmpv paints it: about this, after YUV).
constexpr const char* kVideoColour = "0xE0A020";
// The kept page's square, in window units: the page is read and handed to
// the box in these.
constexpr int kSquare = 32;
// Two pixels are alike when no channel differs by more than this.
constexpr int kAlike = 20;
// A square follows a moment when no more than this many of its pixels differ
// from it (its edge where a picture is scaled to a new box, say).
constexpr int kStrays = 40;

// Instant transitions, and the page's own moving parts hidden: the clock, the
// stream's figures and the playhead change by themselves, not by a step of
// the test, and so does the forward button's dimming (it follows how far
// behind the live edge the playhead is). (Added before the page's own script; the document has no head yet.)
constexpr const char* kTestStyle = R"(
  (() => {
    const style = document.createElement('style');
    style.textContent = `
      *, *::before, *::after { animation: none !important; transition: none !important; }
      [data-testid=control-uptime], [data-testid=control-facts], [data-testid=scrubber-knob],
      [data-testid=scrubber-buffer], [data-testid=scrubber] .bg-gradient-to-r { visibility: hidden !important; }
      [data-testid=control-forward] { opacity: 1 !important; }`;
    document.documentElement.appendChild(style);
  })();
)";

struct Fixtures {
  vantorel::test::FakeKickApi kick;
  vantorel::test::HlsOrigin origin;
  vantorel::test::PusherServer pusher;

  Fixtures() : origin(live_origin_options(240)) {
    vantorel::test::PusherServer::Behaviour behaviour;
    behaviour.answer_pings = true;
    pusher.set_behaviour(behaviour);
    answer_live_channel(kick, origin, kChannel, "Anlar", 42, 754s);
    origin.start_auto(1000ms);
  }
};

void write_data_folder(const fs::path& data_home) {
  write_guest_with_live_favourite(data_home, kChannel, "Anlar", 42);
  std::ofstream(data_home / "Vantorel" / "config.json")
      << fmt::format(R"({{"favorites": ["{}"], "refresh_interval_seconds": 3600}})", kChannel);
}


// A picture of a rectangle of the screen, RGB.
struct Picture {
  double ms = 0;  // since the recorder started
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

bool alike(const std::uint8_t* a, const std::uint8_t* b) {
  return std::abs(a[0] - b[0]) <= kAlike && std::abs(a[1] - b[1]) <= kAlike && std::abs(a[2] - b[2]) <= kAlike;
}

// How many pixels of two pictures of one rectangle are not alike.
int unlike_pixels(const Picture& a, const Picture& b) {
  int count = 0;
  for (std::size_t i = 0; i < a.rgb.size(); i += 3) count += alike(&a.rgb[i], &b.rgb[i]) ? 0 : 1;
  return count;
}

bool same_picture(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (std::size_t i = 0; i < a.rgb.size(); i += 3) {
    if (!alike(&a.rgb[i], &b.rgb[i])) return false;
  }
  return true;
}

// Another client of the same X server: at each damage of the screen it reads
// the watched rectangle back and keeps the picture when it differs from the
// last one kept.
class BoxRecorder {
 public:
  BoxRecorder() = default;
  ~BoxRecorder() { stop(); }
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  bool start() {
    const char* name = std::getenv("DISPLAY");
    x_ = XOpenDisplay(name);
    if (x_ == nullptr) return false;
    int error = 0;
    if (!XDamageQueryExtension(x_, &damage_event_, &error)) {
      XCloseDisplay(x_);
      x_ = nullptr;
      return false;
    }
    damage_ = XDamageCreate(x_, DefaultRootWindow(x_), XDamageReportNonEmpty);
    XSync(x_, False);
    started_ = Clock::now();
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() {
    if (!running_.exchange(false)) return;
    thread_.join();
    XDamageDestroy(x_, damage_);
    XCloseDisplay(x_);
    x_ = nullptr;
  }

  // Watches `r` (the screen's pixels) from now on, the pictures kept so far dropped.
  void watch(Rect r) {
    std::lock_guard lock(mutex_);
    region_ = r;
    pictures_.clear();
    last_.reset();
    read_now_ = true;
  }

  // The pictures kept since `watch` or the last take.
  std::vector<Picture> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pictures_, {});
  }

  // The last picture kept, once the rectangle has shown no other for `quiet`
  // (the main loop running meanwhile); nothing within `limit`.
  std::optional<Picture> settled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::optional<Picture> out;
    Driver::spin_until(
        [&] {
          std::lock_guard lock(mutex_);
          if (!last_ || ms_now() - last_->ms < static_cast<double>(quiet.count())) return false;
          out = *last_;
          return true;
        },
        limit);
    return out;
  }

  // The last picture kept, when `wanted` holds for it.
  std::optional<Picture> last_if(const std::function<bool(const Picture&)>& wanted) {
    std::lock_guard lock(mutex_);
    if (!last_ || !wanted(*last_)) return std::nullopt;
    return last_;
  }

  std::uint64_t damages() const { return damages_; }
  std::uint64_t reads() const { return reads_; }
  Clock::time_point started() const { return started_; }

 private:
  double ms_now() const { return std::chrono::duration<double, std::milli>(Clock::now() - started_).count(); }

  void loop() {
    while (running_) {
      pollfd ready{ConnectionNumber(x_), POLLIN, 0};
      (void)::poll(&ready, 1, 10);
      bool damaged = false;
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type == damage_event_ + XDamageNotify) damaged = true;
      }
      Rect r;
      {
        std::lock_guard lock(mutex_);
        damaged = damaged || std::exchange(read_now_, false);
        r = region_;
      }
      if (!damaged || r.empty()) continue;
      // The damage so far is taken; what is drawn after this brings another event.
      XDamageSubtract(x_, damage_, 0, 0);
      ++damages_;
      XImage* image = XGetImage(x_, DefaultRootWindow(x_), r.x, r.y, static_cast<unsigned>(r.w),
                                static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      ++reads_;
      Picture p;
      p.ms = ms_now();
      p.width = r.w;
      p.height = r.h;
      p.rgb.resize(static_cast<std::size_t>(r.w) * r.h * 3);
      const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->blue_mask == 0xFF;
      for (int y = 0; y < r.h; ++y) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
        for (int x = 0; x < r.w; ++x) {
          const unsigned long px = direct ? line[x] : XGetPixel(image, x, y);
          std::uint8_t* out = p.rgb.data() + (static_cast<std::size_t>(y) * r.w + x) * 3;
          out[0] = static_cast<std::uint8_t>((px >> 16) & 0xFF);
          out[1] = static_cast<std::uint8_t>((px >> 8) & 0xFF);
          out[2] = static_cast<std::uint8_t>(px & 0xFF);
        }
      }
      XDestroyImage(image);
      std::lock_guard lock(mutex_);
      if (region_.x != r.x || region_.y != r.y || region_.w != r.w || region_.h != r.h) continue;
      if (last_ && same_picture(*last_, p)) continue;
      last_ = p;
      pictures_.push_back(std::move(p));
    }
  }

  Display* x_ = nullptr;
  Damage damage_ = 0;
  int damage_event_ = 0;
  Clock::time_point started_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> damages_{0};
  std::atomic<std::uint64_t> reads_{0};
  std::thread thread_;
  std::mutex mutex_;
  Rect region_;
  bool read_now_ = false;
  std::optional<Picture> last_;
  std::vector<Picture> pictures_;
};

void save(const Picture& p, const fs::path& path) {
  GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, p.width, p.height);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  for (int y = 0; y < p.height; ++y) {
    std::copy_n(p.at(0, y), static_cast<std::size_t>(p.width) * 3, gdk_pixbuf_get_pixels(shot) + y * stride);
  }
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

// What a recorded picture of a change was judged to be.
struct Verdict {
  int squares = 0;  // squares judged
  int mixed = 0;    // squares that follow no single moment
  std::string first;  // the first mixed square, said
  int first_only = 0;   // squares that show the first moment and nothing else
  int not_first = 0;    // squares that show another moment, or the bare video, and not the first
};

// The squares of the kept page's grid over `judged` (a part of the recorded
// rectangle, both in the screen's pixels), the grid's corner at `grid_x`,
// `grid_y` on the screen.
struct Grid {
  Rect recorded;
  Rect judged;
  int grid_x = 0;
  int grid_y = 0;
};

// Each square of `p` must show one of `moments` (the settled pictures before
// and after the change) whole, or the bare video of colour `video` (when
// given).
Verdict judge(const Picture& p, const std::vector<const Picture*>& moments, const std::uint8_t* video,
              const Grid& grid) {
  Verdict v;
  const int first_col = (grid.judged.x - grid.grid_x) / kSquare;
  const int first_row = (grid.judged.y - grid.grid_y) / kSquare;
  for (int row = first_row; grid.grid_y + row * kSquare < grid.judged.y + grid.judged.h; ++row) {
    for (int col = first_col; grid.grid_x + col * kSquare < grid.judged.x + grid.judged.w; ++col) {
      const int left = std::max(grid.grid_x + col * kSquare, grid.judged.x) - grid.recorded.x;
      const int top = std::max(grid.grid_y + row * kSquare, grid.judged.y) - grid.recorded.y;
      const int right = std::min(grid.grid_x + (col + 1) * kSquare, grid.judged.x + grid.judged.w) - grid.recorded.x;
      const int bottom = std::min(grid.grid_y + (row + 1) * kSquare, grid.judged.y + grid.judged.h) - grid.recorded.y;
      if (right <= left || bottom <= top) continue;
      ++v.squares;
      std::vector<int> unlike(moments.size() + 1, 0);
      int neither = 0;
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          const std::uint8_t* px = p.at(x, y);
          bool any = false;
          for (std::size_t m = 0; m < moments.size(); ++m) {
            const bool same = alike(px, moments[m]->at(x, y));
            if (!same) ++unlike[m];
            any = any || same;
          }
          const bool bare = video != nullptr && alike(px, video);
          if (!bare) ++unlike[moments.size()];
          if (!any && !bare) ++neither;
        }
      }
      const int best = *std::min_element(unlike.begin(), unlike.end());
      const bool first_moment = !moments.empty() && unlike[0] <= kStrays;
      const bool other = std::any_of(unlike.begin() + 1, unlike.end(), [](int n) { return n <= kStrays; });
      if (first_moment && !other) ++v.first_only;
      if (!first_moment && best <= kStrays) ++v.not_first;
      if (best <= kStrays) continue;
      if (++v.mixed == 1) {
        v.first = fmt::format("square {}x{}+{}+{}: {} pixels unlike every settled moment and the bare video, "
                              "{} unlike the one nearest of {}",
                              right - left, bottom - top, grid.recorded.x + left, grid.recorded.y + top, neither, best,
                              (right - left) * (bottom - top));
      }
    }
  }
  return v;
}

// The page of this moment as WebKit draws it alone (its snapshot, with its
// own alpha) over the flat video, in `rect` (the screen's pixels), the
// page's top left at (`page_x`, `page_y`) on the screen: what the box must
// show once the page has settled. Nothing when WebKit gives no snapshot.
std::optional<Picture> page_over_video(Driver& d, const Rect& rect, int page_x, int page_y,
                                       const std::uint8_t* video) {
  auto result = std::make_shared<std::optional<cairo_surface_t*>>();
  auto* slot = new std::shared_ptr<std::optional<cairo_surface_t*>>(result);
  webkit_web_view_get_snapshot(
      d.shell().main_web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
      nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* out = static_cast<std::shared_ptr<std::optional<cairo_surface_t*>>*>(data);
        **out = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
        delete out;
      },
      slot);
  Driver::spin_until([&] { return result->has_value(); }, 10s);
  cairo_surface_t* page = result->value_or(nullptr);
  if (page == nullptr) return std::nullopt;
  cairo_surface_flush(page);
  const int width = cairo_image_surface_get_width(page);
  const int height = cairo_image_surface_get_height(page);
  const int stride = cairo_image_surface_get_stride(page);
  const unsigned char* data = cairo_image_surface_get_data(page);
  Picture out;
  out.width = rect.w;
  out.height = rect.h;
  out.rgb.resize(static_cast<std::size_t>(rect.w) * rect.h * 3);
  for (int y = 0; y < rect.h; ++y) {
    for (int x = 0; x < rect.w; ++x) {
      const int px = rect.x + x - page_x;
      const int py = rect.y + y - page_y;
      std::uint32_t argb = 0;
      if (data != nullptr && px >= 0 && py >= 0 && px < width && py < height) {
        argb = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(py) * stride)[px];
      }
      const int clear = 255 - static_cast<int>(argb >> 24);
      std::uint8_t* o = out.rgb.data() + (static_cast<std::size_t>(y) * rect.w + x) * 3;
      for (int c = 0; c < 3; ++c) {
        const int own = static_cast<int>((argb >> (16 - 8 * c)) & 0xFF);  // premultiplied
        o[c] = static_cast<std::uint8_t>(std::min(255, own + (clear * video[c] + 127) / 255));
      }
    }
  }
  cairo_surface_destroy(page);
  return out;
}

// A change of the page over the box, recorded and judged.
class Changes {
 public:
  Changes(Driver& d, BoxRecorder& recorder, const fs::path& artefacts)
      : d_(d), recorder_(recorder), artefacts_(artefacts) {}

  // The box's rectangle on the screen for a box of the window.
  Rect on_screen(const Rect& in_window) const {
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(d_.window(), &ox, &oy);
    return {in_window.x + ox, in_window.y + oy, in_window.w, in_window.h};
  }

  // The corner of the kept page's grid on the screen: the page's top left.
  void grid_corner(int& x, int& y) const {
    int px = 0;
    int py = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(d_.shell().main_web_view()), GTK_WIDGET(d_.gtk_window()), 0, 0, &px,
                                     &py);
    const Rect corner = on_screen(Rect{px, py, 1, 1});
    x = corner.x;
    y = corner.y;
  }

  // Records `rect` (the screen's pixels) from the moment the box shows the
  // page as it is; false when it never did.
  bool begin(const std::string& what, Rect rect, const std::function<void()>& meanwhile = {}) {
    what_ = what;
    recorded_ = rect;
    recorder_.watch(rect);
    before_ = settle_on_page("before", count_ + 1, meanwhile);
    // Judged: what comes after that picture.
    (void)recorder_.take();
    started_ = Clock::now();
    return before_.has_value();
  }

  // Once the change has happened (`done` holds, the main loop running) and
  // the box shows the page as it is then: each picture recorded since the
  // first settled one judged, where the box lies before and after the change
  // (the recorded rectangle, and `also_box` when given). With `layout` (the
  // page's layout changes: the box moves or changes its size), a picture
  // shows the moment before the change whole or not at all: none of its
  // squares may keep the old layout beside squares of the new one or of the
  // bare video. The number of mixed pictures (-1 when the change could not
  // be judged). `meanwhile` runs
  // every half second while the box comes to show the page; without
  // `shows_in_box` the page may look the same there before and after.
  int end(const std::function<bool()>& done, const std::optional<Rect>* also_box = nullptr,
          const std::function<void()>& meanwhile = {}, bool shows_in_box = true, bool layout = false) {
    ++count_;
    const bool happened = Driver::spin_until(done, 10s);
    check(happened, what_ + ": the page made the change");
    const std::optional<Picture> after = happened ? settle_on_page("after", count_, meanwhile) : std::nullopt;
    if (!happened || !before_ || !after) return -1;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    std::vector<Picture> pictures = recorder_.take();
    Grid grid;
    grid.recorded = recorded_;
    grid.judged = recorded_;
    if (also_box != nullptr && also_box->has_value()) {
      const Rect& other = **also_box;
      const int left = std::max(recorded_.x, other.x);
      const int top = std::max(recorded_.y, other.y);
      grid.judged = {left, top, std::min(recorded_.x + recorded_.w, other.x + other.w) - left,
                     std::min(recorded_.y + recorded_.h, other.y + other.h) - top};
    }
    grid_corner(grid.grid_x, grid.grid_y);
    const std::string stem = fmt::format("{:02d}", count_);
    save(*before_, artefacts_ / (stem + "-before.png"));
    save(*after, artefacts_ / (stem + "-after.png"));
    // The change shows: the two moments differ (unless it shows only where
    // the box has grown).
    const Verdict apart = judge(*after, {&*before_}, nullptr, grid);
    if (shows_in_box) {
      check(apart.mixed > 0, fmt::format("{}: the page over the box changed ({} of {} squares differ)", what_,
                                         apart.mixed, apart.squares));
    }
    // How long after the change the box first showed the page as it settled.
    const double change_ms = std::chrono::duration<double, std::milli>(started_ - recorder_.started()).count();
    double shown_ms = -1;
    for (const Picture& p : pictures) {
      if (unlike_pixels(p, *after) * 100 < recorded_.w * recorded_.h) {
        shown_ms = p.ms - change_ms;
        break;
      }
    }
    int mixed = 0;
    std::string first;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const Verdict v = judge(pictures[i], {&*before_, &*after}, video_, grid);
      const bool layouts_mixed = layout && v.first_only > 0 && v.not_first > 0;
      if (v.mixed == 0 && !layouts_mixed) continue;
      if (++mixed == 1) {
        first = v.mixed > 0
                    ? fmt::format("picture {} of {}, {:.0f} ms after the first: {} of {} squares mixed; first {}", i + 1,
                                  pictures.size(), pictures[i].ms - pictures.front().ms, v.mixed, v.squares, v.first)
                    : fmt::format("picture {} of {}, {:.0f} ms after the first: {} of {} squares keep the old layout "
                                  "beside {} of the new one or of the bare video",
                                  i + 1, pictures.size(), pictures[i].ms - pictures.front().ms, v.first_only,
                                  v.squares, v.not_first);
        save(pictures[i], artefacts_ / (stem + "-mixed.png"));
      }
    }
    std::printf("figure: %s: %zu pictures recorded in %lld ms, %d mixed; the page as it settled shown %.0f ms after "
                "the change\n",
                what_.c_str(), pictures.size(), static_cast<long long>(took), mixed, shown_ms);
    std::fflush(stdout);
    check(mixed == 0, fmt::format("{}: every picture that reached the box shows one page moment over the video ({} "
                                  "of {} mixed{}; kept as {}-before/-after/-mixed.png)",
                                  what_, mixed, pictures.size(), first.empty() ? "" : ": " + first, stem));
    total_ += pictures.size();
    mixed_total_ += mixed;
    return mixed;
  }

  // The box's picture once it shows the page's own picture of this moment
  // over the video (its snapshot over the flat colour, all but 1 % of the
  // pixels alike): a moment a change is judged by. The page's snapshot is
  // taken again while the page may still be moving, for up to 20 s; nothing
  // (and a failed check) when the box never showed the page.
  std::optional<Picture> settle_on_page(const char* when, int number, const std::function<void()>& meanwhile) {
    const auto deadline = Clock::now() + 20s;
    std::optional<Picture> own;
    std::optional<Picture> seen;
    int unlike = -1;
    const int pixels = recorded_.w * recorded_.h;
    bool held_still_told = false;
    while (Clock::now() < deadline) {
      int page_x = 0;
      int page_y = 0;
      grid_corner(page_x, page_y);
      std::optional<Picture> looked = page_over_video(d_, recorded_, page_x, page_y, video_);
      // The page looks as it did 3 s ago and the box still does not show it:
      // part of the box kept an older moment while the page held still (a
      // look at the page repaints it, which may set the box right again).
      if (own && looked && !held_still_told && unlike_pixels(*own, *looked) * 100 < pixels) {
        held_still_told = true;
        save(*own, artefacts_ / fmt::format("{:02d}-{}-held-page.png", number, when));
        if (auto last = recorder_.last_if([](const Picture&) { return true; })) {
          save(*last, artefacts_ / fmt::format("{:02d}-{}-held-box.png", number, when));
        }
        check(false, fmt::format("{}: {} the change the box shows the page as it held still for 3 s (kept as "
                                 "{:02d}-{}-held-page/-box.png)",
                                 what_, when, number, when));
      }
      own = std::move(looked);
      if (!own) {
        Driver::spin(200ms);
        continue;
      }
      const auto until = Clock::now() + 3s;
      auto next = Clock::now() + 500ms;
      while (Clock::now() < until) {
        if (meanwhile && Clock::now() >= next) {
          meanwhile();
          next = Clock::now() + 500ms;
        }
        seen = recorder_.last_if([&](const Picture& p) {
          unlike = unlike_pixels(p, *own);
          return unlike * 100 < pixels;
        });
        if (seen) return seen;
        Driver::spin(30ms);
      }
    }
    if (own) save(*own, artefacts_ / fmt::format("{:02d}-{}-page.png", number, when));
    if (auto last = recorder_.last_if([](const Picture&) { return true; })) {
      save(*last, artefacts_ / fmt::format("{:02d}-{}-box.png", number, when));
    }
    check(false, fmt::format("{}: {} the change the box comes to show the page's own picture over the video ({} of "
                             "{} pixels differ; kept as {:02d}-{}-page/-box.png)",
                             what_, when, unlike, pixels, number, when));
    return std::nullopt;
  }

  // The bare video's colour, from a settled picture with nothing over the box.
  void learn_video(const Picture& bare) {
    const std::uint8_t* centre = bare.at(bare.width / 2, bare.height / 2);
    std::copy_n(centre, 3, video_);
  }
  const std::uint8_t* video() const { return video_; }
  std::size_t total() const { return total_; }
  int mixed_total() const { return mixed_total_; }

 private:
  Driver& d_;
  BoxRecorder& recorder_;
  fs::path artefacts_;
  std::string what_;
  Rect recorded_;
  std::optional<Picture> before_;
  Clock::time_point started_;
  std::uint8_t video_[3] = {0, 0, 0};
  int count_ = 0;
  std::size_t total_ = 0;
  int mixed_total_ = 0;
};

// A chat line of the loopback Pusher server to every connection: "<word>
// satırı <n>.", every other one long enough to wrap.
void send_chat_line(vantorel::test::PusherServer& pusher, int n, std::string_view word = "an") {
  std::string content = fmt::format("{} satırı {}.", word, n);
  if (n % 2 == 0) content += " biraz daha uzun bir satır: sohbet akarken sarılıp iki satıra iner";
  const std::string event = vantorel::test::pusher_chat_event(
      nlohmann::json{{"id", fmt::format("{}-{}", word, n)},
                     {"chatroom_id", kRoom},
                     {"content", content},
                     {"type", "message"},
                     {"created_at", kick_time_before_now(0s)},
                     {"sender",
                      {{"id", 400 + n % 3},
                       {"username", fmt::format("izleyici{}", n % 3)},
                       {"slug", fmt::format("izleyici{}", n % 3)},
                       {"identity", {{"color", "#30A0F0"}, {"badges", nlohmann::json::array()}}}}}}
          .dump());
  for (std::size_t i = 0; i < pusher.connections(); ++i) {
    if (!pusher.ended(i)) pusher.send_text(i, event);
  }
}

bool scenario(vantorel::platform::gtk::GtkShell& shell, Fixtures& f, const fs::path& artefacts) {
  Driver d(shell, artefacts);
  FailureGrabs failures(d);
  check_page_scale(d);
  check(shell.video_surfaces() != nullptr, "the program has video surfaces");

  // ---- the channel playing in the player tab, then the window at 820x560 ----
  const std::string row = fmt::format(
      "[...document.querySelectorAll('[data-testid=drawer-row]')].find(r => r.textContent.includes('{}'))", kChannel);
  check(d.wait_js(row + " ? true : null", 30s) == "true", "the live drawer lists the channel");
  const auto row_box = d.rect_of_element(row);
  if (!row_box) return false;
  d.click_at(row_box->cx(), row_box->cy());
  const bool playing = wait_player_playing(d, 45s);
  check(playing, "the channel plays in the player tab");
  if (!playing) return false;
  check(shell.video_surfaces()->video_path() == vantorel::platform::VideoPath::Software,
        "without GLX the video goes the software way");
  check(wait_chat_subscribed(f.pusher, kRoom), "the chat subscribed to the channel's room");
  if (!resize_window(d, 820, 560)) return false;
  // In the smallest window the drawer gives way to the video by itself.
  check(d.wait_js("document.querySelector('[data-testid=live-drawer]') ? null : true", 5s) == "true",
        "the live drawer is closed at 820x560");
  // The pointer off the window: the page sees it nowhere.
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const auto pointer_away = [&] {
    XTestFakeMotionEvent(display, -1, 1500, 900, 0);
    XFlush(display);
    Driver::spin(60ms);
  };
  pointer_away();
  const auto bar_up = [&d] { return d.eval("!!document.querySelector('[data-testid=control-bar]')") == "true"; };
  check(Driver::spin_until([&] { return !bar_up(); }, 8s), "the control bar hides with the pointer away");

  BoxRecorder recorder;
  check(recorder.start(), "another X client watches the screen's damage");
  Changes changes(d, recorder, artefacts);
  auto box = shown_box(shell);
  check(box.has_value(), "the player's video box is shown");
  if (!box) return false;
  const Rect small_box = changes.on_screen(Rect{box->x, box->y, box->width, box->height});
  std::printf("step: the box at 820x560 %s\n", small_box.text().c_str());

  // The bare video: nothing of the page over the box.
  recorder.watch(small_box);
  const auto bare = recorder.settled(700ms, 15s);
  check(bare.has_value(), "the bare video settles in the box");
  if (!bare) return false;
  changes.learn_video(*bare);
  const std::uint8_t* video = changes.video();
  std::printf("step: the video's colour (%d,%d,%d)\n", video[0], video[1], video[2]);
  int unlike_video = 0;
  for (int y = 0; y < bare->height; ++y) {
    for (int x = 0; x < bare->width; ++x) unlike_video += alike(bare->at(x, y), video) ? 0 : 1;
  }
  check(unlike_video * 100 < bare->width * bare->height && video[0] > 150 && video[2] < 100,
        fmt::format("the box shows the flat video, ({},{},{}), where nothing of the page lies over it ({} pixels "
                    "differ)",
                    video[0], video[1], video[2], unlike_video));

  // ---- chat lines in the docked chat beside the video ----
  // Nothing over the box changes, so the kept page asks WebKit for no new
  // base (each would repaint the whole page, twice a change) and reads
  // nothing of the box; the lines are drawn straight into the kept page.
  const auto docked = d.rect_of("[data-testid=chat-panel]:not([data-floating])");
  check(docked.has_value(), "the chat is docked beside the video at 820x560");
  if (!docked) return false;
  const Rect docked_on_screen = changes.on_screen(*docked);
  check(docked_on_screen.x >= small_box.x + small_box.w && docked_on_screen.x <= small_box.x + small_box.w + 2,
        fmt::format("the docked chat {} lies against the video box's right edge, not over it", docked_on_screen.text()));
  // The docked list as it shows line n of its own ("yan satırı n."), and
  // whether it has scrolled to it (a new line then moves the whole list).
  const auto docked_line = [&](int n, bool scrolled) {
    return d.eval(fmt::format(
               "(() => {{ const l = document.querySelector('[data-testid=chat-panel]:not([data-floating]) "
               "[data-testid=chat-list]'); if (!l || !l.textContent.includes('yan satırı {}.')) return false;"
               " return {} ? l.scrollHeight > l.clientHeight + 40 && l.scrollHeight - l.scrollTop - l.clientHeight < 2"
               " : true; }})()",
               n, scrolled)) == "true";
  };
  // Lines until the list scrolls with each new one.
  int line = 0;
  bool scrolling = false;
  while (!scrolling && line < 60) {
    send_chat_line(f.pusher, ++line, "yan");
    check(Driver::spin_until([&] { return docked_line(line, false); }, 5s),
          fmt::format("docked chat line {} shows", line));
    scrolling = docked_line(line, true);
  }
  check(scrolling, fmt::format("the docked chat scrolls to its newest line after {} lines", line));
  const auto kept_before = shell.video_surfaces()->kept_page_counts();
  for (int n = 0; n < 4; ++n) {
    send_chat_line(f.pusher, ++line, "yan");
    check(Driver::spin_until([&] { return docked_line(line, true); }, 5s),
          fmt::format("docked chat line {} shows, scrolled to", line));
  }
  check(Driver::spin_until(
            [&] { return shell.video_surfaces()->kept_page_counts().pixels_drawn > kept_before.pixels_drawn; }, 5s),
        "the docked chat's lines were drawn into the kept page");
  // A round would start at the first idle moment after WebKit's drawing.
  Driver::spin_until(
      [&] { return shell.video_surfaces()->kept_page_counts().base_changes != kept_before.base_changes; }, 1500ms);
  const auto kept_after = shell.video_surfaces()->kept_page_counts();
  std::printf("figure: 4 lines in the docked chat: %llu base changes, %llu px read\n",
              static_cast<unsigned long long>(kept_after.base_changes - kept_before.base_changes),
              static_cast<unsigned long long>(kept_after.pixels_read - kept_before.pixels_read));
  check(kept_after.base_changes == kept_before.base_changes && kept_after.pixels_read == kept_before.pixels_read,
        fmt::format("lines in the docked chat beside the video changed nothing over the box ({} base changes, {} px "
                    "read)",
                    kept_after.base_changes - kept_before.base_changes,
                    kept_after.pixels_read - kept_before.pixels_read));

  // ---- the control bar shown and hidden ----
  const Rect inside{box->x + box->width / 2, box->y + box->height / 3, 1, 1};
  // The pointer over the video (a small move shows the bar, or keeps it up
  // 2.8 s more).
  const auto pointer_over = [&](int nudge) { d.move_to(inside.x + nudge, inside.y); };
  for (int toggle = 0; toggle < 3; ++toggle) {
    if (!changes.begin(fmt::format("controls shown ({})", toggle + 1), small_box)) return false;
    pointer_over(0);
    pointer_over(4);
    // Small moves keep the bar up while the box comes to show it (the page
    // stays as it is).
    int nudge = 0;
    const auto keep_up = [&] { pointer_over(4 + (++nudge % 2) * 4); };
    changes.end(bar_up, nullptr, keep_up);
    check(bar_up(), fmt::format("controls shown ({}): the bar was still up when the box showed it", toggle + 1));
    const bool by_leaving = toggle != 1;
    // A last small move: the bar's 2.8 s start again, the page stays as it is.
    if (!by_leaving) pointer_over(8);
    if (!changes.begin(fmt::format("controls hidden ({}, {})", toggle + 1, by_leaving ? "pointer left" : "idle"),
                       small_box, keep_up)) {
      return false;
    }
    if (by_leaving) pointer_away();
    changes.end([&] { return !bar_up(); });
    if (!by_leaving) pointer_away();
  }

  // ---- full screen with F at 820x560: the layout changes, the chat floats over the video ----
  // Recorded over the whole window, which the box fills in full screen.
  const Rect whole_window = changes.on_screen(Rect{0, 0, gtk_widget_get_allocated_width(GTK_WIDGET(d.gtk_window())),
                                                   gtk_widget_get_allocated_height(GTK_WIDGET(d.gtk_window()))});
  if (!changes.begin("full screen entered", whole_window)) return false;
  d.eval("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', code: 'KeyF'}))");
  std::optional<Rect> full_box;
  changes.end(
      [&] {
        // (The floating chat takes its place once it is laid out.)
        if (d.eval("(() => { const c = document.querySelector('[data-testid=chat-panel][data-floating=true]');"
                   " if (!c || document.querySelector('[data-testid=title-bar]')) return false;"
                   " const r = c.getBoundingClientRect(); return r.width > 100 && r.height > 100; })()") != "true") {
          return false;
        }
        const auto now = shown_box(shell);
        if (!now || now->width <= box->width) return false;
        full_box = changes.on_screen(Rect{now->x, now->y, now->width, now->height});
        return true;
      },
      // Judged where the box lies in both layouts.
      &full_box, {}, true, true);
  if (!full_box) return false;
  std::printf("step: the box in full screen %s\n", full_box->text().c_str());

  // ---- the window grows in full screen, as a window manager gives it the
  // screen: the page is kept anew at its new size, its box grows with it ----
  // (Grown where it stands: a window moved takes its old pictures along.)
  int window_x = 0;
  int window_y = 0;
  gdk_window_get_origin(d.window(), &window_x, &window_y);
  const int grown_w = std::min(1600, DisplayWidth(display, DefaultScreen(display)) - window_x);
  const int grown_h = std::min(900, DisplayHeight(display, DefaultScreen(display)) - window_y);
  check(grown_w > 1000 && grown_h > 700, fmt::format("the screen has room for the window to grow to {}x{}", grown_w,
                                                     grown_h));
  if (!changes.begin("full screen: the window grown", *full_box)) return false;
  gtk_window_resize(d.gtk_window(), grown_w, grown_h);
  std::optional<Rect> grown_box;
  changes.end(
      [&] {
        if (d.eval(fmt::format("innerWidth === {} && innerHeight === {}", grown_w, grown_h)) != "true") return false;
        const auto now = shown_box(shell);
        if (!now || now->width <= full_box->w) return false;
        grown_box = changes.on_screen(Rect{now->x, now->y, now->width, now->height});
        return true;
      },
      &grown_box, {}, false);
  if (!grown_box) return false;
  full_box = grown_box;
  std::printf("step: the box in the grown window %s\n", full_box->text().c_str());

  // ---- chat lines arriving in the floating chat over the video ----
  const auto chat = d.rect_of("[data-testid=chat-panel][data-floating=true]");
  check(chat.has_value(), "the chat floats over the video in full screen");
  if (!chat) return false;
  const Rect chat_on_screen = changes.on_screen(*chat);
  std::printf("step: the floating chat %s\n", chat_on_screen.text().c_str());
  check(chat_on_screen.x >= full_box->x && chat_on_screen.y >= full_box->y &&
            chat_on_screen.x + chat_on_screen.w <= full_box->x + full_box->w &&
            chat_on_screen.y + chat_on_screen.h <= full_box->y + full_box->h,
        "the floating chat lies over the video box");
  for (int n = 1; n <= 4; ++n) {
    if (!changes.begin(fmt::format("chat line {}", n), chat_on_screen)) return false;
    send_chat_line(f.pusher, n);
    const std::string shown = fmt::format(
        "(() => {{ const l = document.querySelector('[data-testid=chat-list]'); if (!l) return false;"
        " if (!l.textContent.includes('an satırı {}')) return false;"
        " return l.scrollHeight - l.scrollTop - l.clientHeight < 2; }})()",
        n);
    changes.end([&] { return d.eval(shown) == "true"; });
  }

  // ---- out of full screen with F again: the title bar, the sidebar and the
  // docked chat come back, the box shrinks inside its full-screen place ----
  if (!changes.begin("full screen left", *full_box)) return false;
  d.eval("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'f', code: 'KeyF'}))");
  std::optional<Rect> docked_box;
  changes.end(
      [&] {
        if (d.eval("!!document.querySelector('[data-testid=title-bar]') && "
                   "!!document.querySelector('[data-testid=chat-panel]:not([data-floating])') && "
                   "!document.querySelector('[data-testid=chat-panel][data-floating=true]')") != "true") {
          return false;
        }
        const auto now = shown_box(shell);
        if (!now || now->width >= full_box->w) return false;
        docked_box = changes.on_screen(Rect{now->x, now->y, now->width, now->height});
        return true;
      },
      // Judged where the box lies in both layouts: its new place.
      &docked_box, {}, true, true);
  if (docked_box) std::printf("step: the box out of full screen %s\n", docked_box->text().c_str());
  recorder.stop();
  std::printf("figure: %zu pictures judged, %d mixed; %llu damages read back %llu times\n", changes.total(),
              changes.mixed_total(), static_cast<unsigned long long>(recorder.damages()),
              static_cast<unsigned long long>(recorder.reads()));
  std::fflush(stdout);
  return quit_through_close_button(d);
}

int program_main(const fs::path& artefacts) {
  vantorel::test::set_mpv_startup_options(
      {{"keepaspect", "no"},
       {"vf", fmt::format("lavfi=[drawbox=x=0:y=0:w=iw:h=ih:color={}:t=fill]", kVideoColour)}});
  return run_scenario_with_loopback<Fixtures>(artefacts, &write_data_folder, &scenario, kTestStyle);
}

}  // namespace

int main(int argc, char** argv) { return display_test_main(argc, argv, "page_moments_display", &program_main); }
