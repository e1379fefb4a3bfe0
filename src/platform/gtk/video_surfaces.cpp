#include "platform/gtk/video_surfaces.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "platform/gtk/main_thread.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr double kBackdropRed = 0x0B / 255.0;
constexpr double kBackdropGreen = 0x0D / 255.0;
constexpr double kBackdropBlue = 0x11 / 255.0;

// The few GL names the read-back needs (the renderer brings its own).
constexpr unsigned kGlFramebuffer = 0x8D40;          // GL_FRAMEBUFFER
constexpr unsigned kGlRenderbuffer = 0x8D41;         // GL_RENDERBUFFER
constexpr unsigned kGlRgba8 = 0x8058;                // GL_RGBA8
constexpr unsigned kGlColorAttachment0 = 0x8CE0;     // GL_COLOR_ATTACHMENT0
constexpr unsigned kGlFramebufferComplete = 0x8CD5;  // GL_FRAMEBUFFER_COMPLETE
constexpr unsigned kGlPixelPackBuffer = 0x88EB;      // GL_PIXEL_PACK_BUFFER
constexpr unsigned kGlPackAlignment = 0x0D05;        // GL_PACK_ALIGNMENT
constexpr unsigned kGlPackRowLength = 0x0D02;        // GL_PACK_ROW_LENGTH
constexpr unsigned kGlBgra = 0x80E1;                 // GL_BGRA
constexpr unsigned kGlUnsignedInt8888Rev = 0x8367;   // GL_UNSIGNED_INT_8_8_8_8_REV

using GlxGetProcAddress = void* (*)(const unsigned char*);

// GL entry points through GLX, looked up once in the GL library GTK already uses.
void* gl_proc(void*, const char* name) {
  static GlxGetProcAddress lookup = [] {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl == nullptr) gl = dlopen("libGL.so.1", RTLD_LAZY);
    return gl == nullptr ? nullptr : reinterpret_cast<GlxGetProcAddress>(dlsym(gl, "glXGetProcAddressARB"));
  }();
  return lookup == nullptr ? nullptr : lookup(reinterpret_cast<const unsigned char*>(name));
}

struct GlCalls {
  void (*gen_framebuffers)(int, unsigned*) = nullptr;
  void (*delete_framebuffers)(int, const unsigned*) = nullptr;
  void (*bind_framebuffer)(unsigned, unsigned) = nullptr;
  unsigned (*check_framebuffer_status)(unsigned) = nullptr;
  void (*gen_renderbuffers)(int, unsigned*) = nullptr;
  void (*delete_renderbuffers)(int, const unsigned*) = nullptr;
  void (*bind_renderbuffer)(unsigned, unsigned) = nullptr;
  void (*renderbuffer_storage)(unsigned, unsigned, int, int) = nullptr;
  void (*framebuffer_renderbuffer)(unsigned, unsigned, unsigned, unsigned) = nullptr;
  void (*bind_buffer)(unsigned, unsigned) = nullptr;
  void (*pixel_store)(unsigned, int) = nullptr;
  void (*read_pixels)(int, int, int, int, unsigned, unsigned, void*) = nullptr;
  bool complete = false;
};

const GlCalls& gl_calls() {
  static const GlCalls calls = [] {
    GlCalls c;
    auto get = [](auto& fn, const char* name) { fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(gl_proc(nullptr, name)); };
    get(c.gen_framebuffers, "glGenFramebuffers");
    get(c.delete_framebuffers, "glDeleteFramebuffers");
    get(c.bind_framebuffer, "glBindFramebuffer");
    get(c.check_framebuffer_status, "glCheckFramebufferStatus");
    get(c.gen_renderbuffers, "glGenRenderbuffers");
    get(c.delete_renderbuffers, "glDeleteRenderbuffers");
    get(c.bind_renderbuffer, "glBindRenderbuffer");
    get(c.renderbuffer_storage, "glRenderbufferStorage");
    get(c.framebuffer_renderbuffer, "glFramebufferRenderbuffer");
    get(c.bind_buffer, "glBindBuffer");
    get(c.pixel_store, "glPixelStorei");
    get(c.read_pixels, "glReadPixels");
    c.complete = c.gen_framebuffers && c.delete_framebuffers && c.bind_framebuffer && c.check_framebuffer_status &&
                 c.gen_renderbuffers && c.delete_renderbuffers && c.bind_renderbuffer && c.renderbuffer_storage &&
                 c.framebuffer_renderbuffer && c.bind_buffer && c.pixel_store && c.read_pixels;
    return c;
  }();
  return calls;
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
  for (auto& [id, host] : hosts_) {
    *host.alive = false;
    g_signal_handlers_disconnect_by_data(host.area, this);
    stop_gl(host);
    free_gl(host);
  }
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
  GtkWidget* area = gtk_drawing_area_new();
  if (area == nullptr) return core::fail(core::AppError::general("Video alt penceresi oluşturulamadı"));
  gtk_widget_set_name(area, "VantorelMpvHost");
  // Drawn into the overlay's window for it, like the page: no window of its own.
  gtk_widget_set_has_window(area, FALSE);
  gtk_widget_set_no_show_all(area, TRUE);
  gtk_widget_set_can_focus(area, FALSE);
  g_signal_connect(area, "realize", G_CALLBACK(&on_realize), this);
  g_signal_connect(area, "unrealize", G_CALLBACK(&on_unrealize), this);
  g_signal_connect(area, "draw", G_CALLBACK(&on_draw), this);
  g_signal_connect(area, "size-allocate", G_CALLBACK(&on_size_allocate), this);
  g_signal_connect(area, "map", G_CALLBACK(&on_map_change), this);
  g_signal_connect(area, "unmap", G_CALLBACK(&on_map_change), this);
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

bool GtkVideoSurfaces::make_gl(Host& host) {
  if (host.gl != nullptr) return true;
  if (!gl_calls().complete) return false;
  // A window of its own, never shown: GDK keeps a GL context made for a
  // window's toplevel for good and paints that toplevel through GL from then
  // on; this one is never painted.
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 1;
  attributes.height = 1;
  host.gl_window = gdk_window_new(nullptr, &attributes, 0);
  if (host.gl_window == nullptr) return false;
  GError* error = nullptr;
  host.gl = gdk_window_create_gl_context(host.gl_window, &error);
  if (host.gl != nullptr && !gdk_gl_context_realize(host.gl, &error)) g_clear_object(&host.gl);
  if (host.gl == nullptr) {
    core::log::warn(core::log::kTargetLib, "Video yüzeyi için GL bağlamı oluşturulamadı: {}",
                    error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    gdk_window_destroy(host.gl_window);
    host.gl_window = nullptr;
    return false;
  }
  return true;
}

void GtkVideoSurfaces::free_gl(Host& host) {
  if (host.gl != nullptr) {
    gdk_gl_context_make_current(host.gl);
    const GlCalls& gl = gl_calls();
    if (host.framebuffer != 0) gl.delete_framebuffers(1, &host.framebuffer);
    if (host.colour != 0) gl.delete_renderbuffers(1, &host.colour);
    gdk_gl_context_clear_current();
    g_clear_object(&host.gl);
  }
  host.framebuffer = 0;
  host.colour = 0;
  host.framebuffer_width = 0;
  host.framebuffer_height = 0;
  if (host.gl_window != nullptr) gdk_window_destroy(host.gl_window);
  host.gl_window = nullptr;
}

void GtkVideoSurfaces::start_gl(SurfaceId id, Host& host) {
  if (host.gl_live || !host.renderer) return;
  // A hidden surface released earlier is realised again: libmpv's video
  // output needs its render context while the slot plays unseen too.
  GtkWidget* parent = gtk_widget_get_parent(host.area);
  if (!gtk_widget_get_realized(host.area) && parent != nullptr && gtk_widget_get_realized(parent)) {
    gtk_widget_realize(host.area);  // its realize handler comes back here
    return;
  }
  if (!gtk_widget_get_realized(host.area) || !make_gl(host)) return;
  gdk_gl_context_make_current(host.gl);
  std::weak_ptr<bool> alive = host.alive;
  std::weak_ptr<SurfaceRenderer> renderer = host.renderer;
  // A new frame: checked on the main thread, and the surface's box painted
  // again only when there is one. libmpv may raise this on any thread, the
  // main thread included (while it is inside a render call), and no render
  // call may be made from within it: so the check always runs later, from
  // the loop, never inline.
  auto frame_due = [this, id, alive, renderer] {
    (void)post_to_main_loop([this, id, alive, renderer] {
      auto live = alive.lock();
      if (!live || !*live) return;
      auto r = renderer.lock();
      auto it = hosts_.find(id);
      if (!r || it == hosts_.end() || !it->second.gl_live) return;
      if (!r->has_new_frame()) return;
      it->second.frame_waiting = true;
      // A slot playing unseen draws nothing (its frame waits for the next show).
      if (gtk_widget_is_drawable(it->second.area)) repaint_box(it->second.area, it->second.box);
    });
  };
  host.gl_live = host.renderer->gl_ready(&gl_proc, std::move(frame_due)).has_value();
  gdk_gl_context_clear_current();
  if (!host.gl_live) free_gl(host);
}

void GtkVideoSurfaces::stop_gl(Host& host) {
  if (!host.gl_live) return;
  gdk_gl_context_make_current(host.gl);
  host.renderer->gl_released();
  gdk_gl_context_clear_current();
  host.gl_live = false;
  host.frame_waiting = false;
  free_gl(host);
}

void GtkVideoSurfaces::release_if_idle(Host& host) {
  if (host.renderer || host.state.visible || !gtk_widget_get_realized(host.area)) return;
  // A stopped, hidden slot keeps neither GL (under a software GL its context
  // and buffers take several MB) nor its last picture.
  gtk_widget_unrealize(host.area);
}

void GtkVideoSurfaces::render_frame(Host& host, int width, int height) {
  const GlCalls& gl = gl_calls();
  gdk_gl_context_make_current(host.gl);
  if (width != host.framebuffer_width || height != host.framebuffer_height || host.framebuffer == 0) {
    if (host.framebuffer == 0) gl.gen_framebuffers(1, &host.framebuffer);
    if (host.colour == 0) gl.gen_renderbuffers(1, &host.colour);
    gl.bind_renderbuffer(kGlRenderbuffer, host.colour);
    gl.renderbuffer_storage(kGlRenderbuffer, kGlRgba8, width, height);
    gl.bind_framebuffer(kGlFramebuffer, host.framebuffer);
    gl.framebuffer_renderbuffer(kGlFramebuffer, kGlColorAttachment0, kGlRenderbuffer, host.colour);
    if (gl.check_framebuffer_status(kGlFramebuffer) != kGlFramebufferComplete) {
      gdk_gl_context_clear_current();
      return;
    }
    host.framebuffer_width = width;
    host.framebuffer_height = height;
  }
  if (host.picture == nullptr || cairo_image_surface_get_width(host.picture) != width ||
      cairo_image_surface_get_height(host.picture) != height) {
    if (host.picture != nullptr) cairo_surface_destroy(host.picture);
    // Video is opaque: the read-back alpha is left out.
    host.picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  }
  host.renderer->draw(static_cast<int>(host.framebuffer), width, height);
  // The renderer leaves its own state behind: the read-back sets what it needs.
  gl.bind_framebuffer(kGlFramebuffer, host.framebuffer);
  gl.bind_buffer(kGlPixelPackBuffer, 0);
  gl.pixel_store(kGlPackAlignment, 4);
  gl.pixel_store(kGlPackRowLength, cairo_image_surface_get_stride(host.picture) / 4);
  cairo_surface_flush(host.picture);
  // Packed 0xAARRGGBB words, cairo's own layout on either byte order; the
  // renderer put the picture's top row first.
  gl.read_pixels(0, 0, width, height, kGlBgra, kGlUnsignedInt8888Rev, cairo_image_surface_get_data(host.picture));
  gl.pixel_store(kGlPackRowLength, 0);
  cairo_surface_mark_dirty(host.picture);
  gdk_gl_context_clear_current();
  ++host.frames;
}

bool GtkVideoSurfaces::set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return false;
  stop_gl(it->second);
  it->second.renderer = std::move(renderer);
  start_gl(id, it->second);
  release_if_idle(it->second);
  return true;
}

std::shared_ptr<SurfaceRenderer> GtkVideoSurfaces::renderer(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.renderer;
}

void GtkVideoSurfaces::on_realize(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  // The surface's window (the overlay's window for it) takes no input.
  if (GdkWindow* window = gtk_widget_get_window(area)) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(window, none, 0, 0);
    cairo_region_destroy(none);
  }
  for (auto& [id, host] : self->hosts_) {
    if (host.area == area) self->start_gl(id, host);
  }
}

void GtkVideoSurfaces::on_unrealize(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(area);
  if (host == nullptr) return;
  self->stop_gl(*host);
  if (host->picture != nullptr) cairo_surface_destroy(host->picture);
  host->picture = nullptr;
}

gboolean GtkVideoSurfaces::on_draw(GtkWidget* area, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(area);
  if (host == nullptr) return FALSE;
  const int scale = std::max(gtk_widget_get_scale_factor(area), 1);
  const int width = gtk_widget_get_allocated_width(area) * scale;
  const int height = gtk_widget_get_allocated_height(area) * scale;
  // Drawn again for a new frame or a new size; any other paint (the page
  // changing above it) shows the last frame as it is.
  const bool resized = host->picture == nullptr || cairo_image_surface_get_width(host->picture) != width ||
                       cairo_image_surface_get_height(host->picture) != height;
  if (host->gl_live && width > 0 && height > 0 && (host->frame_waiting || resized)) {
    host->frame_waiting = false;
    self->render_frame(*host, width, height);
  }
  if (host->picture == nullptr || cairo_image_surface_get_width(host->picture) < width ||
      cairo_image_surface_get_height(host->picture) < height) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  if (host->picture != nullptr) {
    cairo_surface_set_device_scale(host->picture, scale, scale);
    cairo_set_source_surface(cr, host->picture, 0, 0);
    cairo_paint(cr);
  }
  return TRUE;
}

void GtkVideoSurfaces::repaint_box(GtkWidget* area, const GdkRectangle& box) {
  gtk_widget_queue_draw(area);
  if (web_view_ == nullptr || box.width <= 0 || box.height <= 0) return;
  int x = 0;
  int y = 0;
  if (!gtk_widget_translate_coordinates(area, web_view_, 0, 0, &x, &y)) return;
  const int page_height = gtk_widget_get_allocated_height(web_view_);
  gtk_widget_queue_draw_area(web_view_, x, page_height - y - box.height, box.width, box.height);
}

void GtkVideoSurfaces::on_size_allocate(GtkWidget* area, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(area);
  if (host == nullptr) return;
  const GdkRectangle before = host->box;
  host->box = *allocation;
  if (!gtk_widget_get_mapped(area) || gdk_rectangle_equal(&before, allocation)) return;
  // The toolkit paints the old and the new box again; the page's mirrored
  // parts of both go with them. The old box is given in the page's
  // coordinates through the widget's new place, so it is shifted back.
  self->repaint_box(area, *allocation);
  if (self->web_view_ != nullptr && before.width > 0 && before.height > 0) {
    int x = 0;
    int y = 0;
    if (gtk_widget_translate_coordinates(area, self->web_view_, before.x - allocation->x, before.y - allocation->y, &x,
                                         &y)) {
      const int page_height = gtk_widget_get_allocated_height(self->web_view_);
      gtk_widget_queue_draw_area(self->web_view_, x, page_height - y - before.height, before.width, before.height);
    }
  }
}

void GtkVideoSurfaces::on_map_change(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  if (Host* host = self->host_of(area)) self->repaint_box(area, host->box);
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
