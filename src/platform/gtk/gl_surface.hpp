#pragma once

// A video surface on the GL path: its presenter. A thread of the surface's
// own, over an X connection of its own, has libmpv's GL renderer draw each
// frame on the GPU into a picture (a texture) of a GLX context of its own,
// and puts it on screen itself, as a player's own video output does: into an
// X window of the box's own inside the toplevel (made with the context's
// visual), swapped at the display's beat (the X Present extension says when
// each refresh came; without it, at most once a refresh of 60 Hz as frames
// come), never waiting for the window's thread. A picture drawn while the
// last one waits for its refresh replaces it: the newest goes on screen,
// never one older than what is shown. Nothing is read back.
//
// The box's window is made, placed and stacked by the window's thread; X
// clips the window's own paints around it, so no paint of the window puts a
// picture back (the window has no GL area and is painted through X). Where
// the page lies over the box (the lower layer) the thread reads the parts of
// the page's newest published moment (kept_page.hpp) that show over its box
// from the X server once per moment, as a texture, and blends it over the
// picture before the swap; a new moment that changes the page over the box,
// or an exposure, shows its last picture again.
//
// A surface whose context cannot be had (no GLX, no visual, no context, a
// renderer that cannot start on it) fails its attach at once, and one whose
// context cannot draw into its box's window says so (from the window's loop,
// PresenterWindow::cannot_draw): the surfaces then give it a software
// presenter.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "platform/gtk/box_window.hpp"
#include "platform/gtk/video_presenter.hpp"
#include "platform/video_surfaces.hpp"

namespace vantorel::platform::gtk {

class GlSurface final : public VideoPresenter {
 public:
  explicit GlSurface(PresenterWindow& window);
  ~GlSurface() override;
  GlSurface(const GlSurface&) = delete;
  GlSurface& operator=(const GlSurface&) = delete;

  VideoPath path() const override { return VideoPath::Gl; }
  // The widget that holds the box's place (its picture is in an X window over it).
  GtkWidget* area() const override { return area_; }

  // Makes the surface's GL context and starts drawing `renderer`'s frames on
  // a thread named `name`; waits for the thread to have the renderer started
  // in its context. Fails when no context can be had or the renderer cannot
  // start in it: then the renderer is not attached. The size is not used:
  // the picture takes the box's size.
  core::Result<void> attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string& name, int width,
                            int height) override;
  // Stops drawing, without waiting: a thread of its own gives the render
  // thread a bounded time to end its frame; the render thread itself lets go
  // of the renderer, its context and its X connection once its frame ends,
  // however late (a thread not ended in time is logged and left to it).
  void detach() override;
  void box_changed() override { update_box(); }
  void map_changed() override { update_box(); }
  void window_presented() override {}
  std::uint64_t frames_drawn() const override;
  std::uint64_t frames_skipped() const override;
  bool shares_memory() const override { return false; }
  void raise() override;

  // How long the render thread is waited for once stopped.
  static constexpr int kStopWaitMs = 2000;

 private:
  struct Drawer;
  static void on_unrealize(GtkWidget* area, gpointer self);
  void update_box();

  GtkWidget* area_;
  BoxWindow box_{area_};
  PresenterWindow& window_;
  std::shared_ptr<Drawer> drawer_;
  int listener_ = 0;
  std::uint64_t frames_before_ = 0;
  std::uint64_t skipped_before_ = 0;
  // Counts attaches: a render thread's word that it cannot draw counts only
  // for the renderer still attached.
  std::uint64_t attach_serial_ = 0;
  // Lets the render thread's word, handed to the window's loop, find out
  // that the surface has gone.
  std::shared_ptr<GlSurface*> self_link_;
};

// Tests have the surfaces' contexts refuse their boxes' windows, to show the
// fall-back to software after a good attach.
void refuse_gl_windows_for_tests(bool refuse);

// Tests have each swap answered that much later, as a busy X server answers
// it: the pictures must keep the display's pace all the same.
void slow_gl_swaps_for_tests(std::chrono::microseconds delay);

// Whether every GL surface's render thread has ended, waiting at most
// `limit` for them: the process tears no GL down under one still drawing.
bool gl_surface_threads_ended(std::chrono::milliseconds limit);

}  // namespace vantorel::platform::gtk
