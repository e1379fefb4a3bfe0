// The X window of one video box: made, placed, raised and dropped on the
// window's thread (see box_window.hpp).

#include "platform/gtk/box_window.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

// Last: X11's headers define names such as Above, Below and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace vantorel::platform::gtk {

// `window_visual_id_` is the visual really found, so a window made for 0 that got visual 33 stays
// when 33 is asked for and goes when 0 is.
void BoxWindow::use_visual(unsigned long visual_id) {
  visual_id_ = visual_id;
  if (window_ != 0 && window_visual_id_ != visual_id_) drop();
}

// Makes the window 1x1 and unmapped; update gives it its place and maps it. Where it cannot be
// made, `window_` stays 0 and the next placed update tries again.
void BoxWindow::ensure() {
  if (window_ != 0 || !gtk_widget_get_realized(area_)) return;
  GtkWidget* toplevel = gtk_widget_get_toplevel(area_);
  GdkWindow* parent = gtk_widget_is_toplevel(toplevel) ? gtk_widget_get_window(toplevel) : nullptr;
  if (parent == nullptr || !GDK_IS_X11_WINDOW(parent)) return;
  GdkDisplay* display = gtk_widget_get_display(area_);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  XVisualInfo wanted{};
  wanted.visualid = visual_id_;
  wanted.screen = DefaultScreen(x);
  wanted.depth = 24;
  wanted.c_class = TrueColor;
  int count = 0;
  XVisualInfo* found = visual_id_ != 0
                           ? XGetVisualInfo(x, VisualIDMask, &wanted, &count)
                           : XGetVisualInfo(x, VisualScreenMask | VisualDepthMask | VisualClassMask, &wanted, &count);
  if (found == nullptr || count < 1) {
    if (found != nullptr) XFree(found);
    return;
  }
  Visual* visual = found->visual;
  const int depth = found->depth;
  window_visual_id_ = found->visualid;
  XFree(found);
  // An X error outside a trap would end the program; the pop below waits for the server, so a
  // failure of these requests is seen there.
  gdk_x11_display_error_trap_push(display);
  const Window parent_x = GDK_WINDOW_XID(parent);
  // A visual other than the parent's needs its own colormap and a border pixel, or XCreateWindow
  // fails with BadMatch.
  colormap_ = XCreateColormap(x, parent_x, visual, AllocNone);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0;  // black without a renderer (see update)
  attributes.border_pixel = 0;
  attributes.colormap = colormap_;
  attributes.bit_gravity = NorthWestGravity;
  window_ = XCreateWindow(x, parent_x, 0, 0, 1, 1, 0, depth, InputOutput, visual,
                          CWBackPixel | CWBorderPixel | CWColormap | CWBitGravity, &attributes);
  XShapeCombineRectangles(x, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XFlush(x);
  if (gdk_x11_display_error_trap_pop(display) != 0) window_ = 0;
  placed_ = {};
  left_to_renderer_ = false;
  mapped_ = false;
  keeps_screen_ = false;
}

void BoxWindow::drop() {
  if (window_ == 0 && colormap_ == 0) return;
  GdkDisplay* display = gtk_widget_get_display(area_);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  if (window_ != 0) XDestroyWindow(x, window_);
  if (colormap_ != 0) XFreeColormap(x, colormap_);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
  window_ = 0;
  colormap_ = 0;
  mapped_ = false;
}

void BoxWindow::raise() {
  if (window_ == 0) return;
  GdkDisplay* display = gtk_widget_get_display(area_);
  gdk_x11_display_error_trap_push(display);
  XRaiseWindow(GDK_DISPLAY_XDISPLAY(display), window_);
  gdk_x11_display_error_trap_pop_ignored(display);
}

void BoxWindow::clear() {
  // XClearWindow paints the window's background and does nothing where that is None, so update
  // with `drawing` false has to come first, as in GlSurface::detach.
  if (window_ == 0 || !mapped_) return;
  GdkDisplay* display = gtk_widget_get_display(area_);
  gdk_x11_display_error_trap_push(display);
  XClearWindow(GDK_DISPLAY_XDISPLAY(display), window_);
  XFlush(GDK_DISPLAY_XDISPLAY(display));
  gdk_x11_display_error_trap_pop_ignored(display);
}

// The order counts: the background is changed before a resize, whose new areas the server paints
// with it, and a window about to be mapped is moved first, so that it does not show at its old
// place.
unsigned long BoxWindow::update(bool placed, const BoxPlace& place, bool drawing) {
  if (placed) ensure();
  if (window_ == 0) return 0;
  GdkDisplay* display = gtk_widget_get_display(area_);
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  gdk_x11_display_error_trap_push(display);
  if (drawing != keeps_screen_) {
    XSetWindowAttributes attributes{};
    attributes.background_pixmap = None;
    attributes.background_pixel = 0;
    attributes.bit_gravity = drawing ? ForgetGravity : NorthWestGravity;
    XChangeWindowAttributes(x, window_, (drawing ? CWBackPixmap : CWBackPixel) | CWBitGravity, &attributes);
    keeps_screen_ = drawing;
  }
  if (placed) {
    const bool moved = !same_geometry(place, placed_);
    // A window about to be mapped has no picture to keep.
    if (moved_with_picture_ && drawing && mapped_) {
      // `placed_` moves on while the window stays, so the flag is kept until a move is made here:
      // after A to B, a second update with B finds nothing moved, yet the window may still stand
      // at A and has to be moved once drawing stops.
      left_to_renderer_ = left_to_renderer_ || moved;
    } else if (moved || left_to_renderer_) {
      XMoveResizeWindow(x, window_, place.x * place.scale, place.y * place.scale,
                        static_cast<unsigned>(place.width * place.scale),
                        static_cast<unsigned>(place.height * place.scale));
      left_to_renderer_ = false;
    }
    placed_ = place;
  }
  const bool shown = placed && (drawing || !place.under_page);
  if (shown != mapped_) {
    if (shown) {
      XMapWindow(x, window_);
    } else {
      XUnmapWindow(x, window_);
    }
    mapped_ = shown;
  }
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
  return placed ? window_ : 0;
}

namespace {

// Edges that only touch do not meet: for 0 to 100 and 100 to 150, left and right are both 100.
// `out` is written only on true.
bool meet(const KeptRect& a, const KeptRect& b, KeptRect* out) {
  const int left = std::max(a.x, b.x);
  const int top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return false;
  *out = {left, top, right - left, bottom - top};
  return true;
}

}  // namespace

std::vector<PagePart> page_parts(const KeptPageMoment* moment, const BoxPlace& box) {
  std::vector<PagePart> out;
  if (moment == nullptr || !box.under_page) return out;
  const KeptRect whole{box.x, box.y, box.width, box.height};
  // A moment that lists boxes counts only for a box exactly equal to one of them; with an empty
  // list the check is left out.
  if (!moment->boxes.empty() && std::none_of(moment->boxes.begin(), moment->boxes.end(), [&](const KeptRect& kept) {
        return kept.x == whole.x && kept.y == whole.y && kept.width == whole.width && kept.height == whole.height;
      })) {
    return out;
  }
  const int s = box.scale;
  const int ms = std::max(moment->scale, 1);
  // With the box at 100,50 and scale 2, a shown 40x20 at 120,60 gives 80x40 at 40,20 in the box;
  // with the moment at 0,0 and scale 2 it lies at 240,120 in the pixmap.
  for (const KeptRect& shown : moment->shown) {
    KeptRect part;
    if (!meet(whole, shown, &part)) continue;
    out.push_back({{(part.x - box.x) * s, (part.y - box.y) * s, part.width * s, part.height * s},
                   (part.x - moment->x) * ms,
                   (part.y - moment->y) * ms});
  }
  return out;
}

void BoxHandOver::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
}

void BoxHandOver::wait(Display* x, int timeout_ms) const {
  // Xlib may have read events into its own queue already; poll on the socket would not see those
  // and could sleep on.
  if (XPending(x) != 0) return;
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {ConnectionNumber(x), POLLIN, 0}};
  (void)::poll(fds, 2, timeout_ms);
  if ((fds[0].revents & POLLIN) != 0) {
    // The read sets the counter back to 0; left as it is, it would end every later poll at once.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake_fd, &count, sizeof count);
  }
}

BoxHandOver::Taken BoxHandOver::take() {
  Taken out;
  std::lock_guard lock(mutex);
  out.stop = stop;
  if (stop) return out;
  out.fresh = std::exchange(due, false);
  out.place_new = std::exchange(place_changed, false);
  out.place = place;
  out.frame = frame;
  out.seen = seen;
  out.page_new = std::exchange(page_changed, false);
  if (out.page_new) out.moment = moment;
  return out;
}

int follow_page(KeptPage& page, const std::shared_ptr<BoxHandOver>& drawer) {
  const auto hand = [&page](BoxHandOver& to) {
    std::lock_guard lock(to.mutex);
    to.moment = page.current();
    to.page_changed = true;
  };
  hand(*drawer);
  std::weak_ptr<BoxHandOver> weak = drawer;
  // Holds the drawer weakly, so that the page does not keep alive one that was let go. The first
  // moment above is handed without a wake and waits for the next take.
  return page.listen([weak, hand] {
    auto live = weak.lock();
    if (!live) return;
    hand(*live);
    live->wake();
  });
}

void place_box(GtkWidget* area, const PresenterWindow& window, BoxWindow& box, BoxHandOver* drawer) {
  const bool seen = gtk_widget_get_mapped(area) && gtk_widget_get_allocated_width(area) > 1 &&
                    gtk_widget_get_allocated_height(area) > 1;
  BoxPlace place;
  const bool placed = seen && window.box_place(area, place);
  // Before the hand-over, which carries the window's id; 0 tells the render thread to leave the
  // window.
  place.window = box.update(placed, place, drawer != nullptr);
  if (drawer == nullptr) return;
  const PictureFrame frame = window.picture_frame(area);
  {
    // One lock for all four, so that a take never pairs a new place with an old frame.
    std::lock_guard lock(drawer->mutex);
    drawer->seen = placed;
    drawer->frame = frame;
    drawer->place = place;
    drawer->place_changed = true;
  }
  drawer->wake();
}

void let_go(std::shared_ptr<BoxHandOver> drawer, KeptPage& page, int listener, std::uint64_t& shown,
            std::uint64_t& skipped) {
  page.unlisten(listener);
  {
    std::lock_guard lock(drawer->mutex);
    drawer->stop = true;
    shown += drawer->shown;
    skipped += drawer->skipped;
  }
  drawer->wake();
  // The lambda's copy of `drawer` keeps it alive until finish returns, whatever the caller does;
  // waiting here would hold up the window.
  std::thread([drawer] { drawer->finish(); }).detach();
}

std::uint64_t count_of(const BoxHandOver* drawer, std::uint64_t before, std::uint64_t BoxHandOver::*field) {
  if (drawer == nullptr) return before;
  std::lock_guard lock(drawer->mutex);
  return before + drawer->*field;
}

gboolean paint_box_area(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  // TRUE ends the draw signal, so no later handler paints over the black.
  return TRUE;
}

}  // namespace vantorel::platform::gtk
