#pragma once

// The one interface behind which a video surface gets its frames to the
// screen: a presenter per path (gl_surface.hpp, software_surface.hpp), each
// owning its surface's drawing state and how a frame reaches the screen. The
// window's video surfaces (video_surfaces.hpp) hold one presenter per
// surface and never ask which path it takes; a surface whose GL cannot draw
// gets the other presenter and its renderer moves over.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/gtk/kept_page.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

// Where a surface's pictures go: an X window of the box's own inside the
// toplevel, made and placed by the window's thread and drawn only by the
// surface's thread (X clips the window's own paints around it), the box in
// the toplevel's coordinates (window units at `scale`), and whether the page
// lies over it (the lower layer).
struct BoxPlace {
  unsigned long window = 0;  // the box's X window; 0 while it has none
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
  bool under_page = false;
};

// Whether two places put a window at the same spot with the same size.
inline bool same_geometry(const BoxPlace& a, const BoxPlace& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.scale == b.scale;
}

// The picture a surface's area shows, in device pixels: the box the page
// asked for. At a scale above 1 an edge of that box can fall inside a window
// unit, and the area takes only the whole units inside the box: the picture
// is still drawn at the box's size (so that its shape is the box's and a
// picture that keeps its shape fills it) and the area shows its part of it,
// from (`x`, `y`) on, each less than a unit.
struct PictureFrame {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

// How a picture reached the screen: its box's window got the picture as it
// is, or put together with the page over part of its box first. (A
// repaint of the window never draws a picture any more: the count stays for
// the readers that add the three.)
enum class PictureWay { Direct, Blended, Repainted };

// What the surfaces' threads put on screen, for tests and benches: written
// by any surface's thread, read by the window's.
class PictureLog {
 public:
  struct Counts {
    std::uint64_t direct = 0;
    std::uint64_t blended = 0;
    std::uint64_t repainted = 0;
  };
  void put(PictureWay way, std::int64_t when) {
    std::lock_guard lock(mutex_);
    (way == PictureWay::Direct ? counts_.direct : way == PictureWay::Blended ? counts_.blended : counts_.repainted)++;
    if (keep_times_) times_.push_back(when);
  }
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  void keep_times(bool keep) {
    std::lock_guard lock(mutex_);
    keep_times_ = keep;
    times_.clear();
  }
  std::vector<std::int64_t> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  Counts counts_;
  bool keep_times_ = false;
  std::vector<std::int64_t> times_;
};

// What a presenter asks of the window that holds its surface (on the main thread).
class PresenterWindow {
 public:
  virtual ~PresenterWindow() = default;
  // The picture `area` shows, for its current allocation.
  virtual PictureFrame picture_frame(GtkWidget* area) const = 0;
  // Where `area` lies in the toplevel now (its window not filled in); false
  // when it is not shown or the toplevel has no X window.
  virtual bool box_place(GtkWidget* area, BoxPlace& place) const = 0;
  // The page as it lies over the video, published whole at each change.
  virtual KeptPage& kept_page() = 0;
  // Where the surfaces' threads note the pictures they put on screen.
  virtual std::shared_ptr<PictureLog> picture_log() const = 0;
  // The presenter cannot draw the renderer it took (said from the main
  // loop, never from within one of its own calls); it holds none now.
  virtual void cannot_draw(GtkWidget* area, std::string why) = 0;
};

class VideoPresenter {
 public:
  virtual ~VideoPresenter() = default;

  virtual VideoPath path() const = 0;
  // The widget that shows the surface.
  virtual GtkWidget* area() const = 0;
  // Draws `renderer`'s frames from now on; `name` names its work, and
  // `width` x `height` (device pixels) is the picture's size while the box
  // has had none. An error when it cannot draw: then it holds no renderer.
  virtual core::Result<void> attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string& name, int width,
                                    int height) = 0;
  // Stops drawing; the renderer is let go (at once, or once a frame it is
  // inside has ended), never waiting on the main thread.
  virtual void detach() = 0;
  // The box's size changed.
  virtual void box_changed() = 0;
  // The area was mapped or unmapped.
  virtual void map_changed() = 0;
  // The window's paint is presented.
  virtual void window_presented() = 0;
  // Puts the box's own X window, if it has one, over its siblings: called
  // for each surface bottom to top.
  virtual void raise() {}
  // How many frames were put on screen, and taken unseen without drawing.
  virtual std::uint64_t frames_drawn() const = 0;
  virtual std::uint64_t frames_skipped() const = 0;
  // Whether its pictures reach the X server through shared memory.
  virtual bool shares_memory() const = 0;
};

// The least time between two pictures of one box: never two within half a
// refresh, with a margin for the refresh's own measured length.
constexpr std::int64_t least_apart_us(std::int64_t refresh_us) { return refresh_us * 6 / 10; }

}  // namespace vantorel::platform::gtk
