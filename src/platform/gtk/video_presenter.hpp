#pragma once

// How one video surface gets its frames to the window: a presenter per path
// (gl_surface.hpp, software_surface.hpp), each owning its surface's drawing
// state and how a frame reaches the window, behind one interface. The
// window's video surfaces (video_surfaces.hpp) hold one presenter per
// surface and never ask which path it takes; a surface whose GL cannot draw
// gets the other presenter and its renderer moves over.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

// Where a new picture of a surface goes straight into the window, without a
// paint of the window: the toplevel, the box in its coordinates (window
// units at `scale`), and the part of the box where the page must be put over
// the picture, with what paints it.
struct PicturePlace {
  PicturePlace() = default;
  PicturePlace(const PicturePlace&) = delete;
  PicturePlace& operator=(const PicturePlace&) = delete;
  ~PicturePlace() {
    if (covered != nullptr) cairo_region_destroy(covered);
  }
  GdkWindow* window = nullptr;
  GdkRectangle box{0, 0, 0, 0};
  int scale = 1;
  cairo_region_t* covered = nullptr;  // owned
  std::function<void(cairo_t*)> paint_over;
};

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

// How a picture reached the window: straight into it as it is, put together
// with the page over part of its box first, or painted in a repaint of its box.
enum class PictureWay { Direct, Blended, Repainted };

// What a presenter asks of the window that holds its surface (on the main thread).
class PresenterWindow {
 public:
  virtual ~PresenterWindow() = default;
  // The picture `area` shows, for its current allocation.
  virtual PictureFrame picture_frame(GtkWidget* area) const = 0;
  // Where `area`'s new picture may go straight into the window; false when
  // its box must be repainted instead (not shown, another surface stacked
  // over it, the page over it changed).
  virtual bool place_picture(GtkWidget* area, PicturePlace& place) const = 0;
  // Queues a repaint of `area`'s box for a new frame alone.
  virtual void repaint_for_frame(GtkWidget* area) = 0;
  // A picture reached the window: where place_picture said (at once), or
  // in the paint of a repaint queued for it.
  virtual void picture_put(PictureWay way) = 0;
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
  // How many frames were put on screen, and taken unseen without drawing.
  virtual std::uint64_t frames_drawn() const = 0;
  virtual std::uint64_t frames_skipped() const = 0;
  // Whether its pictures reach the X server through shared memory.
  virtual bool shares_memory() const = 0;
};

}  // namespace vantorel::platform::gtk
