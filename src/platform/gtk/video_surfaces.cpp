#include "platform/gtk/video_surfaces.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>

#include "platform/gtk/main_thread.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr double kBackdropRed = 0x0B / 255.0;
constexpr double kBackdropGreen = 0x0D / 255.0;
constexpr double kBackdropBlue = 0x11 / 255.0;

constexpr unsigned kGlFramebufferBinding = 0x8CA6;  // GL_FRAMEBUFFER_BINDING

using GlxGetProcAddress = void* (*)(const unsigned char*);
using GlGetIntegerv = void (*)(unsigned, int*);

// GL entry points through GLX, looked up once in the GL library GTK already uses.
void* gl_proc(void*, const char* name) {
  static GlxGetProcAddress lookup = [] {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl == nullptr) gl = dlopen("libGL.so.1", RTLD_LAZY);
    return gl == nullptr ? nullptr : reinterpret_cast<GlxGetProcAddress>(dlsym(gl, "glXGetProcAddressARB"));
  }();
  return lookup == nullptr ? nullptr : lookup(reinterpret_cast<const unsigned char*>(name));
}

}  // namespace

GtkVideoSurfaces::GtkVideoSurfaces(GtkWindow* window, GtkOverlay* overlay, GtkWidget* backdrop, GtkWidget* web_view)
    : window_(window), overlay_(overlay), backdrop_(backdrop), web_view_(web_view) {
  gtk_widget_set_name(backdrop_, "VantorelBackdrop");
  // The window goes first at exit: from then on there is nothing to lay out.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkVideoSurfaces*>(data);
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
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  if (overlay_ != nullptr) g_signal_handler_disconnect(overlay_, position_handler_);
  if (backdrop_ != nullptr) g_signal_handler_disconnect(backdrop_, draw_handler_);
  for (auto& [id, host] : hosts_) g_signal_handlers_disconnect_by_data(host.area, this);
}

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

core::Result<SurfaceId> GtkVideoSurfaces::create_surface() {
  if (overlay_ == nullptr) return core::fail(core::AppError::general("Ana pencere bulunamadı"));
  GtkWidget* area = gtk_gl_area_new();
  if (area == nullptr) return core::fail(core::AppError::general("Video alt penceresi oluşturulamadı (GtkGLArea)"));
  gtk_widget_set_name(area, "VantorelMpvHost");
  gtk_gl_area_set_auto_render(GTK_GL_AREA(area), FALSE);  // drawn when a new frame is due
  gtk_widget_set_no_show_all(area, TRUE);
  gtk_widget_set_can_focus(area, FALSE);
  g_signal_connect(area, "realize", G_CALLBACK(&on_realize), this);
  g_signal_connect(area, "unrealize", G_CALLBACK(&on_unrealize), this);
  g_signal_connect(area, "render", G_CALLBACK(&on_render), this);
  gtk_overlay_add_overlay(overlay_, area);
  // Clicks reach the page: the surface's window takes no input at all, so the
  // pointer finds the page's window beside it (passing through would only
  // hand clicks to the overlay itself).
  gtk_overlay_set_overlay_pass_through(overlay_, area, TRUE);
  const SurfaceId id = next_id_++;
  hosts_[id].area = area;
  // A surface that goes with its window is forgotten.
  g_signal_connect(area, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto* self = static_cast<GtkVideoSurfaces*>(data);
                     for (auto it = self->hosts_.begin(); it != self->hosts_.end(); ++it) {
                       if (it->second.area != gone) continue;
                       *it->second.alive = false;
                       std::erase(self->below_, it->first);
                       std::erase(self->above_, it->first);
                       self->hosts_.erase(it);
                       return;
                     }
                   }),
                   this);
  apply_order();
  return id;
}

void GtkVideoSurfaces::destroy_surface(SurfaceId id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  gtk_widget_destroy(it->second.area);  // unrealises first; its destroy handler forgets it
}

std::optional<SurfaceState> GtkVideoSurfaces::surface_state(SurfaceId id) const {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second.state;
}

std::uint64_t GtkVideoSurfaces::frames_drawn(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? 0 : it->second.frames;
}

GtkWidget* GtkVideoSurfaces::widget(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.area;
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
  gtk_widget_show(host.area);
  gtk_widget_queue_resize(host.area);
}

void GtkVideoSurfaces::place_hidden(SurfaceId id, SurfaceRect rect, SurfaceLayer layer) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  std::erase(below_, id);
  std::erase(above_, id);
  it->second.state = {false, rect, layer == SurfaceLayer::Above};
  gtk_widget_hide(it->second.area);
  release_if_idle(it->second);
}

void GtkVideoSurfaces::hide_surface(SurfaceId id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  std::erase(below_, id);
  std::erase(above_, id);
  it->second.state.visible = false;
  gtk_widget_hide(it->second.area);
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
  for (SurfaceId id : below_) put(hosts_.at(id).area);
  put(web_view_);
  for (SurfaceId id : above_) put(hosts_.at(id).area);
  for (auto& [id, host] : hosts_) {
    if (!host.state.visible) put(host.area);
  }
}

void GtkVideoSurfaces::set_backdrop_shown(bool shown) {
  backdrop_shown_ = shown;
  if (backdrop_ != nullptr) gtk_widget_queue_draw(backdrop_);
}

core::Result<void> GtkVideoSurfaces::run_on_main_thread(std::function<void()> work) {
  return gtk::run_on_main_thread(std::move(work));
}

GtkVideoSurfaces::Host* GtkVideoSurfaces::host_of(GtkWidget* area) {
  for (auto& [id, host] : hosts_) {
    if (host.area == area) return &host;
  }
  return nullptr;
}

void GtkVideoSurfaces::start_gl(Host& host) {
  if (host.gl_live || !host.renderer) return;
  // A hidden surface released earlier is realised again: libmpv's video
  // output needs its render context while the slot plays unseen too.
  GtkWidget* parent = gtk_widget_get_parent(host.area);
  if (!gtk_widget_get_realized(host.area) && parent != nullptr && gtk_widget_get_realized(parent)) {
    gtk_widget_realize(host.area);  // its realize handler comes back here
    return;
  }
  if (!gtk_widget_get_realized(host.area)) return;
  gtk_gl_area_make_current(GTK_GL_AREA(host.area));
  if (gtk_gl_area_get_error(GTK_GL_AREA(host.area)) != nullptr) return;
  GtkWidget* area = host.area;
  std::weak_ptr<bool> alive = host.alive;
  std::weak_ptr<SurfaceRenderer> renderer = host.renderer;
  // A new frame: checked and drawn on the main thread, only when there is one.
  // libmpv may raise this on any thread, the main thread included (while it
  // is inside a render call), and no render call may be made from within it:
  // so the check always runs later, from the loop, never inline.
  auto frame_due = [area, alive, renderer] {
    (void)post_to_main_loop([area, alive, renderer] {
      auto live = alive.lock();
      auto r = renderer.lock();
      if (live && *live && r && r->has_new_frame()) gtk_gl_area_queue_render(GTK_GL_AREA(area));
    });
  };
  host.gl_live = host.renderer->gl_ready(&gl_proc, std::move(frame_due)).has_value();
}

void GtkVideoSurfaces::stop_gl(Host& host) {
  if (!host.gl_live) return;
  if (gtk_widget_get_realized(host.area)) gtk_gl_area_make_current(GTK_GL_AREA(host.area));
  host.renderer->gl_released();
  host.gl_live = false;
}

void GtkVideoSurfaces::release_if_idle(Host& host) {
  if (host.renderer || host.state.visible || !gtk_widget_get_realized(host.area)) return;
  // Under a software GL the context, its buffers and the copy the toolkit
  // paints from take several MB per surface: a stopped, hidden slot keeps none.
  gtk_widget_unrealize(host.area);
}

bool GtkVideoSurfaces::set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return false;
  stop_gl(it->second);
  it->second.renderer = std::move(renderer);
  start_gl(it->second);
  release_if_idle(it->second);
  return true;
}

std::shared_ptr<SurfaceRenderer> GtkVideoSurfaces::renderer(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.renderer;
}

void GtkVideoSurfaces::on_realize(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  // The surface's windows take no input: its overlay window and the GL
  // area's own input window.
  if (GdkWindow* window = gtk_widget_get_window(area)) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(window, none, 0, 0);
    GList* children = gdk_window_get_children(window);
    for (GList* child = children; child != nullptr; child = child->next) {
      auto* sub = static_cast<GdkWindow*>(child->data);
      gpointer owner = nullptr;
      gdk_window_get_user_data(sub, &owner);
      if (owner == area) gdk_window_input_shape_combine_region(sub, none, 0, 0);
    }
    g_list_free(children);
    cairo_region_destroy(none);
  }
  if (Host* host = self->host_of(area)) self->start_gl(*host);
}

void GtkVideoSurfaces::on_unrealize(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  if (Host* host = self->host_of(area)) self->stop_gl(*host);
}

gboolean GtkVideoSurfaces::on_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(GTK_WIDGET(area));
  if (host == nullptr || !host->gl_live) return FALSE;
  int framebuffer = 0;
  static auto get_integer = reinterpret_cast<GlGetIntegerv>(gl_proc(nullptr, "glGetIntegerv"));
  if (get_integer != nullptr) get_integer(kGlFramebufferBinding, &framebuffer);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
  host->renderer->draw(framebuffer, gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale,
                       gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale);
  ++host->frames;
  return TRUE;
}

gboolean GtkVideoSurfaces::on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  for (const auto& [id, host] : self->hosts_) {
    if (host.area != child) continue;
    // Device pixels to the toolkit's units, once.
    const double s = self->scale();
    out->x = static_cast<int>(std::floor(host.state.rect.x / s));
    out->y = static_cast<int>(std::floor(host.state.rect.y / s));
    out->width = std::max(static_cast<int>(std::ceil(host.state.rect.width / s)), 1);
    out->height = std::max(static_cast<int>(std::ceil(host.state.rect.height / s)), 1);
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
