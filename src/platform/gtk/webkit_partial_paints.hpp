#pragma once

// How WebKitGTK 2.50 paints a part of its page over video under it, and what
// the window does about it. Both matter only while a video surface of the
// lower layer shows; with none, the page draws as WebKit does.
//
// 1. A partial paint is filled in mirror image. Under X11 WebKit paints its
//    page (a shared-memory or mapped buffer) by flipping it top to bottom
//    within the height of the buffer it last committed and filling the
//    paint's clip rectangle in the flipped space: only where the clip meets
//    its own mirror image is the page drawn. A paint spanning the page's
//    whole height in its columns is its own mirror image.
// 2. Without GL in GTK, WebKit draws without accelerated compositing: it
//    copies its pixels over what lies under them (cairo's SOURCE), and a part
//    of a transparent page that turns transparent again keeps what was drawn
//    there before (its update is laid over the old pixels). The page's player
//    box, opaque until its video shows, would hide the video for good, and
//    controls that hide would stay. So over video the page is drawn on an
//    opaque base instead, which WebKit always paints whole. One drawing on a
//    base cannot tell a half-transparent shade from a colour, so the page is
//    drawn on black and on white: where they differ the page lets that much
//    of what is under it through (alpha = 1 - (white - black)), and the page
//    on black is its colour times its alpha. Inside the video boxes the kept
//    page (below) is composed from the two, so the page's shades, glows and
//    fading controls lie over the video as they do with compositing; outside
//    them the page on black is kept as it is (the page is opaque there).
//    WebKit draws on one base at a time and repaints the whole page when it
//    changes: a change over a box is read on black, the base goes white for
//    one drawing and back to black, each a repaint of the whole page by the
//    web process. The two drawings are taken as the same page where the page
//    on black did not change from before the drawing on white to after it;
//    where it did, the round is made once more.
//
// Where the window is painted through X (the software video path, or no GL),
// the page as WebKit last drew it is kept in a pixmap of the X server and
// painted from there: WebKit draws only where the page changed (whole
// columns under each changed rectangle, for 1) into memory, the 32-pixel
// squares that differ from the last reading are composed (for 2) and sent to
// the pixmap, and those found wholly clear are noted. A new video frame
// takes the page from the pixmap without WebKit and without sending its
// pixels again, and only where it is not wholly clear: a frame costs a blend of the page's visible parts over the
// box (the controls while they show) inside the X server, none while
// nothing of the page lies over the video (the surface then puts its
// picture straight into the window, see software_surface.hpp); a change of
// the page costs WebKit's own drawing of the changed columns, a look at
// their pixels, and their upload.
// Where the window is painted through GL the page is not kept: repaints that
// touch a video box are widened to the page's whole height in their columns
// (1), and WebKit's page is drawn over the video through a group (2), each
// frame then sending the box's columns of the page.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/gtk/kept_page.hpp"

namespace vantorel::platform::gtk {

class WebKitPartialPaints {
 public:
  // `video_boxes` gives the shown boxes of the lower layer, in the toplevel's coordinates.
  WebKitPartialPaints(GtkWindow* window, GtkWidget* page, bool page_paints_opaque,
                      std::function<std::vector<GdkRectangle>()> video_boxes);
  ~WebKitPartialPaints();
  WebKitPartialPaints(const WebKitPartialPaints&) = delete;
  WebKitPartialPaints& operator=(const WebKitPartialPaints&) = delete;

  // Watches the toplevel's invalidations once it has a window.
  void watch();
  // The window and the page are going: nothing is watched any more.
  void forget();
  void set_page_paints_opaque(bool opaque) { page_paints_opaque_ = opaque; }
  // Queues a repaint of `area` made for a new video frame alone: the page did not change there.
  void queue_video_repaint(GtkWidget* area);
  // The part of `box` (the toplevel's coordinates) where the kept page must
  // be drawn over a video frame: where it is not wholly clear. Null when the
  // page is not kept, or has changed in the box since (it is repainted then).
  cairo_region_t* covered_part(const GdkRectangle& box) const;
  // Draws the kept page over `cr`, whose coordinates are the toplevel's.
  void paint_kept(cairo_t* cr) const;
  // Whether the page is kept in the X server now (tests and benches).
  bool page_kept() const { return kept_ != nullptr; }
  // The kept page as the video surfaces' threads take it: each change of it
  // is published whole, as a moment of its own.
  KeptPage& kept_page() { return kept_page_; }
  // What keeping the page took so far (tests and benches): column bands and
  // pixels WebKit drew into memory, pixels sent to the kept page, and base
  // changes asked of WebKit.
  struct Counts {
    std::uint64_t bands_read = 0;
    std::uint64_t pixels_read = 0;
    std::uint64_t pixels_sent = 0;
    std::uint64_t base_changes = 0;
  };
  Counts counts() const { return {bands_read_, pixels_read_, pixels_sent_, base_changes_}; }

  // 3. A repaint for a video frame under the page paints the window's
  //    layers from the bottom: the backdrop first, under the picture. Where
  //    a software picture covers every pixel of its box, the backdrop is not
  //    drawn in the box (it would cost a fill of the box per frame).
  // `boxes` gives the shown boxes of the lower layer whose picture paints
  // every pixel, in the toplevel's coordinates.
  void set_whole_video_boxes(std::function<std::vector<GdkRectangle>()> boxes) { whole_boxes_ = std::move(boxes); }
  // Whether `area` of `widget` (in its coordinates) lies wholly in one of
  // those boxes: nothing under it needs drawing.
  bool covered_by_video(GtkWidget* widget, const GdkRectangle& area) const;

 private:
  static void on_invalidate(GdkWindow* window, cairo_region_t* region);
  static gboolean on_page_draw(GtkWidget* page, cairo_t* cr, gpointer self);
  void invalidated(cairo_region_t* region);
  bool draw_kept(cairo_t* cr);
  // Without compositing the page is drawn on an opaque base (see above).
  void set_keyed();
  void set_base(bool white);
  static gboolean on_base_due(gpointer self);
  cairo_region_t* boxes_in_page() const;
  cairo_region_t* tile_columns(const cairo_region_t* region) const;
  void refresh();
  bool drawn_on(bool white);
  cairo_surface_t* image_of(const cairo_rectangle_int_t& area, bool draw);
  void read(const cairo_region_t* columns, int which, cairo_region_t* changed);
  void compose(const cairo_region_t* changed);
  void drop_kept();
  // Publishes the kept page as it is now (a copy in a pixmap of its own).
  void publish_moment();
  bool page_origin(int* x, int* y) const;

  GtkWindow* window_;
  GtkWidget* page_;
  bool page_paints_opaque_;
  std::function<std::vector<GdkRectangle>()> video_boxes_;
  gulong page_draw_handler_ = 0;
  GdkWindow* watched_ = nullptr;
  bool video_repaint_ = false;  // the invalidation under way is a video frame's
  bool drawing_page_ = false;
  bool keyed_ = false;  // the page's base colour is opaque
  bool want_white_ = false;   // the base last asked for is white
  bool base_asked_ = false;   // and WebKit has not drawn on it yet
  bool store_white_ = false;  // WebKit's page is on white now
  bool compare_black_ = false;  // the next reading on black follows a base change
  bool read_white_ = false;     // the page was read on white since it was kept
  guint base_source_ = 0;
  cairo_surface_t* kept_ = nullptr;  // the page, kept by the X server
  int kept_width_ = 0;
  int kept_height_ = 0;
  int scale_ = 1;
  // The page as last read: [0] on black (or with its own alpha, not keyed), [1] on white; device pixels.
  cairo_surface_t* read_[2] = {nullptr, nullptr};
  cairo_region_t* stale_;  // where the kept page is out of date, in the page's coordinates
  cairo_region_t* see_through_;  // where the kept page is wholly clear, in the page's coordinates
  cairo_region_t* unpaired_;  // in the boxes, where the page changed since it was read on white
  std::uint64_t bands_read_ = 0;
  std::uint64_t pixels_read_ = 0;
  std::uint64_t pixels_sent_ = 0;
  std::uint64_t base_changes_ = 0;
  std::function<std::vector<GdkRectangle>()> whole_boxes_;
  KeptPage kept_page_;
  std::uint64_t moments_ = 0;
};

// A pixel of the page (cairo's premultiplied ARGB) from the same pixel drawn
// on an opaque black and an opaque white base.
std::uint32_t premultiplied_from_bases(std::uint32_t on_black, std::uint32_t on_white);

}  // namespace vantorel::platform::gtk
