#pragma once

// A video surface on the software path: its presenter. A thread of the
// surface's own has libmpv's software renderer draw each frame into a
// picture in memory shared with the X server (MIT-SHM; plain memory sent
// over the connection where the server cannot share it), puts it into a
// pixmap over an X connection of its own, and puts it on screen itself, as a
// player's own video output does: into an X window of the box's own inside
// the toplevel, at the display's pace: as the renderer hands frames over,
// as many as the display has refreshes (their length from the X Present
// extension's refresh times; without it, 60 Hz), never two within half a
// refresh, never waiting for the window's thread. A picture drawn while the
// last one waits for its turn replaces it: the newest goes on screen, never
// one older than what is shown.
//
// The box's window is made, placed and stacked by the window's thread; X
// clips the window's own paints around it, so no paint of the window puts a
// picture back. Where the page lies over the box (the lower layer) the
// thread has the X server blend the page's newest published moment
// (kept_page.hpp) over the picture first, and shows its last picture again
// when a new moment changes the page over its box or the box is exposed.

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/gtk/box_window.hpp"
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

// Whether the surfaces use the X server's refresh times where it has them:
// tests leave them unused to show the pace kept without them.
void set_present_for_tests(bool allowed);
// Whether the surfaces (of either path) may use the X server's refresh times.
bool present_allowed();

class SoftwareSurface final : public VideoPresenter {
 public:
  explicit SoftwareSurface(PresenterWindow& window);
  ~SoftwareSurface() override;
  SoftwareSurface(const SoftwareSurface&) = delete;
  SoftwareSurface& operator=(const SoftwareSurface&) = delete;

  VideoPath path() const override { return VideoPath::Software; }
  // The widget that holds the box's place (its picture is in an X window over it).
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
  std::uint64_t frames_drawn() const override;
  std::uint64_t frames_skipped() const override;
  // Whether the pictures reach the X server through shared memory (false
  // when not attached).
  bool shares_memory() const override;

  // How long the render thread is waited for once stopped.
  static constexpr int kStopWaitMs = 2000;

  void raise() override;

 private:
  struct Drawer;
  static void on_unrealize(GtkWidget* area, gpointer self);
  // The box's size, place or visibility changed: its window follows, and
  // the thread is told.
  void update_box();

  GtkWidget* area_;
  // The box's X window (on the window's connection).
  BoxWindow box_{area_};
  PresenterWindow& window_;
  std::shared_ptr<Drawer> drawer_;
  int listener_ = 0;  // the kept page's listener while attached
  std::uint64_t frames_before_ = 0;   // frames put on screen by renderers attached earlier
  std::uint64_t skipped_before_ = 0;  // frames taken unseen by renderers attached earlier
};

}  // namespace vantorel::platform::gtk
