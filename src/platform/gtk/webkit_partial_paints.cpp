#include "platform/gtk/webkit_partial_paints.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

// Last: Xlib defines names such as Status and None as macros.
#include <cairo-xlib.h>

namespace vantorel::platform::gtk {

namespace {

// Readings in a row, 100 ms apart, that may show the other base before one
// is taken as drawn on the base asked for all the same (a web process that
// never repaints on a base it already had).
constexpr int kBaseDoubts = 2;
constexpr const char* kPaintsKey = "vantorel-webkit-partial-paints";
// The kept page is read, compared and judged clear in squares of this many units.
constexpr int kSquare = 32;
// How many pixmaps may hold page moments at once (readers hold one or two each).
constexpr std::size_t kMomentPixmapsMax = 8;

std::uint64_t region_area(const cairo_region_t* region) {
  std::uint64_t area = 0;
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    area += static_cast<std::uint64_t>(r.width) * r.height;
  }
  return area;
}

const std::uint32_t* pixel_row(cairo_surface_t* image, int y) {
  return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(image) +
                                                static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(image));
}

std::uint32_t* pixel_row_to(cairo_surface_t* image, int y) {
  return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image) +
                                          static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(image));
}

}  // namespace

// The pixmaps page moments are published in. The moments' release may come
// on any thread: it notes the pixmap as handed back and wakes the window's
// thread, which takes it back (or frees it, once the page is no longer kept).
struct WebKitPartialPaints::MomentPixmaps {
  struct Entry {
    cairo_surface_t* surface = nullptr;
    unsigned long pixmap = 0;
    bool held = false;
    bool retired = false;       // made for a kept page that is gone: freed when handed back
    cairo_region_t* behind = nullptr;  // where it differs from the kept page
  };
  std::mutex mutex;
  std::vector<unsigned long> returned;  // under the mutex
  bool wake_queued = false;             // under the mutex
  std::vector<Entry> entries;           // the window's thread only
  WebKitPartialPaints* keeper = nullptr;  // the window's thread only

  static void free_entry(Entry& entry) {
    if (entry.surface != nullptr) cairo_surface_destroy(entry.surface);
    if (entry.behind != nullptr) cairo_region_destroy(entry.behind);
    entry.surface = nullptr;
    entry.behind = nullptr;
  }
  // On the window's thread: the pixmaps handed back are free again.
  void take_back() {
    std::vector<unsigned long> back;
    {
      std::lock_guard lock(mutex);
      back.swap(returned);
      wake_queued = false;
    }
    for (unsigned long pixmap : back) {
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->pixmap != pixmap) continue;
        it->held = false;
        if (it->retired) {
          free_entry(*it);
          entries.erase(it);
        }
        break;
      }
    }
  }
  static void hand_back(const std::shared_ptr<MomentPixmaps>& self, unsigned long pixmap) {
    bool wake = false;
    {
      std::lock_guard lock(self->mutex);
      self->returned.push_back(pixmap);
      wake = !self->wake_queued;
      self->wake_queued = true;
    }
    if (!wake) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto& pixmaps = *static_cast<std::shared_ptr<MomentPixmaps>*>(data);
          pixmaps->take_back();
          if (pixmaps->keeper != nullptr && pixmaps->keeper->publish_due_) pixmaps->keeper->publish();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<MomentPixmaps>(self),
        +[](gpointer data) { delete static_cast<std::shared_ptr<MomentPixmaps>*>(data); });
  }
  // The page is no longer kept: free what no reader holds, the rest when handed back.
  void retire_all() {
    take_back();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->held) {
        it->retired = true;
        ++it;
      } else {
        free_entry(*it);
        it = entries.erase(it);
      }
    }
  }
};

WebKitPartialPaints::WebKitPartialPaints(GtkWindow* window, GtkWidget* page, bool page_paints_opaque,
                                         std::function<std::vector<GdkRectangle>()> video_boxes)
    : window_(window),
      page_(page),
      page_paints_opaque_(page_paints_opaque),
      video_boxes_(std::move(video_boxes)),
      stale_(cairo_region_create()),
      see_through_(cairo_region_create()),
      unread_(cairo_region_create()),
      kept_area_(cairo_region_create()),
      read_area_(cairo_region_create()),
      outside_due_(cairo_region_create()),
      pending_(cairo_region_create()),
      white_taken_(cairo_region_create()),
      white_moved_(cairo_region_create()),
      said_(cairo_region_create()),
      fresh_(cairo_region_create()),
      pixmaps_(std::make_shared<MomentPixmaps>()) {
  pixmaps_->keeper = this;
  page_draw_handler_ = g_signal_connect(page_, "draw", G_CALLBACK(&WebKitPartialPaints::on_page_draw), this);
}

WebKitPartialPaints::~WebKitPartialPaints() {
  forget();
  pixmaps_->keeper = nullptr;
  for (cairo_region_t* region : {stale_, see_through_, unread_, kept_area_, read_area_, outside_due_, pending_,
                                 white_taken_, white_moved_, said_, fresh_}) {
    cairo_region_destroy(region);
  }
}

void WebKitPartialPaints::forget() {
  if (watched_ != nullptr) {
    gdk_window_set_invalidate_handler(watched_, nullptr);
    g_object_set_data(G_OBJECT(watched_), kPaintsKey, nullptr);
    g_object_unref(watched_);
    watched_ = nullptr;
  }
  // The page may have been disposed already, taking its handlers with it.
  if (page_ != nullptr && page_draw_handler_ != 0 && g_signal_handler_is_connected(page_, page_draw_handler_)) {
    g_signal_handler_disconnect(page_, page_draw_handler_);
  }
  page_draw_handler_ = 0;
  if (base_source_ != 0) g_source_remove(base_source_);
  base_source_ = 0;
  if (late_source_ != 0) g_source_remove(late_source_);
  late_source_ = 0;
  drop_kept();
  page_ = nullptr;
  window_ = nullptr;
}

void WebKitPartialPaints::watch() {
  if (window_ == nullptr) return;
  GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(window_));
  if (toplevel == nullptr || toplevel == watched_) return;
  if (watched_ != nullptr) {
    gdk_window_set_invalidate_handler(watched_, nullptr);
    g_object_set_data(G_OBJECT(watched_), kPaintsKey, nullptr);
    g_object_unref(watched_);
  }
  watched_ = GDK_WINDOW(g_object_ref(toplevel));
  g_object_set_data(G_OBJECT(toplevel), kPaintsKey, this);
  gdk_window_set_invalidate_handler(toplevel, &WebKitPartialPaints::on_invalidate);
}

void WebKitPartialPaints::queue_video_repaint(GtkWidget* area) {
  video_repaint_ = true;
  gtk_widget_queue_draw(area);
  video_repaint_ = false;
}

cairo_region_t* WebKitPartialPaints::covered_part(const GdkRectangle& box) const {
  int page_x = 0;
  int page_y = 0;
  if (kept_ == nullptr || !page_origin(&page_x, &page_y)) return nullptr;
  const cairo_rectangle_int_t in_page{box.x - page_x, box.y - page_y, box.width, box.height};
  if (cairo_region_contains_rectangle(stale_, &in_page) != CAIRO_REGION_OVERLAP_OUT) return nullptr;
  if (cairo_region_contains_rectangle(kept_area_, &in_page) != CAIRO_REGION_OVERLAP_IN) return nullptr;
  cairo_region_t* covered = cairo_region_create_rectangle(&in_page);
  cairo_region_subtract(covered, see_through_);
  cairo_region_translate(covered, page_x, page_y);
  return covered;
}

void WebKitPartialPaints::paint_kept(cairo_t* cr) const {
  int page_x = 0;
  int page_y = 0;
  if (kept_ == nullptr || !page_origin(&page_x, &page_y)) return;
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, kept_, page_x, page_y);
  cairo_paint(cr);
}

bool WebKitPartialPaints::page_origin(int* x, int* y) const {
  return window_ != nullptr && page_ != nullptr &&
         gtk_widget_translate_coordinates(page_, GTK_WIDGET(window_), 0, 0, x, y);
}

void WebKitPartialPaints::on_invalidate(GdkWindow* window, cairo_region_t* region) {
  auto* self = static_cast<WebKitPartialPaints*>(g_object_get_data(G_OBJECT(window), kPaintsKey));
  if (self != nullptr) self->invalidated(region);
}

void WebKitPartialPaints::invalidated(cairo_region_t* region) {
  int page_x = 0;
  int page_y = 0;
  if (!page_origin(&page_x, &page_y)) return;
  const cairo_rectangle_int_t page{page_x, page_y, gtk_widget_get_allocated_width(page_),
                                   gtk_widget_get_allocated_height(page_)};
  if (kept_ != nullptr) {
    // The kept page is out of date wherever anything but a video frame asks
    // for a repaint (WebKit's new frames, exposures, layout).
    if (!video_repaint_) {
      // A new base is drawn as a repaint of the whole page; what WebKit
      // drew before it came was still on the old base.
      const bool base_repaint =
          base_asked_ && cairo_region_contains_rectangle(region, &page) == CAIRO_REGION_OVERLAP_IN;
      cairo_region_t* changed = cairo_region_copy(region);
      cairo_region_intersect_rectangle(changed, &page);
      cairo_region_translate(changed, -page_x, -page_y);
      cairo_region_union(stale_, changed);
      if (keyed_ && !base_repaint) cairo_region_union(said_, changed);
      if (!keyed_ && !cairo_region_is_empty(changed)) {
        // Outside the kept area WebKit draws the repaint itself, filling
        // only where it meets its mirror image: a row of one pixel at each
        // mirrored end makes the repaint's extent its own mirror image.
        cairo_region_t* outside = cairo_region_copy(changed);
        cairo_region_subtract(outside, kept_area_);
        if (!cairo_region_is_empty(outside)) {
          cairo_rectangle_int_t extent;
          cairo_region_get_extents(changed, &extent);
          const int top = std::min(extent.y, page.height - (extent.y + extent.height));
          if (top >= 0 && (top < extent.y || page.height - top > extent.y + extent.height)) {
            const cairo_rectangle_int_t upper{page_x + extent.x, page_y + top, extent.width, 1};
            const cairo_rectangle_int_t lower{page_x + extent.x, page_y + page.height - top - 1, extent.width, 1};
            cairo_region_union_rectangle(region, &upper);
            cairo_region_union_rectangle(region, &lower);
          }
        }
        cairo_region_destroy(outside);
      }
      cairo_region_destroy(changed);
      if (base_repaint) {
        base_asked_ = false;
        store_white_ = want_white_;
        white_due_ = store_white_;
        if (!store_white_) compare_black_ = true;
      }
    }
    return;
  }
  // Not kept: every repaint that touches a video box is widened to the
  // page's whole height in its columns.
  const std::vector<GdkRectangle> boxes = video_boxes_();
  if (boxes.empty()) return;
  cairo_region_t* box_region = cairo_region_create();
  for (const GdkRectangle& box : boxes) cairo_region_union_rectangle(box_region, &box);
  cairo_region_t* columns = cairo_region_create();
  const int count = cairo_region_num_rectangles(region);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(region, i, &part);
    if (cairo_region_contains_rectangle(box_region, &part) == CAIRO_REGION_OVERLAP_OUT) continue;
    const cairo_rectangle_int_t column{part.x, page.y, part.width, page.height};
    cairo_region_union_rectangle(columns, &column);
  }
  cairo_region_intersect_rectangle(columns, &page);
  cairo_region_union(region, columns);
  cairo_region_destroy(columns);
  cairo_region_destroy(box_region);
}

void WebKitPartialPaints::drop_kept() {
  const bool was_kept = kept_ != nullptr;
  if (kept_ != nullptr) cairo_surface_destroy(kept_);
  kept_ = nullptr;
  for (cairo_surface_t*& read : read_) {
    if (read != nullptr) cairo_surface_destroy(read);
    read = nullptr;
  }
  if (scratch_ != nullptr) cairo_surface_destroy(scratch_);
  scratch_ = nullptr;
  kept_width_ = 0;
  kept_height_ = 0;
  for (cairo_region_t** region : {&see_through_, &unread_, &kept_area_, &read_area_, &outside_due_, &pending_,
                                  &white_taken_, &white_moved_, &said_, &fresh_}) {
    cairo_region_destroy(*region);
    *region = cairo_region_create();
  }
  pixmaps_->retire_all();
  publish_due_ = false;
  confirm_due_ = false;
  white_whole_ = false;
  if (was_kept) kept_page_.publish(nullptr);
}

gboolean WebKitPartialPaints::on_page_draw(GtkWidget* page, cairo_t* cr, gpointer data) {
  auto* self = static_cast<WebKitPartialPaints*>(data);
  if (self->drawing_page_) return FALSE;
  if (self->video_boxes_().empty()) {
    self->drop_kept();  // nothing under the page: WebKit paints it as it does
    // Keyed, WebKit paints the page on black: one caught on white goes back.
    if (self->keyed_ && (self->want_white_ || self->store_white_)) {
      self->set_base(false);
      self->base_asked_ = false;
      self->store_white_ = false;
      self->white_due_ = false;
      return TRUE;  // the page on black comes with WebKit's next drawing
    }
    return FALSE;
  }
  if (cairo_surface_get_type(cairo_get_target(cr)) == CAIRO_SURFACE_TYPE_XLIB) {
    // Once keyed, for good: the page is opaque wherever no video shows, and
    // a base that went back to clear would leave what was drawn on it.
    if (self->page_paints_opaque_) self->set_keyed();
    return self->draw_kept(cr);
  }
  self->drop_kept();
  if (!self->page_paints_opaque_) return FALSE;
  // WebKit copies its page over the video: drawn into a group first, and
  // the group over the video.
  self->drawing_page_ = true;
  cairo_push_group(cr);
  GTK_WIDGET_GET_CLASS(page)->draw(page, cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  self->drawing_page_ = false;
  return TRUE;
}

// The kept page and the buffers it is read through, for the page's size;
// false when none could be had.
bool WebKitPartialPaints::make_kept(cairo_t* cr, int width, int height) {
  drop_kept();
  // Made like the window's own drawing (at its scale), with an alpha channel.
  cairo_surface_t* made = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR_ALPHA, width, height);
  if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_get_type(made) != CAIRO_SURFACE_TYPE_XLIB) {
    cairo_surface_destroy(made);
    return false;
  }
  double scale_x = 1;
  double scale_y = 1;
  cairo_surface_get_device_scale(made, &scale_x, &scale_y);
  scale_ = std::max(static_cast<int>(scale_x), 1);
  bool ok = true;
  for (cairo_surface_t** image : {&read_[0], &read_[1], &scratch_}) {
    *image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale_, height * scale_);
    if (cairo_surface_status(*image) != CAIRO_STATUS_SUCCESS) ok = false;
  }
  if (!ok) {
    cairo_surface_destroy(made);
    drop_kept();
    return false;
  }
  cairo_surface_set_device_scale(scratch_, scale_, scale_);
  kept_ = made;
  kept_width_ = width;
  kept_height_ = height;
  const cairo_rectangle_int_t all{0, 0, width, height};
  cairo_region_destroy(stale_);
  stale_ = cairo_region_create_rectangle(&all);
  cairo_region_destroy(unread_);
  unread_ = cairo_region_create_rectangle(&all);
  return true;
}

bool WebKitPartialPaints::draw_kept(cairo_t* cr) {
  const int width = gtk_widget_get_allocated_width(page_);
  const int height = gtk_widget_get_allocated_height(page_);
  if (width < 1 || height < 1) return false;
  if ((kept_ == nullptr || kept_width_ != width || kept_height_ != height) && !make_kept(cr, width, height)) {
    return false;
  }
  // Where the page is kept: with compositing the boxes, a unit wider each
  // way (a box's edge may fall inside a unit); keyed the whole page.
  cairo_region_t* area = nullptr;
  if (keyed_) {
    const cairo_rectangle_int_t all{0, 0, kept_width_, kept_height_};
    area = cairo_region_create_rectangle(&all);
  } else {
    area = boxes_in_page(1);
  }
  if (!cairo_region_equal(area, kept_area_)) {
    // What newly lies in the kept area was not kept: read it (keyed, its
    // squares in a box stay clear until their pair is whole).
    cairo_region_t* newly = cairo_region_copy(area);
    cairo_region_subtract(newly, kept_area_);
    cairo_region_union(stale_, newly);
    cairo_region_union(unread_, newly);
    if (keyed_) {
      cairo_region_t* boxes = boxes_in_page(0);
      cairo_region_intersect(boxes, newly);
      cairo_region_union(see_through_, boxes);
      cairo_region_destroy(boxes);
    }
    cairo_region_destroy(newly);
    cairo_region_destroy(kept_area_);
    kept_area_ = cairo_region_copy(area);
    publish_due_ = true;
  }
  // Where the page is read: the boxes, a unit wider each way. Keyed, what
  // newly lies in it was drawn straight into the kept page until now.
  cairo_region_t* read = boxes_in_page(1);
  if (!cairo_region_equal(read, read_area_)) {
    cairo_region_t* newly = cairo_region_copy(read);
    cairo_region_subtract(newly, read_area_);
    cairo_region_union(stale_, newly);
    cairo_region_union(unread_, newly);
    cairo_region_destroy(newly);
    if (keyed_ && !cairo_region_is_empty(read_area_)) {
      // A box moved or changed its size: the layout changed. What it left
      // is drawn from WebKit's page as it is now, at once, as where the page
      // was kept anew (on white too: the page beside the boxes is opaque,
      // and the way back to black draws it again). In the box as it is now
      // the page's squares were kept for the old layout: the box shows the
      // video bare there until each square's pair is whole again, never the
      // old layout's parts (a floating chat that has gone) beside the new.
      // The window goes on showing them until the box's window, which its
      // thread moves with its first picture at the new place, lies over
      // them (the old layout, not the box's black, where the box grows).
      cairo_region_t* left = cairo_region_copy(read_area_);
      cairo_region_subtract(left, read);
      cairo_region_union(outside_due_, left);
      cairo_region_union(unread_, left);
      cairo_region_subtract(pending_, left);
      cairo_region_subtract(white_taken_, left);
      cairo_region_destroy(left);
      cairo_region_destroy(fresh_);
      fresh_ = boxes_in_page(0);
      cairo_region_union(stale_, read);
      cairo_region_union(unread_, read);
    }
    cairo_region_destroy(read_area_);
    read_area_ = cairo_region_copy(read);
    publish_due_ = true;
  }
  cairo_region_destroy(read);
  if (!cairo_region_is_empty(stale_) || (keyed_ && ((store_white_ && white_due_) || !cairo_region_is_empty(outside_due_)))) {
    refresh();
  }
  if (publish_due_) publish();
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) {
    cairo_region_destroy(area);
    return true;
  }
  // Outside the kept area WebKit draws the page itself, as it does with no
  // video under it.
  cairo_region_t* direct = cairo_region_create_rectangle(&clip);
  cairo_region_subtract(direct, area);
  if (!cairo_region_is_empty(direct)) {
    cairo_save(cr);
    gdk_cairo_region(cr, direct);
    cairo_clip(cr);
    drawing_page_ = true;
    GTK_WIDGET_GET_CLASS(page_)->draw(page_, cr);
    drawing_page_ = false;
    cairo_restore(cr);
  }
  cairo_region_destroy(direct);
  // Where the kept page is wholly see-through, painting it changes nothing:
  // a repaint for a video frame under a page that shows nothing over it
  // paints no page at all.
  cairo_region_t* painted = cairo_region_create_rectangle(&clip);
  cairo_region_intersect(painted, area);
  cairo_region_subtract(painted, see_through_);
  if (!cairo_region_is_empty(painted)) {
    cairo_save(cr);
    gdk_cairo_region(cr, painted);
    cairo_clip(cr);
    cairo_set_source_surface(cr, kept_, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_region_destroy(painted);
  cairo_region_destroy(area);
  return true;
}

void WebKitPartialPaints::set_keyed() {
  if (keyed_ || page_ == nullptr) return;
  keyed_ = true;
  drop_kept();  // kept from now on over the whole page
  set_base(false);
}

void WebKitPartialPaints::set_base(bool white) {
  if (page_ == nullptr) return;
  if (base_painter_) {
    base_painter_(white);
  } else {
    const GdkRGBA base = white ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0, 0, 0, 1};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page_), &base);
  }
  want_white_ = white;
  base_asked_ = true;
  base_doubts_ = 0;
  ++base_changes_;
  // Should no repaint on it be seen (WebKit took two bases in one drawing,
  // say), the page is read as if it came.
  if (late_source_ != 0) g_source_remove(late_source_);
  late_source_ = g_timeout_add(250, &WebKitPartialPaints::on_base_late, this);
}

void WebKitPartialPaints::want_base_round() {
  if (keyed_ && !base_asked_ && base_source_ == 0 &&
      (store_white_ || confirm_due_ || !cairo_region_is_empty(pending_))) {
    base_source_ = g_idle_add(&WebKitPartialPaints::on_base_due, this);
  }
}

gboolean WebKitPartialPaints::on_base_due(gpointer data) {
  auto* self = static_cast<WebKitPartialPaints*>(data);
  self->base_source_ = 0;
  if (self->keyed_ && !self->base_asked_ && self->kept_ != nullptr) {
    if (self->store_white_) {
      self->set_base(false);
    } else if (self->confirm_due_ || !cairo_region_is_empty(self->pending_)) {
      if (self->confirm_due_) self->white_whole_ = true;
      self->confirm_due_ = false;
      self->set_base(true);
    }
  }
  return G_SOURCE_REMOVE;
}

// A base asked for that no repaint brought, or a drawing that did not show
// it, is read again a little later, whatever WebKit does meanwhile.
gboolean WebKitPartialPaints::on_base_late(gpointer data) {
  auto* self = static_cast<WebKitPartialPaints*>(data);
  self->late_source_ = 0;
  if (self->kept_ != nullptr && self->page_ != nullptr && self->base_asked_) {
    self->base_asked_ = false;
    self->store_white_ = self->want_white_;
    self->white_due_ = self->store_white_;
    if (!self->store_white_) self->compare_black_ = true;
    gtk_widget_queue_draw(self->page_);
  }
  return G_SOURCE_REMOVE;
}

cairo_region_t* WebKitPartialPaints::boxes_in_page(int widen) const {
  cairo_region_t* boxes = cairo_region_create();
  int page_x = 0;
  int page_y = 0;
  if (!page_origin(&page_x, &page_y)) return boxes;
  for (const GdkRectangle& box : video_boxes_()) {
    const cairo_rectangle_int_t in_page{box.x - page_x - widen, box.y - page_y - widen, box.width + 2 * widen,
                                        box.height + 2 * widen};
    cairo_region_union_rectangle(boxes, &in_page);
  }
  const cairo_rectangle_int_t all{0, 0, kept_width_, kept_height_};
  cairo_region_intersect_rectangle(boxes, &all);
  return boxes;
}

cairo_region_t* WebKitPartialPaints::squares_of(const cairo_region_t* region, const cairo_region_t* within) {
  cairo_region_t* squares = cairo_region_create();
  const int count = cairo_region_num_rectangles(region);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(region, i, &part);
    const int left = part.x / kSquare * kSquare;
    const int top = part.y / kSquare * kSquare;
    const int right = (part.x + part.width + kSquare - 1) / kSquare * kSquare;
    const int bottom = (part.y + part.height + kSquare - 1) / kSquare * kSquare;
    const cairo_rectangle_int_t whole{left, top, right - left, bottom - top};
    cairo_region_union_rectangle(squares, &whole);
  }
  cairo_region_intersect(squares, within);
  return squares;
}

// Brings the kept page up to date. With compositing, WebKit's drawing has
// the page's own alpha: the changed squares in the kept area are read and
// kept as they are.
void WebKitPartialPaints::refresh() {
  if (keyed_) {
    refresh_keyed();
    return;
  }
  cairo_region_t* wanted = squares_of(stale_, kept_area_);
  cairo_region_destroy(stale_);
  stale_ = cairo_region_create();
  if (cairo_region_is_empty(wanted)) {
    cairo_region_destroy(wanted);
    return;
  }
  draw_page(wanted);
  cairo_region_t* changed = cairo_region_create();
  take(wanted, 0, changed);
  cairo_region_t* none = cairo_region_create();
  compose(changed, none);
  cairo_region_destroy(none);
  cairo_region_destroy(changed);
  cairo_region_destroy(wanted);
}

// Keyed, WebKit's page lies on an opaque base; the page's alpha is the
// difference between the page on black and on white (see compose). Beside
// the boxes the page is drawn into the kept page as it is, never read.
// Inside them a square that changed (on black, on white, or where WebKit
// said so) keeps its last whole pixels until it has been read on white and
// then on black again as it was on black before, unsaid between: the pair is
// of one moment. It waits on (showing each such pair) until two readings on
// white in a row are alike.
void WebKitPartialPaints::refresh_keyed() {
  cairo_region_t* boxes = boxes_in_page(0);
  cairo_region_intersect(pending_, boxes);  // boxes may have moved
  cairo_region_intersect(white_taken_, pending_);
  // Beside the boxes (below) only what changed there is drawn, never read.
  cairo_region_t* beside = cairo_region_copy(stale_);
  cairo_region_subtract(beside, read_area_);
  cairo_region_union(outside_due_, beside);
  cairo_region_destroy(beside);
  cairo_region_intersect(stale_, read_area_);
  if (store_white_ && !white_due_) {
    // Read on white already: what changes meanwhile is read on black, once
    // the page is back on it.
  } else if (store_white_) {
    // WebKit's page is on white: the squares waiting for a pair are read,
    // with a few of the kept page's clear squares to see the base by. A
    // change WebKit drew in its repaint for a new base says nothing of
    // itself, and one that looks the same on black (a dark shade coming or
    // going) shows only on white: in the round that follows the last pairs
    // made whole the boxes are read whole, and a square unlike its last
    // reading on white waits for a pair, as one that changed on black does.
    const cairo_region_t* white_area = white_whole_ ? read_area_ : pending_;
    cairo_region_t* probe = clear_squares(pending_, 2);
    cairo_region_t* drawn = cairo_region_copy(white_area);
    cairo_region_union(drawn, probe);
    if (!cairo_region_is_empty(drawn)) draw_page(drawn);
    pixels_probed_ += region_area(probe);
    if (cairo_region_is_empty(drawn) || base_shown(probe, drawn, true) || ++base_doubts_ > kBaseDoubts) {
      base_doubts_ = 0;
      white_due_ = false;
      cairo_region_t* moved = cairo_region_create();
      take(white_area, 1, moved);
      cairo_region_t* came = cairo_region_copy(moved);
      cairo_region_intersect(came, boxes);
      cairo_region_union(pending_, came);
      cairo_region_destroy(came);
      cairo_region_destroy(white_moved_);
      white_moved_ = moved;
      cairo_region_destroy(white_taken_);
      white_taken_ = cairo_region_copy(pending_);
      // What changed meanwhile is read on black, once the page is back on
      // it. Of what WebKit said changed before, what was read here is of
      // this moment; the rest goes on waiting for its pair.
      cairo_region_destroy(stale_);
      stale_ = cairo_region_create();
      cairo_region_subtract(said_, white_area);
      white_whole_ = false;
    } else {
      // Still on black: read again at the next drawing on a new base.
      store_white_ = false;
      base_asked_ = true;
      if (late_source_ != 0) g_source_remove(late_source_);
      late_source_ = g_timeout_add(100, &WebKitPartialPaints::on_base_late, this);
    }
    cairo_region_destroy(drawn);
    cairo_region_destroy(probe);
  } else {
    // After a base change WebKit drew the whole page again, and a change
    // of the page may be in that drawing: all of the boxes is read.
    cairo_region_t* wanted = compare_black_ ? cairo_region_copy(read_area_) : squares_of(stale_, read_area_);
    cairo_region_t* probe = compare_black_ ? clear_squares(pending_, 2) : cairo_region_create();
    cairo_region_t* drawn = cairo_region_copy(wanted);
    cairo_region_union(drawn, probe);
    if (!cairo_region_is_empty(drawn)) draw_page(drawn);
    pixels_probed_ += region_area(probe);
    if (compare_black_ && !base_shown(probe, drawn, false) && ++base_doubts_ <= kBaseDoubts) {
      // Still on white.
      store_white_ = true;
      white_due_ = false;
      base_asked_ = true;
      if (late_source_ != 0) g_source_remove(late_source_);
      late_source_ = g_timeout_add(100, &WebKitPartialPaints::on_base_late, this);
    } else {
      base_doubts_ = 0;
      cairo_region_destroy(stale_);
      stale_ = cairo_region_create();
      // What WebKit said changed, beside its repaints for a new base, and
      // was not read on white since: the reading on white (if any) is of an
      // older moment there, whatever the reading on black shows (a black
      // shade fading looks the same on black at every step).
      cairo_region_t* said = squares_of(said_, read_area_);
      cairo_region_destroy(said_);
      said_ = cairo_region_create();
      cairo_region_t* changed = cairo_region_create();
      take(wanted, 0, changed);
      // Read on black unchanged since the reading on black before their
      // reading on white, and unsaid since: the pair is of one moment, the
      // white reading's (whatever changed meanwhile looks the same on black,
      // so the black reading is that moment's too), and shows.
      cairo_region_t* whole = cairo_region_copy(white_taken_);
      cairo_region_intersect(whole, wanted);
      cairo_region_subtract(whole, changed);
      cairo_region_subtract(whole, said);
      // But a reading on white unlike the one before it may be a step of
      // something still moving that looks the same on black (a black shade
      // fading), whose next step WebKit may draw in its repaint for a new
      // base, unsaid: such a square shows and still waits for two readings
      // on white alike. (A square that changes more often than a round
      // takes, a running clock, shows at each pair of one moment instead of
      // never.)
      cairo_region_t* settled = cairo_region_copy(whole);
      cairo_region_subtract(settled, white_moved_);
      // In the boxes: what differs after a base change and what WebKit said
      // changed besides it; else all WebKit said changed (a shade over
      // black may look the same on black).
      cairo_region_t* in_boxes = cairo_region_copy(compare_black_ ? changed : wanted);
      if (compare_black_) cairo_region_union(in_boxes, said);
      cairo_region_destroy(said);
      cairo_region_intersect(in_boxes, boxes);
      cairo_region_union(pending_, in_boxes);
      cairo_region_subtract(white_taken_, in_boxes);
      // Outside the boxes the page on black, as it is.
      cairo_region_t* outside = cairo_region_copy(changed);
      cairo_region_subtract(outside, boxes);
      cairo_region_union(outside, whole);
      compose(outside, whole);
      cairo_region_subtract(pending_, settled);
      // The last pairs are whole; WebKit's repaint back on black may have
      // hidden one more change that looks the same on black: one more
      // reading on white tells.
      if (!cairo_region_is_empty(settled) && cairo_region_is_empty(pending_)) confirm_due_ = true;
      cairo_region_subtract(white_taken_, whole);
      cairo_region_destroy(outside);
      cairo_region_destroy(in_boxes);
      cairo_region_destroy(settled);
      cairo_region_destroy(whole);
      cairo_region_destroy(changed);
      compare_black_ = false;
    }
    cairo_region_destroy(drawn);
    cairo_region_destroy(probe);
    cairo_region_destroy(wanted);
  }
  cairo_region_destroy(boxes);
  // Beside the boxes the page is opaque: what changed there is drawn by
  // WebKit straight into the kept page, in the X server. While WebKit's page
  // is (or may be) on white it waits for the way back to black, which
  // repaints the whole page; but where the kept page has nothing yet (kept
  // anew) the page on white, the same there, is better than nothing.
  const bool on_black = !store_white_ && !(base_asked_ && want_white_);
  cairo_region_t* direct = cairo_region_copy(outside_due_);
  if (!on_black) cairo_region_intersect(direct, unread_);
  if (!cairo_region_is_empty(direct)) {
    draw_onto_kept(direct);
    cairo_region_subtract(outside_due_, direct);
    cairo_region_subtract(unread_, direct);
  }
  cairo_region_destroy(direct);
  want_base_round();
}

void WebKitPartialPaints::draw_page(const cairo_region_t* region) {
  cairo_t* into = cairo_create(scratch_);
  gdk_cairo_region(into, region);
  // With compositing WebKit fills only where the paint's clip meets its
  // mirror image within the page's height: a row of one pixel at each
  // mirrored end makes the clip's extent its own mirror image.
  cairo_rectangle_int_t extent;
  cairo_region_get_extents(region, &extent);
  const int top = std::min(extent.y, kept_height_ - (extent.y + extent.height));
  std::uint64_t rows = 0;
  if (top >= 0 && (top < extent.y || kept_height_ - top > extent.y + extent.height)) {
    cairo_rectangle(into, extent.x, top, extent.width, 1);
    cairo_rectangle(into, extent.x, kept_height_ - top - 1, extent.width, 1);
    rows = 2ULL * extent.width;
  }
  cairo_clip(into);
  cairo_set_operator(into, CAIRO_OPERATOR_CLEAR);
  cairo_paint(into);
  cairo_set_operator(into, CAIRO_OPERATOR_OVER);
  drawing_page_ = true;
  GTK_WIDGET_GET_CLASS(page_)->draw(page_, into);
  drawing_page_ = false;
  cairo_destroy(into);
  cairo_surface_flush(scratch_);
  ++bands_read_;
  pixels_read_ += region_area(region) + rows;
}

void WebKitPartialPaints::draw_onto_kept(const cairo_region_t* region) {
  cairo_t* onto = cairo_create(kept_);
  gdk_cairo_region(onto, region);
  cairo_clip(onto);
  drawing_page_ = true;
  GTK_WIDGET_GET_CLASS(page_)->draw(page_, onto);
  drawing_page_ = false;
  cairo_destroy(onto);
  cairo_region_subtract(see_through_, region);
  // Published moments lack it: a box that grows over it later shows it.
  for (auto& entry : pixmaps_->entries) cairo_region_union(entry.behind, region);
  pixels_drawn_ += region_area(region);
}

void WebKitPartialPaints::take(const cairo_region_t* region, int which, cairo_region_t* changed) {
  cairo_surface_flush(read_[which]);
  std::vector<char> differs;
  const int count = cairo_region_num_rectangles(region);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(region, i, &part);
    // Row by row of the part, in bands of a square's height: a row alike in
    // the whole part (mostly all of them: a frame of WebKit's that changed
    // nothing over the boxes) costs one comparison; in a row that differs,
    // square by square of the grid, the squares that differ are taken.
    const int first_x = part.x / kSquare * kSquare;
    const int squares = (part.x + part.width - first_x + kSquare - 1) / kSquare;
    const bool unread = cairo_region_contains_rectangle(unread_, &part) != CAIRO_REGION_OVERLAP_OUT;
    const std::size_t part_bytes = static_cast<std::size_t>(part.width) * scale_ * 4;
    for (int square_y = part.y / kSquare * kSquare; square_y < part.y + part.height; square_y += kSquare) {
      const int top = std::max(square_y, part.y);
      const int bottom = std::min(square_y + kSquare, part.y + part.height);
      differs.assign(static_cast<std::size_t>(squares), 0);
      for (int y = top * scale_; y < bottom * scale_; ++y) {
        const std::uint32_t* from = pixel_row(scratch_, y);
        std::uint32_t* to = pixel_row_to(read_[which], y);
        if (std::memcmp(from + part.x * scale_, to + part.x * scale_, part_bytes) == 0) continue;
        for (int k = 0; k < squares; ++k) {
          const int left = std::max(first_x + k * kSquare, part.x);
          const int right = std::min(first_x + (k + 1) * kSquare, part.x + part.width);
          const std::size_t row_bytes = static_cast<std::size_t>(right - left) * scale_ * 4;
          if (std::memcmp(from + left * scale_, to + left * scale_, row_bytes) != 0) {
            differs[k] = 1;
            std::memcpy(to + left * scale_, from + left * scale_, row_bytes);
          }
        }
      }
      if (changed == nullptr) continue;
      for (int k = 0; k < squares; ++k) {
        const int left = std::max(first_x + k * kSquare, part.x);
        const int right = std::min(first_x + (k + 1) * kSquare, part.x + part.width);
        const cairo_rectangle_int_t piece{left, top, right - left, bottom - top};
        if (differs[k] != 0 ||
            (unread && cairo_region_contains_rectangle(unread_, &piece) != CAIRO_REGION_OVERLAP_OUT)) {
          cairo_region_union_rectangle(changed, &piece);
        }
      }
    }
  }
  cairo_surface_mark_dirty(read_[which]);
  if (which == 0) cairo_region_subtract(unread_, region);
}

bool WebKitPartialPaints::shows_base(const cairo_region_t* probe, bool white) const {
  long bright = 0;
  long dark = 0;
  for (int i = 0; i < cairo_region_num_rectangles(probe); ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(probe, i, &part);
    for (int y = part.y * scale_; y < (part.y + part.height) * scale_; ++y) {
      const std::uint32_t* row = pixel_row(scratch_, y);
      for (int x = part.x * scale_; x < (part.x + part.width) * scale_; ++x) {
        const int green = static_cast<int>((row[x] >> 8) & 0xFF);
        if (green >= 192) ++bright;
        if (green <= 63) ++dark;
      }
    }
  }
  if (bright + dark == 0) return true;
  return white ? bright > dark : dark > bright;
}

bool WebKitPartialPaints::base_shown(const cairo_region_t* probe, const cairo_region_t* drawn, bool white) const {
  if (!cairo_region_is_empty(probe)) return shows_base(probe, white);
  // No square is known clear (the page was kept anew, as after a change of
  // the window's size, which WebKit also repaints whole): the squares over
  // the boxes read with it, mostly clear over video, show the base instead.
  cairo_region_t* in_boxes = boxes_in_page(0);
  cairo_region_intersect(in_boxes, drawn);
  const bool shown = shows_base(in_boxes, white);
  cairo_region_destroy(in_boxes);
  return shown;
}

cairo_region_t* WebKitPartialPaints::clear_squares(const cairo_region_t* besides, int count) const {
  cairo_region_t* clear = boxes_in_page(0);
  cairo_region_intersect(clear, see_through_);
  cairo_region_subtract(clear, besides);
  cairo_region_subtract(clear, unread_);
  cairo_region_t* out = cairo_region_create();
  for (int i = 0; i < cairo_region_num_rectangles(clear) && count > 0; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(clear, i, &part);
    part.width = std::min(part.width, kSquare);
    part.height = std::min(part.height, kSquare);
    cairo_region_union_rectangle(out, &part);
    --count;
  }
  cairo_region_destroy(clear);
  return out;
}

void WebKitPartialPaints::compose(const cairo_region_t* region, const cairo_region_t* paired) {
  if (cairo_region_is_empty(region)) return;
  cairo_region_t* boxes = boxes_in_page(0);
  cairo_region_subtract(see_through_, region);
  cairo_region_subtract(fresh_, region);
  // The new pixels go into the scratch buffer (its reading is taken), then
  // to the kept page.
  const int count = cairo_region_num_rectangles(region);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(region, i, &part);
    const std::size_t row_bytes = static_cast<std::size_t>(part.width) * scale_ * 4;
    for (int y = part.y * scale_; y < (part.y + part.height) * scale_; ++y) {
      std::memcpy(pixel_row_to(scratch_, y) + part.x * scale_, pixel_row(read_[0], y) + part.x * scale_, row_bytes);
    }
  }
  cairo_region_t* pairs = cairo_region_copy(region);
  cairo_region_intersect(pairs, paired);
  for (int i = 0; i < cairo_region_num_rectangles(pairs); ++i) {
    cairo_rectangle_int_t span;
    cairo_region_get_rectangle(pairs, i, &span);
    for (int y = span.y * scale_; y < (span.y + span.height) * scale_; ++y) {
      const std::uint32_t* b = pixel_row(read_[0], y) + span.x * scale_;
      const std::uint32_t* w = pixel_row(read_[1], y) + span.x * scale_;
      std::uint32_t* out = pixel_row_to(scratch_, y) + span.x * scale_;
      for (int x = 0; x < span.width * scale_; ++x) out[x] = premultiplied_from_bases(b[x], w[x]);
    }
  }
  cairo_region_destroy(pairs);
  // The see-through squares of the region. A square across a box's edge is
  // judged in two: its part in the box and its part outside (the page
  // beside the box is opaque, the video under the box's part may still go
  // straight to the window).
  cairo_region_t* inside = cairo_region_copy(region);
  cairo_region_intersect(inside, boxes);
  cairo_region_t* outside = cairo_region_copy(region);
  cairo_region_subtract(outside, boxes);
  for (const cairo_region_t* side : {inside, outside}) {
    for (int k = 0; k < cairo_region_num_rectangles(side); ++k) {
      cairo_rectangle_int_t part;
      cairo_region_get_rectangle(side, k, &part);
      for (int square_y = part.y / kSquare * kSquare; square_y < part.y + part.height; square_y += kSquare) {
        for (int square_x = part.x / kSquare * kSquare; square_x < part.x + part.width; square_x += kSquare) {
          const int left = std::max(square_x, part.x);
          const int top = std::max(square_y, part.y);
          const int right = std::min(square_x + kSquare, part.x + part.width);
          const int bottom = std::min(square_y + kSquare, part.y + part.height);
          bool clear = true;
          for (int y = top * scale_; clear && y < bottom * scale_; ++y) {
            const std::uint32_t* row = pixel_row(scratch_, y);
            for (int x = left * scale_; x < right * scale_; ++x) {
              if ((row[x] >> 24) != 0) {
                clear = false;
                break;
              }
            }
          }
          const cairo_rectangle_int_t piece{left, top, right - left, bottom - top};
          if (clear) cairo_region_union_rectangle(see_through_, &piece);
        }
      }
    }
  }
  cairo_region_destroy(inside);
  cairo_region_destroy(outside);
  cairo_surface_mark_dirty(scratch_);
  cairo_t* onto = cairo_create(kept_);
  gdk_cairo_region(onto, region);
  cairo_clip(onto);
  cairo_set_operator(onto, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(onto, scratch_, 0, 0);
  cairo_paint(onto);
  cairo_destroy(onto);
  pixels_sent_ += region_area(region);
  for (auto& entry : pixmaps_->entries) cairo_region_union(entry.behind, region);
  cairo_region_destroy(boxes);
  publish_due_ = true;
}

// The kept page as it is now becomes a page moment of its own: a pixmap no
// reader holds gets what it lacks from the kept page inside the X server,
// and is handed over once the X server has done so.
void WebKitPartialPaints::publish() {
  int page_x = 0;
  int page_y = 0;
  if (kept_ == nullptr || !page_origin(&page_x, &page_y)) return;
  pixmaps_->take_back();
  MomentPixmaps::Entry* free_entry = nullptr;
  for (auto& entry : pixmaps_->entries) {
    if (!entry.held && !entry.retired) {
      free_entry = &entry;
      break;
    }
  }
  if (free_entry == nullptr) {
    if (pixmaps_->entries.size() >= kMomentPixmapsMax) return;  // published once one is handed back
    cairo_surface_t* made = cairo_surface_create_similar(kept_, CAIRO_CONTENT_COLOR_ALPHA, kept_width_, kept_height_);
    if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS || cairo_surface_get_type(made) != CAIRO_SURFACE_TYPE_XLIB) {
      cairo_surface_destroy(made);
      return;
    }
    const cairo_rectangle_int_t all{0, 0, kept_width_, kept_height_};
    pixmaps_->entries.push_back({made, cairo_xlib_surface_get_drawable(made), false, false,
                                 cairo_region_create_rectangle(&all)});
    free_entry = &pixmaps_->entries.back();
  }
  if (!cairo_region_is_empty(free_entry->behind)) {
    cairo_t* onto = cairo_create(free_entry->surface);
    gdk_cairo_region(onto, free_entry->behind);
    cairo_clip(onto);
    cairo_set_operator(onto, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(onto, kept_, 0, 0);
    cairo_paint(onto);
    cairo_destroy(onto);
    cairo_region_destroy(free_entry->behind);
    free_entry->behind = cairo_region_create();
  }
  cairo_surface_flush(free_entry->surface);
  XSync(cairo_xlib_surface_get_display(free_entry->surface), False);
  auto moment = std::make_shared<KeptPageMoment>();
  moment->pixmap = free_entry->pixmap;
  moment->x = page_x;
  moment->y = page_y;
  moment->width = kept_width_;
  moment->height = kept_height_;
  moment->scale = scale_;
  cairo_region_t* shown = cairo_region_copy(kept_area_);
  cairo_region_t* boxes = boxes_in_page(1);
  cairo_region_intersect(shown, boxes);  // the page over the video, where it is kept
  cairo_region_subtract(shown, see_through_);
  cairo_region_subtract(shown, fresh_);
  for (int i = 0; i < cairo_region_num_rectangles(shown); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(shown, i, &r);
    moment->shown.push_back({r.x + page_x, r.y + page_y, r.width, r.height});
  }
  cairo_region_destroy(boxes);
  cairo_region_destroy(shown);
  if (keyed_) {
    // Kept over these boxes: a box that has moved since (its thread told
    // before this page knew) shows none of it.
    for (const GdkRectangle& box : video_boxes_()) moment->boxes.push_back({box.x, box.y, box.width, box.height});
  }
  moment->generation = ++moments_;
  std::weak_ptr<MomentPixmaps> pixmaps = pixmaps_;
  moment->release = [pixmaps](unsigned long pixmap) {
    if (auto owner = pixmaps.lock()) MomentPixmaps::hand_back(owner, pixmap);
  };
  free_entry->held = true;
  publish_due_ = false;
  kept_page_.publish(std::move(moment));
}

std::uint32_t premultiplied_from_bases(std::uint32_t on_black, std::uint32_t on_white) {
  int clear_sum = 0;  // 255 - alpha, in each of the three channels
  for (int shift = 0; shift < 24; shift += 8) {
    clear_sum += std::max(static_cast<int>((on_white >> shift) & 0xFF) - static_cast<int>((on_black >> shift) & 0xFF), 0);
  }
  const std::uint32_t alpha = 255 - static_cast<std::uint32_t>((clear_sum + 1) / 3);
  std::uint32_t out = alpha << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    out |= std::min((on_black >> shift) & 0xFF, alpha) << shift;
  }
  return out;
}

bool WebKitPartialPaints::covered_by_video(GtkWidget* widget, const GdkRectangle& area) const {
  GdkRectangle in_window = area;
  if (window_ == nullptr || !whole_boxes_ || area.width < 1 || area.height < 1 ||
      !gtk_widget_translate_coordinates(widget, GTK_WIDGET(window_), area.x, area.y, &in_window.x, &in_window.y)) {
    return false;
  }
  for (const GdkRectangle& box : whole_boxes_()) {
    GdkRectangle common;
    if (gdk_rectangle_intersect(&in_window, &box, &common) && gdk_rectangle_equal(&common, &in_window)) return true;
  }
  return false;
}

}  // namespace vantorel::platform::gtk
