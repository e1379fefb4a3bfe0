#pragma once

// The X window a video box's pictures are put in, one per surface: a child
// of the toplevel's X window at the box's place, taking no input (the
// pointer finds the page beside and over it), black until a renderer draws
// into it. The window's thread makes, places, raises and drops it; the
// surface's render thread draws into it on its own X connection.

#include <gtk/gtk.h>

#include "platform/gtk/video_presenter.hpp"

namespace vantorel::platform::gtk {

class BoxWindow {
 public:
  // `area`: the widget that holds the box's place in the window.
  // The owner drops the window while `area` lives.
  explicit BoxWindow(GtkWidget* area) : area_(area) {}
  ~BoxWindow() = default;
  BoxWindow(const BoxWindow&) = delete;
  BoxWindow& operator=(const BoxWindow&) = delete;

  // The visual the window is made with: the renderer's (0: the screen's
  // 24-bit true-colour one). A window made with another visual goes, and
  // the next update makes it again.
  void use_visual(unsigned long visual_id);

  // Puts the window where the box is. `placed`: the box shows and `place`
  // is where; `drawing`: a renderer draws into it. While one draws, a place
  // or size change leaves the screen as it was until the next picture is
  // put there (no black where the box has grown, no old picture moved to
  // the window's corner); without one the window is black. Under the page
  // the window is mapped only while a renderer draws (without one the box
  // is the window's own black, the page over it); over the page it stays,
  // black without a renderer, over whatever box it covers. Returns the
  // window (0 when it is not placed or has none).
  unsigned long update(bool placed, const BoxPlace& place, bool drawing);

  // Turns a mapped window black at once (its renderer has gone).
  void clear();
  void raise();
  // Destroys the window (the toplevel may have taken it with it already).
  void drop();

 private:
  void ensure();

  GtkWidget* area_;
  unsigned long visual_id_ = 0;
  unsigned long window_visual_id_ = 0;
  unsigned long window_ = 0;
  unsigned long colormap_ = 0;
  BoxPlace placed_;
  bool mapped_ = false;
  bool keeps_screen_ = false;
};

}  // namespace vantorel::platform::gtk
