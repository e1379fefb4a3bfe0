#pragma once

// A video surface on the software path. A render thread of the surface's own
// has libmpv's software renderer draw each frame into a picture in memory
// shared with the X server (MIT-SHM; plain memory sent over the connection
// where the server cannot share it), and puts it into one of three pixmaps
// of the box's device size over an X connection of its own, then waits there
// until the server has taken it. The finished pixmap is handed to the
// window's thread, which takes the newest one handed over at the next frame
// of the window's frame clock (at most one picture a refresh, in step with
// the display; one replaced by a newer before that frame is dropped unseen)
// and only has the X server copy it into the box: where nothing lies over the
// box, or only the page as it was last painted, straight into the window
// (the page's visible parts put over it in a pixmap first), else by the
// frame's paint of the window. So the window's thread never sends a picture
// nor waits for the X server or for the render thread in a frame, and a slow
// link lowers the rate of the render thread alone (it draws the newest frame
// whether or not the last one was taken).
//
// Pixmaps are made by the render thread's connection and live as long as it
// does; one the thread no longer needs (its size changed) is freed by the
// window's thread on the window's connection, after its own last use of it.

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/gtk/video_presenter.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

// Lets threads other than the window's use Xlib, each over its own
// connection; called before any other X call of the process.
void init_x11_threads();

// How the surfaces ask for System V shared memory (shmget's signature):
// tests refuse it to show the path without it; null puts shmget back.
using SharedMemoryGet = int (*)(int key, std::size_t size, int flags);
void set_shmget_for_tests(SharedMemoryGet get);

class SoftwareSurface final : public VideoPresenter {
 public:
  explicit SoftwareSurface(PresenterWindow& window);
  ~SoftwareSurface() override;
  SoftwareSurface(const SoftwareSurface&) = delete;
  SoftwareSurface& operator=(const SoftwareSurface&) = delete;

  VideoPath path() const override { return VideoPath::Software; }
  // The widget that shows the surface (it has no window of its own).
  GtkWidget* area() const override { return area_; }

  // Starts drawing `renderer`'s frames on a thread named `name`, its first
  // picture `width` x `height` device pixels; fails when no picture can be
  // had or the X server cannot be reached, and then the renderer is not
  // attached.
  core::Result<void> attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string& name, int width,
                            int height) override;
  // Stops drawing, without waiting: a thread of its own gives the render
  // thread a bounded time to end its frame and then lets go of the renderer
  // and the X connection; a render thread that does not end in time is left
  // to end on its own, taking their release with it (logged).
  void detach() override;
  void box_changed() override { update_box(); }
  void map_changed() override { update_box(); }
  void window_presented() override {}
  std::uint64_t frames_drawn() const override { return frames_; }
  std::uint64_t frames_skipped() const override;
  // Whether the pictures reach the X server through shared memory (false
  // when not attached).
  bool shares_memory() const override;

  // How long the render thread is waited for once stopped.
  static constexpr int kStopWaitMs = 2000;

 private:
  struct Drawer;
  static gboolean on_draw(GtkWidget* area, cairo_t* cr, gpointer self);
  static gboolean on_frame(GtkWidget* area, GdkFrameClock* clock, gpointer self);
  // The box's size or visibility changed.
  void update_box();
  // A picture was handed over: the window's next frame shows it.
  void picture_handed_over();
  // At a frame of the window's clock, the newest picture handed over since
  // the last one, if any, is shown: where nothing covers the box it goes
  // straight from its pixmap into the window (one copy inside the X server,
  // as a player drawing its own window does); where the page shows something
  // over the video (the player's controls, a shadow) that part is put
  // together with the page first; where the page has changed, or another
  // surface lies over the box, the box is repainted in this frame with the
  // page over the picture.
  void show_newest();
  // Puts the picture shown straight into the place's window at its box,
  // without a paint of the window: all inside the X server. In the covered
  // part of the box the picture is first put together with what the place
  // paints over it (the page, in the window's coordinates) in a pixmap of
  // the box's size, which then goes to the window whole; the rest of the box
  // gets the picture as it is. False when the picture is not of the box's
  // device size; the box is repainted then.
  bool present(const PicturePlace& place);
  void paint(cairo_t* cr, int width, int height);
  // The newest picture handed over becomes the one shown; false when none came.
  bool take_picture();
  void show_front();
  void drop_front();
  void drop_mixed();

  GtkWidget* area_;
  PresenterWindow& window_;
  std::shared_ptr<Drawer> drawer_;
  // Lets a repaint posted by the render thread find out the surface has gone.
  std::shared_ptr<SoftwareSurface*> self_link_;
  // The window's frame clock is asked for a frame (a picture waits).
  guint frame_wanted_ = 0;
  // The picture shown has not reached the window yet (its box's repaint is
  // due): it is counted once, when it first does.
  bool front_unseen_ = false;
  std::uint64_t frames_ = 0;
  std::uint64_t skipped_before_ = 0;  // frames taken unseen by renderers attached earlier
  // The pixmap shown now, the window connection's view of it, and of the
  // part of it the area shows (`front_width_` x `front_height_`).
  unsigned long front_ = 0;
  int front_pixmap_width_ = 0;
  int front_pixmap_height_ = 0;
  cairo_surface_t* front_picture_ = nullptr;
  cairo_surface_t* front_surface_ = nullptr;
  int front_width_ = 0;
  int front_height_ = 0;
  PictureFrame frame_;  // the picture the area shows now
  // Where a picture and what lies over it are put together (box-sized).
  cairo_surface_t* mixed_ = nullptr;
};

}  // namespace vantorel::platform::gtk
