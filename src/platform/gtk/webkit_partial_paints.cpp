#include "platform/gtk/webkit_partial_paints.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

// Last: X11's headers define names such as None as macros.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

namespace vantorel::platform::gtk {

namespace {

constexpr const char* kPaintsKey = "vantorel-webkit-partial-paints";
// The kept page's see-through parts are found in squares of this many pixels.
constexpr int kTile = 32;

}  // namespace

WebKitPartialPaints::WebKitPartialPaints(GtkWindow* window, GtkWidget* page, bool page_paints_opaque,
                                         std::function<std::vector<GdkRectangle>()> video_boxes)
    : window_(window),
      page_(page),
      page_paints_opaque_(page_paints_opaque),
      video_boxes_(std::move(video_boxes)),
      stale_(cairo_region_create()),
      see_through_(cairo_region_create()),
      unpaired_(cairo_region_create()) {
  page_draw_handler_ = g_signal_connect(page_, "draw", G_CALLBACK(&WebKitPartialPaints::on_page_draw), this);
}

WebKitPartialPaints::~WebKitPartialPaints() {
  forget();
  cairo_region_destroy(stale_);
  cairo_region_destroy(see_through_);
  cairo_region_destroy(unpaired_);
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
      cairo_region_t* changed = cairo_region_copy(region);
      cairo_region_intersect_rectangle(changed, &page);
      cairo_region_translate(changed, -page_x, -page_y);
      cairo_region_union(stale_, changed);
      cairo_region_destroy(changed);
      // A new base is drawn as a repaint of the whole page; what WebKit
      // drew before it came was still on the old base.
      if (base_asked_ && cairo_region_contains_rectangle(region, &page) == CAIRO_REGION_OVERLAP_IN) {
        base_asked_ = false;
        store_white_ = want_white_;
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
  if (kept_ != nullptr) kept_page_.publish(nullptr);
  if (kept_ != nullptr) cairo_surface_destroy(kept_);
  kept_ = nullptr;
  for (cairo_surface_t*& read : read_) {
    if (read != nullptr) cairo_surface_destroy(read);
    read = nullptr;
  }
  kept_width_ = 0;
  kept_height_ = 0;
  cairo_region_destroy(see_through_);
  see_through_ = cairo_region_create();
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

bool WebKitPartialPaints::draw_kept(cairo_t* cr) {
  const int width = gtk_widget_get_allocated_width(page_);
  const int height = gtk_widget_get_allocated_height(page_);
  if (width < 1 || height < 1) return false;
  if (kept_ == nullptr || kept_width_ != width || kept_height_ != height) {
    drop_kept();
    // Made like the window's own drawing (at its scale), with an alpha channel.
    cairo_surface_t* made = cairo_surface_create_similar(cairo_get_target(cr), CAIRO_CONTENT_COLOR_ALPHA, width, height);
    if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(made);
      return false;
    }
    double scale_x = 1;
    double scale_y = 1;
    cairo_surface_get_device_scale(made, &scale_x, &scale_y);
    scale_ = std::max(static_cast<int>(scale_x), 1);
    for (cairo_surface_t*& read : read_) {
      read = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale_, height * scale_);
    }
    if (cairo_surface_status(read_[0]) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_status(read_[1]) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(made);
      drop_kept();
      return false;
    }
    kept_ = made;
    kept_width_ = width;
    kept_height_ = height;
    read_white_ = false;
    const cairo_rectangle_int_t all{0, 0, width, height};
    cairo_region_destroy(stale_);
    stale_ = cairo_region_create_rectangle(&all);
    // A new kept page and its readings start wholly clear: only what a
    // reading finds changed from clear is judged again.
    cairo_region_destroy(see_through_);
    see_through_ = cairo_region_create_rectangle(&all);
    // Nothing was read on white yet.
    cairo_region_destroy(unpaired_);
    unpaired_ = boxes_in_page();
  }
  if (!cairo_region_is_empty(stale_)) refresh();
  // Where the kept page is wholly see-through, painting it changes nothing:
  // a repaint for a video frame under a page that shows nothing over it
  // paints no page at all.
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return true;
  cairo_region_t* painted = cairo_region_create_rectangle(&clip);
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
  return true;
}

void WebKitPartialPaints::set_keyed() {
  if (keyed_ || page_ == nullptr) return;
  keyed_ = true;
  set_base(false);
}

void WebKitPartialPaints::set_base(bool white) {
  if (page_ == nullptr) return;
  const GdkRGBA base = white ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0, 0, 0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page_), &base);
  want_white_ = white;
  base_asked_ = true;
  ++base_changes_;
}

gboolean WebKitPartialPaints::on_base_due(gpointer data) {
  auto* self = static_cast<WebKitPartialPaints*>(data);
  self->base_source_ = 0;
  if (self->keyed_ && !self->base_asked_ && self->kept_ != nullptr) {
    if (self->store_white_) {
      self->set_base(false);
    } else if (!cairo_region_is_empty(self->unpaired_)) {
      self->set_base(true);
    }
  }
  return G_SOURCE_REMOVE;
}

cairo_region_t* WebKitPartialPaints::boxes_in_page() const {
  cairo_region_t* boxes = cairo_region_create();
  int page_x = 0;
  int page_y = 0;
  if (!page_origin(&page_x, &page_y)) return boxes;
  for (const GdkRectangle& box : video_boxes_()) {
    const cairo_rectangle_int_t in_page{box.x - page_x, box.y - page_y, box.width, box.height};
    cairo_region_union_rectangle(boxes, &in_page);
  }
  const cairo_rectangle_int_t all{0, 0, kept_width_, kept_height_};
  cairo_region_intersect_rectangle(boxes, &all);
  return boxes;
}

// The page's whole-height columns under each rectangle of `region`, widened
// to whole tiles: WebKit draws them whole (their own mirror image). Two
// changes far apart are two narrow bands, not one span between them.
cairo_region_t* WebKitPartialPaints::tile_columns(const cairo_region_t* region) const {
  cairo_region_t* columns = cairo_region_create();
  const int count = cairo_region_num_rectangles(region);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(region, i, &part);
    const int left = part.x / kTile * kTile;
    const int right = std::min((part.x + part.width + kTile - 1) / kTile * kTile, kept_width_);
    const cairo_rectangle_int_t column{left, 0, right - left, kept_height_};
    cairo_region_union_rectangle(columns, &column);
  }
  const cairo_rectangle_int_t all{0, 0, kept_width_, kept_height_};
  cairo_region_intersect_rectangle(columns, &all);
  return columns;
}

// Brings the kept page up to date. Compositing on, WebKit's drawing has the
// page's own alpha: the changed columns are read and kept. Keyed, WebKit's
// page lies on an opaque base; the page's alpha is the difference between
// the page on black and on white: inside the video boxes each pixel is
// composed from the two (see compose), and outside them the page on black is
// kept as it is. WebKit draws on one base at a time: a change over a box is
// read on black, then the base goes white for one drawing of the page and
// back to black (each a repaint of the whole page by WebKit). The pair is
// taken as the same page where the page on black did not change between
// the readings on each side of the one on white; where it did, once more.
void WebKitPartialPaints::refresh() {
  cairo_region_t* changed = cairo_region_create();
  // GTK repaints the page as soon as its base is set, before WebKit's
  // drawing on it comes: the base is taken as changed once the page drawn
  // shows it where the page lets the video through.
  if (keyed_ && store_white_ && !drawn_on(true)) {
    store_white_ = false;
    base_asked_ = true;
  } else if (keyed_ && compare_black_ && read_white_ && !drawn_on(false)) {
    store_white_ = true;
    base_asked_ = true;
    compare_black_ = false;
  }
  if (keyed_ && store_white_) {
    // The page on white, in the boxes' columns: every box is paired now.
    cairo_region_t* boxes = boxes_in_page();
    cairo_region_t* columns = tile_columns(boxes);
    read(columns, 1, changed);
    read_white_ = true;
    cairo_region_destroy(columns);
    cairo_region_destroy(boxes);
    cairo_region_destroy(unpaired_);
    unpaired_ = cairo_region_create();
    // The rest is read on black again, after the page is back on it.
    cairo_region_destroy(stale_);
    stale_ = cairo_region_create();
  } else {
    cairo_region_t* columns = tile_columns(stale_);
    read(columns, 0, changed);
    cairo_region_destroy(columns);
    if (keyed_) {
      // After a base change the whole page is drawn again: only what differs
      // from the page on black read before it has changed. Otherwise WebKit
      // says what changed (a shade over black may look the same on black).
      cairo_region_t* over_boxes = boxes_in_page();
      cairo_region_intersect(over_boxes, compare_black_ ? changed : stale_);
      cairo_region_union(unpaired_, over_boxes);
      cairo_region_destroy(over_boxes);
      compare_black_ = false;
    }
    cairo_region_destroy(stale_);
    stale_ = cairo_region_create();
  }
  compose(changed);
  cairo_region_destroy(changed);
  publish_moment();
  if (keyed_ && !base_asked_ && base_source_ == 0 && (store_white_ || !cairo_region_is_empty(unpaired_))) {
    base_source_ = g_idle_add(&WebKitPartialPaints::on_base_due, this);
  }
}

// A clear image of `area` (the page's units) in device pixels, at the page's
// scale, with the page drawn into it by WebKit when `draw`; null when none
// could be had.
cairo_surface_t* WebKitPartialPaints::image_of(const cairo_rectangle_int_t& area, bool draw) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, area.width * scale_, area.height * scale_);
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return nullptr;
  }
  cairo_surface_set_device_scale(image, scale_, scale_);
  if (draw) {
    cairo_t* into = cairo_create(image);
    cairo_translate(into, -area.x, -area.y);
    drawing_page_ = true;
    GTK_WIDGET_GET_CLASS(page_)->draw(page_, into);
    drawing_page_ = false;
    cairo_destroy(into);
    cairo_surface_flush(image);
  }
  return image;
}

// Whether WebKit's page is drawn on `white` (else black) now: somewhere in a
// box it is at least half brighter (darker) than the page read on the other base.
bool WebKitPartialPaints::drawn_on(bool white) {
  cairo_region_t* boxes = boxes_in_page();
  const auto* other = cairo_image_surface_get_data(read_[white ? 0 : 1]);
  const int other_stride = cairo_image_surface_get_stride(read_[white ? 0 : 1]);
  bool shown = false;
  for (int i = 0; !shown && i < cairo_region_num_rectangles(boxes); ++i) {
    cairo_rectangle_int_t box;
    cairo_region_get_rectangle(boxes, i, &box);
    cairo_surface_t* drawn = image_of({box.x, 0, box.width, kept_height_}, true);
    if (drawn != nullptr) {
      const auto* pixels = cairo_image_surface_get_data(drawn);
      const int stride = cairo_image_surface_get_stride(drawn);
      for (int y = box.y * scale_; !shown && y < (box.y + box.height) * scale_; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        const auto* before = reinterpret_cast<const std::uint32_t*>(other + static_cast<std::ptrdiff_t>(y) * other_stride) +
                             box.x * scale_;
        for (int x = 0; x < box.width * scale_; ++x) {
          const int now = static_cast<int>((row[x] >> 8) & 0xFF);
          const int then = static_cast<int>((before[x] >> 8) & 0xFF);
          if ((white ? now - then : then - now) >= 128) {
            shown = true;
            break;
          }
        }
      }
      cairo_surface_destroy(drawn);
    }
  }
  cairo_region_destroy(boxes);
  return shown;
}

// WebKit draws the tile-aligned columns of `columns` into memory; the tiles
// that differ from what was read before on that base (`which`: 0 black, or
// the page's own alpha when not keyed; 1 white) are kept and added to `changed`.
void WebKitPartialPaints::read(const cairo_region_t* columns, int which, cairo_region_t* changed) {
  const int count = cairo_region_num_rectangles(columns);
  auto* kept_pixels = cairo_image_surface_get_data(read_[which]);
  const int kept_stride = cairo_image_surface_get_stride(read_[which]);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t band;
    cairo_region_get_rectangle(columns, i, &band);
    cairo_surface_t* drawn = image_of(band, true);
    if (drawn == nullptr) continue;
    ++bands_read_;
    pixels_read_ += static_cast<std::uint64_t>(band.width) * band.height;
    const auto* pixels = cairo_image_surface_get_data(drawn);
    const int stride = cairo_image_surface_get_stride(drawn);
    cairo_surface_flush(read_[which]);
    for (int tile_y = 0; tile_y < band.height; tile_y += kTile) {
      const int tile_height = std::min(kTile, band.height - tile_y);
      for (int tile_x = 0; tile_x < band.width; tile_x += kTile) {
        const int tile_width = std::min(kTile, band.width - tile_x);
        const std::size_t row_bytes = static_cast<std::size_t>(tile_width) * scale_ * 4;
        bool differs = false;
        for (int y = tile_y * scale_; y < (tile_y + tile_height) * scale_; ++y) {
          const auto* from = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(tile_x) * scale_ * 4;
          auto* to = kept_pixels + static_cast<std::ptrdiff_t>(band.y * scale_ + y) * kept_stride +
                     static_cast<std::ptrdiff_t>(band.x + tile_x) * scale_ * 4;
          if (differs || std::memcmp(from, to, row_bytes) != 0) {
            differs = true;
            std::memcpy(to, from, row_bytes);
          }
        }
        if (differs) {
          // (Rows above the first that differs were the same already.)
          const cairo_rectangle_int_t tile{band.x + tile_x, band.y + tile_y, tile_width, tile_height};
          cairo_region_union_rectangle(changed, &tile);
        }
      }
    }
    cairo_surface_mark_dirty(read_[which]);
    cairo_surface_destroy(drawn);
  }
}

// The kept page in `changed` (whole tiles): outside the video boxes (and
// whenever the page is not keyed) the page as read; inside them, keyed, the
// page's colour and alpha from its drawings on black (B) and on white (W):
// W - B = 1 - alpha in each channel, and B is the colour already multiplied
// by its alpha, as the kept page holds it. The tiles found wholly clear are
// noted, and the tiles go to the kept page.
void WebKitPartialPaints::compose(const cairo_region_t* changed) {
  if (cairo_region_is_empty(changed)) return;
  cairo_region_t* all_boxes = boxes_in_page();
  cairo_region_t* boxes = keyed_ ? cairo_region_copy(all_boxes) : cairo_region_create();
  cairo_region_subtract(see_through_, changed);
  const auto* black = cairo_image_surface_get_data(read_[0]);
  const auto* white = cairo_image_surface_get_data(read_[1]);
  const int read_stride = cairo_image_surface_get_stride(read_[0]);
  cairo_t* onto = cairo_create(kept_);
  cairo_set_operator(onto, CAIRO_OPERATOR_SOURCE);
  const int count = cairo_region_num_rectangles(changed);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(changed, i, &part);
    cairo_surface_t* made = image_of(part, false);
    if (made == nullptr) continue;
    auto* out = cairo_image_surface_get_data(made);
    const int out_stride = cairo_image_surface_get_stride(made);
    auto at = [](const unsigned char* base, int stride, int x, int y) {
      return reinterpret_cast<const std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * stride) + x;
    };
    // Device rows and columns of the part inside a box (keyed), as spans per row of boxes.
    cairo_region_t* paired = cairo_region_create_rectangle(&part);
    cairo_region_intersect(paired, boxes);
    for (int y = 0; y < part.height * scale_; ++y) {
      const int page_y = part.y * scale_ + y;
      std::memcpy(out + static_cast<std::ptrdiff_t>(y) * out_stride, at(black, read_stride, part.x * scale_, page_y),
                  static_cast<std::size_t>(part.width) * scale_ * 4);
    }
    const int paired_count = cairo_region_num_rectangles(paired);
    for (int j = 0; j < paired_count; ++j) {
      cairo_rectangle_int_t span;
      cairo_region_get_rectangle(paired, j, &span);
      for (int y = span.y * scale_; y < (span.y + span.height) * scale_; ++y) {
        const std::uint32_t* b = at(black, read_stride, span.x * scale_, y);
        const std::uint32_t* w = at(white, read_stride, span.x * scale_, y);
        auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y - part.y * scale_) * out_stride) +
                    (span.x - part.x) * scale_;
        for (int x = 0; x < span.width * scale_; ++x) {
          row[x] = premultiplied_from_bases(b[x], w[x]);
        }
      }
    }
    cairo_region_destroy(paired);
    // The see-through tiles of the part. A tile across a box's edge is
    // judged in two: its part in the box and its part outside (the page
    // beside the box is opaque, the video under the box's part may still go
    // straight to the window).
    for (int tile_y = 0; tile_y < part.height; tile_y += kTile) {
      const int tile_height = std::min(kTile, part.height - tile_y);
      for (int tile_x = 0; tile_x < part.width; tile_x += kTile) {
        const cairo_rectangle_int_t tile{part.x + tile_x, part.y + tile_y, std::min(kTile, part.width - tile_x),
                                         tile_height};
        // (Judged apart: cairo would join the two into the tile again.)
        cairo_region_t* inside = cairo_region_create_rectangle(&tile);
        cairo_region_intersect(inside, all_boxes);
        cairo_region_t* outside = cairo_region_create_rectangle(&tile);
        cairo_region_subtract(outside, all_boxes);
        std::vector<cairo_rectangle_int_t> pieces;
        for (const cairo_region_t* side : {inside, outside}) {
          for (int k = 0; k < cairo_region_num_rectangles(side); ++k) {
            cairo_rectangle_int_t piece;
            cairo_region_get_rectangle(side, k, &piece);
            pieces.push_back(piece);
          }
        }
        cairo_region_destroy(inside);
        cairo_region_destroy(outside);
        for (const cairo_rectangle_int_t& piece : pieces) {
          bool clear = true;
          for (int y = (piece.y - part.y) * scale_; clear && y < (piece.y - part.y + piece.height) * scale_; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * out_stride);
            for (int x = (piece.x - part.x) * scale_; x < (piece.x - part.x + piece.width) * scale_; ++x) {
              if ((row[x] >> 24) != 0) {
                clear = false;
                break;
              }
            }
          }
          if (clear) cairo_region_union_rectangle(see_through_, &piece);
        }
      }
    }
    cairo_surface_mark_dirty(made);
    cairo_save(onto);
    cairo_rectangle(onto, part.x, part.y, part.width, part.height);
    cairo_clip(onto);
    cairo_set_source_surface(onto, made, part.x, part.y);
    cairo_paint(onto);
    cairo_restore(onto);
    cairo_surface_destroy(made);
    pixels_sent_ += static_cast<std::uint64_t>(part.width) * part.height;
  }
  cairo_destroy(onto);
  cairo_region_destroy(boxes);
  cairo_region_destroy(all_boxes);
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

namespace vantorel::platform::gtk {

// The kept page is copied inside the X server into a pixmap no one else
// writes, which the server has before the moment is published; the pixmap
// is freed on this connection once the last holder lets go (Xlib locks the
// connection for a holder on another thread).
void WebKitPartialPaints::publish_moment() {
  int page_x = 0;
  int page_y = 0;
  if (kept_ == nullptr || !page_origin(&page_x, &page_y)) return;
  cairo_surface_flush(kept_);
  Display* x = cairo_xlib_surface_get_display(kept_);
  const Drawable from = cairo_xlib_surface_get_drawable(kept_);
  const int width = cairo_xlib_surface_get_width(kept_);
  const int height = cairo_xlib_surface_get_height(kept_);
  if (cairo_xlib_surface_get_depth(kept_) != 32 || width < 1 || height < 1) return;
  const Pixmap copy = XCreatePixmap(x, from, static_cast<unsigned>(width), static_cast<unsigned>(height), 32);
  GC gc = XCreateGC(x, copy, 0, nullptr);
  XCopyArea(x, from, copy, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
  XFreeGC(x, gc);
  XSync(x, False);
  auto moment = std::make_shared<KeptPageMoment>();
  moment->pixmap = copy;
  moment->x = page_x;
  moment->y = page_y;
  moment->width = kept_width_;
  moment->height = kept_height_;
  moment->scale = scale_;
  cairo_region_t* shown = cairo_region_create_rectangle(
      std::array<cairo_rectangle_int_t, 1>{{{0, 0, kept_width_, kept_height_}}}.data());
  cairo_region_subtract(shown, see_through_);
  for (int i = 0; i < cairo_region_num_rectangles(shown); ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(shown, i, &part);
    moment->shown.push_back({part.x + page_x, part.y + page_y, part.width, part.height});
  }
  cairo_region_destroy(shown);
  moment->generation = ++moments_;
  moment->release = [x](unsigned long pixmap) {
    XFreePixmap(x, pixmap);
    XFlush(x);
  };
  kept_page_.publish(std::move(moment));
}

}  // namespace vantorel::platform::gtk
