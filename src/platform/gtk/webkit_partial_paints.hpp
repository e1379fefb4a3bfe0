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
// the page over the video boxes is kept in a pixmap of the X server and
// painted from there. What is read from WebKit into memory (a buffer kept
// for the page's size, never one made per drawing) is only what may have
// changed over a box, in 32-pixel squares: the squares that differ from the
// last reading are composed (for 2), sent to the pixmap, and those found
// wholly clear are noted. A change beside the boxes is never read (with
// compositing the boxes are, at each of WebKit's frames).
// - With compositing WebKit asks for a repaint of the whole page at each of
//   its frames and says nothing of what changed: the boxes alone are read
//   (their rectangles, the paint's mirror image made its own by two rows
//   of one pixel at the mirrored places), and the rest of the page is drawn
//   by WebKit straight into the window, as it is without video. A change
//   beside the boxes (the docked chat) reads nothing more.
// - Without compositing WebKit says what changed and draws any rectangle
//   whole. The page is kept whole (the window's page is painted from the
//   pixmap), but beside the boxes WebKit draws what changed straight into
//   the pixmap, on black (the page is opaque there), in the X server; a
//   change there while the page is on white waits for its way back to
//   black. Over the boxes the changed squares are read, on black. Inside a
//   box a square's colour and alpha come from a pair of readings, on black
//   and on white, of one page moment: read on white as it was on white the
//   time before, then on black unchanged, with nothing said of it by WebKit
//   in between. Until its pair is whole a square keeps its last whole
//   pixels (at first, after the page's size changed: clear), so a box never
//   shows one moment's reading on black with another's on white. A change
//   WebKit draws in its repaint for a new base says nothing of itself, and
//   a dark one looks the same on black: one more round follows the last
//   pairs made whole, and reads the boxes whole on white. A round costs the
//   changed squares on black, the same squares on white (that one round:
//   the boxes), and the boxes once more on black after WebKit's repaint on
//   black, of which only the squares that differ are sent; the rest of
//   those repaints is drawn into the pixmap as it is.
// A new video frame takes the page from the pixmap without WebKit and without
// sending its pixels again, and only where it is not wholly clear: a frame
// costs a blend of the page's visible parts over the box (the controls while
// they show) inside the X server, none while nothing of the page lies over
// the video (the surface then puts its picture straight into the window, see
// software_surface.hpp).
// Each whole state of the kept page is also published as a page moment of
// its own (kept_page.hpp): a pixmap no reader holds gets the squares it
// lacks, by a copy inside the X server, and is handed over once the X server
// has it.
// Where the window is painted through GL the page is not kept: repaints that
// touch a video box are widened to the page's whole height in their columns
// (1), and WebKit's page is drawn over the video through a group (2), each
// frame then sending the box's columns of the page.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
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
  // How the page's base colour is set (WebKit's background colour); a
  // test's own page takes it here.
  void set_base_painter(std::function<void(bool white)> painter) { base_painter_ = std::move(painter); }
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
  // The page moments handed to the video surfaces' threads.
  KeptPage& kept_page() { return kept_page_; }
  // What keeping the page took so far (tests and benches): drawings of
  // WebKit into memory and their pixels (of which those read only to tell
  // the base WebKit drew on), pixels sent to the kept page, base changes
  // asked of WebKit, page moments published, and pixels WebKit drew
  // straight into the kept page (keyed, beside the boxes: never read).
  struct Counts {
    std::uint64_t bands_read = 0;
    std::uint64_t pixels_read = 0;
    std::uint64_t pixels_probed = 0;
    std::uint64_t pixels_sent = 0;
    std::uint64_t base_changes = 0;
    std::uint64_t moments = 0;
    std::uint64_t pixels_drawn = 0;
  };
  Counts counts() const {
    return {bands_read_, pixels_read_, pixels_probed_, pixels_sent_, base_changes_, moments_, pixels_drawn_};
  }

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
  struct MomentPixmaps;
  static void on_invalidate(GdkWindow* window, cairo_region_t* region);
  static gboolean on_page_draw(GtkWidget* page, cairo_t* cr, gpointer self);
  void invalidated(cairo_region_t* region);
  bool draw_kept(cairo_t* cr);
  bool make_kept(cairo_t* cr, int width, int height);
  // Without compositing the page is drawn on an opaque base (see above).
  void set_keyed();
  void set_base(bool white);
  static gboolean on_base_due(gpointer self);
  static gboolean on_base_late(gpointer self);
  void want_base_round();
  // The boxes in the page's coordinates, exactly or widened by a unit each
  // way (where the page is kept with compositing).
  cairo_region_t* boxes_in_page(int widen) const;
  // `region` widened to whole squares, inside `within`.
  static cairo_region_t* squares_of(const cairo_region_t* region, const cairo_region_t* within);
  void refresh();
  void refresh_keyed();
  // WebKit draws `region` of the page (its own mirror image made whole) into the scratch buffer.
  void draw_page(const cairo_region_t* region);
  // WebKit draws `region` of the page straight into the kept page (keyed: it draws any rectangle whole).
  void draw_onto_kept(const cairo_region_t* region);
  // The squares of `region` in the scratch buffer that differ from reading
  // `which` (0 on black, or the page's own alpha; 1 on white) go into it
  // and into `changed`.
  void take(const cairo_region_t* region, int which, cairo_region_t* changed);
  // Whether the page's clear squares in `probe` (read into the scratch
  // buffer) show the white base (else the black one); true when there are none.
  bool shows_base(const cairo_region_t* probe, bool white) const;
  // The same for a reading of `drawn`, by `probe` (clear squares read with
  // it) or, where none are known, by the squares over the boxes in `drawn`.
  bool base_shown(const cairo_region_t* probe, const cairo_region_t* drawn, bool white) const;
  // Up to `count` of the kept page's clear squares in the boxes, outside `besides`.
  cairo_region_t* clear_squares(const cairo_region_t* besides, int count) const;
  // The kept page in `region` (whole squares): inside `paired`, from the
  // readings on black and white; elsewhere the reading on black (or the
  // page's own) as it is. Sent to the kept page.
  void compose(const cairo_region_t* region, const cairo_region_t* paired);
  void publish();
  void drop_kept();
  bool page_origin(int* x, int* y) const;

  GtkWindow* window_;
  GtkWidget* page_;
  bool page_paints_opaque_;
  std::function<std::vector<GdkRectangle>()> video_boxes_;
  std::function<void(bool)> base_painter_;
  gulong page_draw_handler_ = 0;
  GdkWindow* watched_ = nullptr;
  bool video_repaint_ = false;  // the invalidation under way is a video frame's
  bool drawing_page_ = false;
  bool keyed_ = false;  // the page's base colour is opaque
  bool want_white_ = false;   // the base last asked for is white
  bool base_asked_ = false;   // and WebKit has not drawn on it yet
  bool store_white_ = false;  // WebKit's page is on white now
  bool white_due_ = false;      // and has not been read on it yet
  bool compare_black_ = false;  // the next reading on black follows a base change
  bool confirm_due_ = false;    // pairs were made whole: one more round is due
  bool white_whole_ = false;    // the round under way reads the boxes whole on white
  int base_doubts_ = 0;         // readings in a row that did not show the base asked for
  guint base_source_ = 0;
  guint late_source_ = 0;
  cairo_surface_t* kept_ = nullptr;  // the page, kept by the X server
  int kept_width_ = 0;
  int kept_height_ = 0;
  int scale_ = 1;
  // The page as last read: [0] on black (or with its own alpha, not keyed),
  // [1] on white; and where WebKit draws what is read. Device pixels.
  cairo_surface_t* read_[2] = {nullptr, nullptr};
  cairo_surface_t* scratch_ = nullptr;
  cairo_region_t* stale_;        // where the page changed since it was read, in the page's coordinates
  cairo_region_t* see_through_;  // where the kept page is wholly clear, in the page's coordinates
  cairo_region_t* unread_;       // never read since the page was kept: any reading there is new
  cairo_region_t* kept_area_;    // where the page is kept (with compositing: the widened boxes)
  cairo_region_t* read_area_;    // where it is read: the widened boxes
  cairo_region_t* outside_due_;  // keyed, changed beside the boxes and not drawn into the kept page yet
  cairo_region_t* pending_;      // squares in the boxes changed (on black, on white, or said) since their last whole pair
  cairo_region_t* white_taken_;  // of those, read on white since their last change
  cairo_region_t* white_moved_;  // of those, read on white unlike their reading on white before
  cairo_region_t* said_;         // what WebKit said changed, beside its base repaints, unread on white since
  cairo_region_t* fresh_;        // in the boxes, kept for a layout that has gone: not handed to them until read whole
  std::uint64_t bands_read_ = 0;
  std::uint64_t pixels_read_ = 0;
  std::uint64_t pixels_probed_ = 0;
  std::uint64_t pixels_sent_ = 0;
  std::uint64_t base_changes_ = 0;
  std::uint64_t moments_ = 0;
  std::uint64_t pixels_drawn_ = 0;
  std::function<std::vector<GdkRectangle>()> whole_boxes_;
  KeptPage kept_page_;
  std::shared_ptr<MomentPixmaps> pixmaps_;
  bool publish_due_ = false;
};

// A pixel of the page (cairo's premultiplied ARGB) from the same pixel drawn
// on an opaque black and an opaque white base.
std::uint32_t premultiplied_from_bases(std::uint32_t on_black, std::uint32_t on_white);

}  // namespace vantorel::platform::gtk
