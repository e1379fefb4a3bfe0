#include "platform/gtk/webkit_partial_paints.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>

#include <utility>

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
      see_through_(cairo_region_create()) {
  page_draw_handler_ = g_signal_connect(page_, "draw", G_CALLBACK(&WebKitPartialPaints::on_page_draw), this);
}

WebKitPartialPaints::~WebKitPartialPaints() {
  forget();
  cairo_region_destroy(stale_);
  cairo_region_destroy(see_through_);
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
  if (kept_ != nullptr) cairo_surface_destroy(kept_);
  kept_ = nullptr;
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
    kept_ = made;
    kept_width_ = width;
    kept_height_ = height;
    const cairo_rectangle_int_t all{0, 0, width, height};
    cairo_region_destroy(stale_);
    stale_ = cairo_region_create_rectangle(&all);
  }
  if (!cairo_region_is_empty(stale_)) {
    // WebKit draws the changed columns, top to bottom (their own mirror image).
    cairo_rectangle_int_t changed;
    cairo_region_get_extents(stale_, &changed);
    const cairo_rectangle_int_t columns{changed.x, 0, changed.width, height};
    redraw(columns);
    cairo_region_subtract_rectangle(stale_, &columns);
  }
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
  const GdkRGBA base{0, 0, 0, 1};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page_), &base);
  const cairo_rectangle_int_t all{0, 0, kept_width_, kept_height_};
  cairo_region_union_rectangle(stale_, &all);
}

// WebKit draws the columns into memory (onto a clear image); keyed, its
// black over a video box becomes clear there. The tiles found wholly clear
// are noted, and the columns go to the kept page.
void WebKitPartialPaints::redraw(const cairo_rectangle_int_t& columns) {
  double scale_x = 1;
  double scale_y = 1;
  cairo_surface_get_device_scale(kept_, &scale_x, &scale_y);
  const int scale = std::max(static_cast<int>(scale_x), 1);
  cairo_surface_t* drawn =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, columns.width * scale, columns.height * scale);
  if (cairo_surface_status(drawn) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(drawn);
    return;
  }
  cairo_surface_set_device_scale(drawn, scale, scale);
  cairo_t* into = cairo_create(drawn);
  cairo_translate(into, -columns.x, -columns.y);
  drawing_page_ = true;
  GTK_WIDGET_GET_CLASS(page_)->draw(page_, into);
  drawing_page_ = false;
  cairo_destroy(into);
  cairo_surface_flush(drawn);
  auto* pixels = cairo_image_surface_get_data(drawn);
  const int stride = cairo_image_surface_get_stride(drawn);
  const int rows = cairo_image_surface_get_height(drawn);
  const int cols = cairo_image_surface_get_width(drawn);
  auto pixel_row = [&](int y) {
    return reinterpret_cast<std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
  };
  if (keyed_) {
    int page_x = 0;
    int page_y = 0;
    page_origin(&page_x, &page_y);
    for (const GdkRectangle& box : video_boxes_()) {
      // The box in the drawn image's device pixels.
      const int left = std::clamp((box.x - page_x - columns.x) * scale, 0, cols);
      const int right = std::clamp((box.x - page_x + box.width - columns.x) * scale, 0, cols);
      const int top = std::clamp((box.y - page_y - columns.y) * scale, 0, rows);
      const int bottom = std::clamp((box.y - page_y + box.height - columns.y) * scale, 0, rows);
      for (int y = top; y < bottom; ++y) {
        std::uint32_t* row = pixel_row(y);
        for (int x = left; x < right; ++x) {
          if (row[x] == 0xFF000000u) row[x] = 0;  // the page's own base colour: see-through
        }
      }
    }
  }
  // The see-through tiles of the columns, in the page's coordinates.
  cairo_region_subtract_rectangle(see_through_, &columns);
  for (int tile_y = 0; tile_y < columns.height; tile_y += kTile) {
    const int tile_height = std::min(kTile, columns.height - tile_y);
    for (int tile_x = 0; tile_x < columns.width; tile_x += kTile) {
      const int tile_width = std::min(kTile, columns.width - tile_x);
      bool clear = true;
      for (int y = tile_y * scale; clear && y < (tile_y + tile_height) * scale; ++y) {
        const std::uint32_t* row = pixel_row(y);
        for (int x = tile_x * scale; x < (tile_x + tile_width) * scale; ++x) {
          if ((row[x] >> 24) != 0) {
            clear = false;
            break;
          }
        }
      }
      if (clear) {
        const cairo_rectangle_int_t tile{columns.x + tile_x, columns.y + tile_y, tile_width, tile_height};
        cairo_region_union_rectangle(see_through_, &tile);
      }
    }
  }
  cairo_surface_mark_dirty(drawn);
  cairo_t* onto = cairo_create(kept_);
  cairo_rectangle(onto, columns.x, columns.y, columns.width, columns.height);
  cairo_clip(onto);
  cairo_set_operator(onto, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(onto, drawn, columns.x, columns.y);
  cairo_paint(onto);
  cairo_destroy(onto);
  cairo_surface_destroy(drawn);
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
