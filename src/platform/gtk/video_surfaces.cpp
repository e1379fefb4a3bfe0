// The main window's video surfaces in GTK: their widgets in the window's
// overlay, their places and layers, and the presenter each draws through
// (see video_surfaces.hpp).

#include "platform/gtk/video_surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "platform/gtk/gl_surface.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/software_surface.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr double kBackdropRed = 0x0B / 255.0;
constexpr double kBackdropGreen = 0x0D / 255.0;
constexpr double kBackdropBlue = 0x11 / 255.0;

// A handler is disconnected only while it is still there: an object that
// was disposed has lost all of its handlers already.
void disconnect_handler(gpointer instance, gulong handler) {
  if (handler != 0 && g_signal_handler_is_connected(instance, handler)) g_signal_handler_disconnect(instance, handler);
}

void set_no_input(GdkWindow* window) {
  cairo_region_t* none = cairo_region_create();
  gdk_window_input_shape_combine_region(window, none, 0, 0);
  cairo_region_destroy(none);
}

bool compositing_disabled() {
  const char* value = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

}  // namespace

GtkVideoSurfaces::GtkVideoSurfaces(GtkWindow* window, GtkOverlay* overlay, GtkWidget* backdrop, GtkWidget* web_view,
                                   std::function<GlProbe()> probe)
    : window_(window),
      overlay_(overlay),
      backdrop_(backdrop),
      web_view_(web_view),
      choice_(std::move(probe)),
      compositing_off_(compositing_disabled()) {
  gtk_widget_set_name(backdrop_, "VantorelBackdrop");
  partial_paints_ = std::make_unique<WebKitPartialPaints>(window_, web_view_, compositing_off_,
                                                          [this] { return lower_boxes(); });
  // Each presenter's picture paints every pixel of its box (in its own X window).
  partial_paints_->set_whole_video_boxes([this] { return lower_boxes(); });
  // The window goes first at exit: from then on there is nothing to lay out.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkVideoSurfaces*>(data);
                     self->unwatch_window();
                     self->partial_paints_->forget();
                     self->window_ = nullptr;
                     self->overlay_ = nullptr;
                     self->backdrop_ = nullptr;
                     self->web_view_ = nullptr;
                   }),
                   this);
  position_handler_ = g_signal_connect(overlay_, "get-child-position", G_CALLBACK(&on_child_position), this);
  draw_handler_ = g_signal_connect(backdrop_, "draw", G_CALLBACK(&on_backdrop_draw), this);
}

GtkVideoSurfaces::~GtkVideoSurfaces() {
  unwatch_window();
  partial_paints_->forget();
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  if (overlay_ != nullptr) disconnect_handler(overlay_, position_handler_);
  if (backdrop_ != nullptr) disconnect_handler(backdrop_, draw_handler_);
  for (auto& [id, host] : hosts_) {
    host.presenter->detach();
    g_signal_handlers_disconnect_by_data(host.area(), this);
  }
}

VideoPath GtkVideoSurfaces::video_path() { return choice_.path(); }

int GtkVideoSurfaces::scale() const { return std::max(gtk_widget_get_scale_factor(GTK_WIDGET(window_)), 1); }

bool GtkVideoSurfaces::main_window_shown() const {
  if (window_ == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) == 0;
}

std::optional<SurfaceSize> GtkVideoSurfaces::client_size() const {
  if (overlay_ == nullptr) return std::nullopt;
  GtkAllocation alloc;
  gtk_widget_get_allocation(GTK_WIDGET(overlay_), &alloc);
  return SurfaceSize{std::max(alloc.width, 0) * scale(), std::max(alloc.height, 0) * scale()};
}

std::unique_ptr<VideoPresenter> GtkVideoSurfaces::make_presenter(VideoPath path) {
  PresenterWindow& window = *this;
  if (path == VideoPath::Gl) return std::make_unique<GlSurface>(window);
  return std::make_unique<SoftwareSurface>(window);
}

PictureFrame GtkVideoSurfaces::picture_frame(GtkWidget* area) const {
  const int s = scale();
  const PictureFrame whole{gtk_widget_get_allocated_width(area) * s, gtk_widget_get_allocated_height(area) * s, 0, 0};
  auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& entry) { return entry.second.area() == area; });
  if (it == hosts_.end()) return whole;
  // The area's allocation came from that place when it lies inside the
  // frame; else (a box too small for a whole unit, an allocation still on
  // its way) the picture is the area's own.
  const PictureFrame& frame = it->second.frame;
  const bool inside = frame.x >= 0 && frame.y >= 0 && frame.x < s && frame.y < s &&
                      frame.x + whole.width <= frame.width && frame.y + whole.height <= frame.height;
  return inside ? frame : whole;
}

bool GtkVideoSurfaces::box_place(GtkWidget* area, BoxPlace& place) const {
  GdkWindow* toplevel = window_ != nullptr ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& entry) { return entry.second.area() == area; });
  GdkRectangle box;
  if (toplevel == nullptr || it == hosts_.end() || !window_box(area, &box)) return false;
  place.x = box.x;
  place.y = box.y;
  place.width = box.width;
  place.height = box.height;
  place.scale = scale();
  place.under_page = std::find(below_.begin(), below_.end(), it->first) != below_.end();
  return true;
}

KeptPage& GtkVideoSurfaces::kept_page() { return partial_paints_->kept_page(); }

void GtkVideoSurfaces::keep_picture_times(bool keep) { picture_log_->keep_times(keep); }

GtkVideoSurfaces::PictureCounts GtkVideoSurfaces::picture_counts() const {
  const PictureLog::Counts counts = picture_log_->counts();
  return {counts.direct, counts.blended, counts.repainted};
}

core::Result<SurfaceId> GtkVideoSurfaces::create_surface() {
  if (overlay_ == nullptr) return core::fail(core::AppError::general("Ana pencere bulunamadı"));
  if (!page_mode_set_) {
    // Without GL in GTK, WebKit draws the page without accelerated compositing.
    page_mode_set_ = true;
    partial_paints_->set_page_paints_opaque(compositing_off_ || !choice_.display_has_gl());
  }
  const SurfaceId id = next_id_++;
  Host& host = hosts_[id];
  host.presenter = make_presenter(video_path());
  adopt(host);
  return id;
}

// Puts the host's widget into the overlay and follows it.
void GtkVideoSurfaces::adopt(Host& host) {
  GtkWidget* area = host.area();
  gtk_widget_set_name(area, "VantorelMpvHost");
  gtk_widget_set_no_show_all(area, TRUE);
  gtk_widget_set_can_focus(area, FALSE);
  g_signal_connect(area, "realize", G_CALLBACK(&on_realize), this);
  g_signal_connect(area, "size-allocate", G_CALLBACK(&on_size_allocate), this);
  g_signal_connect(area, "map", G_CALLBACK(&on_map_change), this);
  g_signal_connect(area, "unmap", G_CALLBACK(&on_map_change), this);
  // A surface that goes with its window is forgotten, its drawing stopped first.
  g_signal_connect(area, "destroy", G_CALLBACK(&on_destroy), this);
  gtk_overlay_add_overlay(overlay_, area);
  // Clicks reach the page: the surface's window takes no input at all, so the
  // pointer finds the page's window beside it (passing through would only
  // hand clicks to the overlay itself).
  gtk_overlay_set_overlay_pass_through(overlay_, area, TRUE);
  if (host.state.visible) gtk_widget_show(area);
  apply_order();
  watch_window();
}

void GtkVideoSurfaces::on_destroy(GtkWidget* gone, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  for (auto it = self->hosts_.begin(); it != self->hosts_.end(); ++it) {
    if (it->second.area() != gone) continue;
    it->second.presenter->detach();
    g_signal_handlers_disconnect_by_data(gone, self);
    std::erase(self->below_, it->first);
    std::erase(self->above_, it->first);
    self->hosts_.erase(it);
    return;
  }
}

void GtkVideoSurfaces::destroy_surface(SurfaceId id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  gtk_widget_destroy(it->second.area());  // unrealises first; its destroy handler forgets it
}

std::optional<VideoPath> GtkVideoSurfaces::surface_path(SurfaceId id) const {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second.presenter->path();
}

std::uint64_t GtkVideoSurfaces::frames_drawn(SurfaceId id) const {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return 0;
  const Host& host = it->second;
  return host.frames_before + host.presenter->frames_drawn();
}

std::uint64_t GtkVideoSurfaces::frames_skipped(SurfaceId id) const {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return 0;
  const Host& host = it->second;
  return host.skipped_before + host.presenter->frames_skipped();
}

bool GtkVideoSurfaces::shares_memory(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it != hosts_.end() && it->second.presenter->shares_memory();
}

GtkWidget* GtkVideoSurfaces::widget(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.area();
}

bool GtkVideoSurfaces::window_box(GtkWidget* area, GdkRectangle* box) const {
  if (window_ == nullptr || !gtk_widget_get_mapped(area)) return false;
  box->width = gtk_widget_get_allocated_width(area);
  box->height = gtk_widget_get_allocated_height(area);
  return gtk_widget_translate_coordinates(area, GTK_WIDGET(window_), 0, 0, &box->x, &box->y);
}

std::vector<GdkRectangle> GtkVideoSurfaces::lower_boxes() const {
  std::vector<GdkRectangle> boxes;
  for (SurfaceId id : below_) {
    const Host& host = hosts_.at(id);
    GdkRectangle box;
    if (window_box(host.area(), &box)) boxes.push_back(box);
  }
  return boxes;
}

// The toplevel and its frame clock are held while watched: either may go
// before this object does at exit.
void GtkVideoSurfaces::watch_window() {
  if (window_ == nullptr) return;
  partial_paints_->watch();
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_));
  if (clock != nullptr && clock != clock_) {
    if (clock_ != nullptr) {
      disconnect_handler(clock_, after_paint_handler_);
      g_object_unref(clock_);
    }
    clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    after_paint_handler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(&on_after_paint), this);
  }
}

void GtkVideoSurfaces::unwatch_window() {
  if (clock_ != nullptr) {
    // The frame clock is disposed with its window (its handlers go with it)
    // while this object still holds it.
    disconnect_handler(clock_, after_paint_handler_);
    g_object_unref(clock_);
    clock_ = nullptr;
  }
}

// ---- renderers -----------------------------------------------------------------------------

core::Result<void> GtkVideoSurfaces::set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return core::fail(core::AppError::general("slotun video yüzeyi yok"));
  Host& host = it->second;
  host.presenter->detach();
  host.renderer = std::move(renderer);
  if (host.renderer) {
    if (auto attached = attach(id, host); !attached) {
      host.renderer = nullptr;
      release_if_idle(host);
      return attached;
    }
  }
  release_if_idle(host);
  return {};
}

std::shared_ptr<SurfaceRenderer> GtkVideoSurfaces::renderer(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.renderer;
}

core::Result<void> GtkVideoSurfaces::attach(SurfaceId id, Host& host) {
  // A hidden box has had no allocation: its picture takes the size asked for.
  const PictureFrame frame = picture_frame(host.area());
  const int width = host.box.width > 1 ? frame.width : host.state.rect.width;
  const int height = host.box.height > 1 ? frame.height : host.state.rect.height;
  auto attached = host.presenter->attach(host.renderer, fmt::format("video-{}", id), width, height);
  // A presenter may have made its box's window anew (for its GL visual):
  // the boxes go back into the layers' order.
  if (attached) raise_boxes();
  if (attached || host.presenter->path() != VideoPath::Gl || choice_.forced()) return attached;
  return fall_back_to_software(id, host, attached.error());
}

// The other presenter is made and the renderer moves to it.
core::Result<void> GtkVideoSurfaces::fall_back_to_software(SurfaceId id, Host& host, const core::AppError& why) {
  choice_.gl_failed(why.message());
  GtkWidget* old_area = host.area();
  g_signal_handlers_disconnect_by_data(old_area, this);
  host.presenter->detach();
  host.frames_before += host.presenter->frames_drawn();
  host.skipped_before += host.presenter->frames_skipped();
  if (overlay_ != nullptr && gtk_widget_get_parent(old_area) == GTK_WIDGET(overlay_)) {
    gtk_container_remove(GTK_CONTAINER(overlay_), old_area);
  }
  host.presenter = make_presenter(VideoPath::Software);
  adopt(host);
  gtk_widget_queue_resize(host.area());
  return attach(id, host);
}

// The renderer was taken when its load returned: one that cannot be drawn
// after all is let go, and told why (its load fails then, instead of playing
// behind a black box).
void GtkVideoSurfaces::cannot_draw(GtkWidget* area, std::string why) {
  auto it = host_of(area);
  if (it == hosts_.end() || !it->second.renderer) return;
  Host& host = it->second;
  core::Result<void> drawn = core::fail(core::AppError::general(std::move(why)));
  if (host.presenter->path() == VideoPath::Gl && !choice_.forced()) drawn = fall_back_to_software(it->first, host, drawn.error());
  if (drawn) return;
  core::log::warn(core::log::kTargetLib, "Video yüzeyi çizemiyor: {}", drawn.error().display_text());
  host.presenter->detach();
  std::shared_ptr<SurfaceRenderer> renderer = std::move(host.renderer);
  release_if_idle(host);
  renderer->cannot_draw(drawn.error());
}

void GtkVideoSurfaces::release_if_idle(Host& host) {
  if (host.renderer || host.state.visible || !gtk_widget_get_realized(host.area())) return;
  // A stopped, hidden slot keeps neither GL nor pictures.
  gtk_widget_unrealize(host.area());
}

void GtkVideoSurfaces::on_after_paint(GdkFrameClock*, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  // The window's paint is presented: each frame drawn in it is reported.
  for (auto& [id, host] : self->hosts_) host.presenter->window_presented();
}

// ---- the widgets ---------------------------------------------------------------------------

std::map<SurfaceId, GtkVideoSurfaces::Host>::iterator GtkVideoSurfaces::host_of(GtkWidget* area) {
  return std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& entry) { return entry.second.area() == area; });
}

void GtkVideoSurfaces::on_realize(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  // The surface's windows take no input: its overlay window and, for a GL
  // area, the area's own input window.
  if (GdkWindow* window = gtk_widget_get_window(area)) {
    set_no_input(window);
    GList* children = gdk_window_get_children(window);
    for (GList* child = children; child != nullptr; child = child->next) {
      auto* sub = static_cast<GdkWindow*>(child->data);
      gpointer owner = nullptr;
      gdk_window_get_user_data(sub, &owner);
      if (owner == area) set_no_input(sub);
    }
    g_list_free(children);
  }
  self->watch_window();
  // The overlay's window for a child is made on top of its siblings when the
  // child is first realised: the layers are put back in order.
  self->apply_order();
}

void GtkVideoSurfaces::on_size_allocate(GtkWidget* area, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  auto it = self->host_of(area);
  if (it == self->hosts_.end()) return;
  it->second.box = *allocation;
  it->second.presenter->box_changed();
  self->raise_boxes();
}

void GtkVideoSurfaces::on_map_change(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  auto it = self->host_of(area);
  if (it == self->hosts_.end()) return;
  it->second.presenter->map_changed();
  if (gtk_widget_get_mapped(area)) gtk_widget_queue_draw(area);
  self->raise_boxes();
}

std::optional<SurfaceState> GtkVideoSurfaces::surface_state(SurfaceId id) const {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second.state;
}

void GtkVideoSurfaces::set_layer(SurfaceId id, bool above) {
  std::erase(below_, id);
  std::erase(above_, id);
  (above ? above_ : below_).push_back(id);  // joins its layer on top
}

void GtkVideoSurfaces::show_surface(SurfaceId id, SurfaceRect rect, SurfaceLayer layer) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  const bool above = layer == SurfaceLayer::Above;
  Host& host = it->second;
  const bool was_shown_here = host.state.visible && host.state.above == above;
  host.state = {true, rect, above};
  if (!was_shown_here) {
    set_layer(id, above);
    apply_order();
  }
  gtk_widget_show(host.area());
  gtk_widget_queue_resize(host.area());
}

void GtkVideoSurfaces::place_hidden(SurfaceId id, SurfaceRect rect, SurfaceLayer layer) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  std::erase(below_, id);
  std::erase(above_, id);
  it->second.state = {false, rect, layer == SurfaceLayer::Above};
  gtk_widget_hide(it->second.area());
  release_if_idle(it->second);
}

void GtkVideoSurfaces::hide_surface(SurfaceId id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  std::erase(below_, id);
  std::erase(above_, id);
  it->second.state.visible = false;
  gtk_widget_hide(it->second.area());
  release_if_idle(it->second);
}

std::vector<SurfaceId> GtkVideoSurfaces::stacking(SurfaceLayer layer) const {
  return layer == SurfaceLayer::Above ? above_ : below_;
}

void GtkVideoSurfaces::restack(SurfaceLayer layer, const std::vector<SurfaceId>& bottom_to_top) {
  (layer == SurfaceLayer::Above ? above_ : below_) = bottom_to_top;
  apply_order();
}

// Overlay order: the lower layer, the page, the upper layer, then hidden surfaces.
void GtkVideoSurfaces::apply_order() {
  if (!GTK_IS_WIDGET(web_view_)) return;
  int index = 0;
  auto put = [&](GtkWidget* child) { gtk_overlay_reorder_overlay(overlay_, child, index++); };
  for (SurfaceId id : below_) put(hosts_.at(id).area());
  put(web_view_);
  for (SurfaceId id : above_) put(hosts_.at(id).area());
  for (auto& [id, host] : hosts_) {
    if (!host.state.visible) put(host.area());
  }
  raise_boxes();
}

// The boxes' own X windows lie over the whole window's drawing, in the
// layers' order: the lower layer first (the page is blended over each of
// them by its presenter), then the upper.
void GtkVideoSurfaces::raise_boxes() {
  for (SurfaceId id : below_) hosts_.at(id).presenter->raise();
  for (SurfaceId id : above_) hosts_.at(id).presenter->raise();
}

void GtkVideoSurfaces::set_backdrop_shown(bool shown) {
  backdrop_shown_ = shown;
  if (backdrop_ != nullptr) gtk_widget_queue_draw(backdrop_);
}

core::Result<void> GtkVideoSurfaces::run_on_main_thread(std::function<void()> work) {
  return gtk::run_on_main_thread(std::move(work));
}

gboolean GtkVideoSurfaces::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  for (auto& [id, host] : self->hosts_) {
    if (host.area() != child) continue;
    // Device pixels to the toolkit's units, once. At a scale above 1 an edge
    // of the page's box can fall inside a unit: the area takes the whole
    // units inside the box, so that the picture never covers the page's
    // pixels around it (an edge inside a unit leaves less than a unit of the
    // box's own background).
    const double s = self->scale();
    const SurfaceRect& rect = host.state.rect;
    const auto unit = [s](double device, bool up) {
      const double units = up ? std::ceil(device / s) : std::floor(device / s);
      return static_cast<std::int64_t>(std::clamp(units, -2147483648.0, 2147483647.0));
    };
    const std::int64_t left = unit(rect.x, true);
    const std::int64_t top = unit(rect.y, true);
    const std::int64_t right = unit(static_cast<double>(rect.x) + rect.width, false);
    const std::int64_t bottom = unit(static_cast<double>(rect.y) + rect.height, false);
    out->x = static_cast<int>(left);
    out->y = static_cast<int>(top);
    out->width = static_cast<int>(std::clamp<std::int64_t>(right - left, 1, INT32_MAX));
    out->height = static_cast<int>(std::clamp<std::int64_t>(bottom - top, 1, INT32_MAX));
    // The picture keeps the box's own size; the area shows the part of it
    // inside its whole units (none of the box's shape is lost to them).
    host.frame = {rect.width, rect.height, static_cast<int>(left * s - rect.x), static_cast<int>(top * s - rect.y)};
    return TRUE;
  }
  return FALSE;  // the page fills the overlay
}

gboolean GtkVideoSurfaces::on_backdrop_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  if (!static_cast<GtkVideoSurfaces*>(data)->backdrop_shown_) return FALSE;
  cairo_set_source_rgb(cr, kBackdropRed, kBackdropGreen, kBackdropBlue);
  cairo_paint(cr);
  return FALSE;
}

}  // namespace vantorel::platform::gtk
