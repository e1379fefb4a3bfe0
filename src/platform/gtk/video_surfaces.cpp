#include "platform/gtk/video_surfaces.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "platform/gtk/main_thread.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr double kBackdropRed = 0x0B / 255.0;
constexpr double kBackdropGreen = 0x0D / 255.0;
constexpr double kBackdropBlue = 0x11 / 255.0;

constexpr unsigned kGlFramebufferBinding = 0x8CA6;  // GL_FRAMEBUFFER_BINDING
constexpr unsigned kGlRenderer = 0x1F01;            // GL_RENDERER
constexpr const char* kSelfKey = "vantorel-video-surfaces";
constexpr const char* kPathVariable = "VANTOREL_VIDEO";

using GlxGetProcAddress = void* (*)(const unsigned char*);
using GlGetIntegerv = void (*)(unsigned, int*);
using GlGetString = const unsigned char* (*)(unsigned);

// GL entry points through GLX, looked up once in the GL library GTK already uses.
void* gl_proc(void*, const char* name) {
  static GlxGetProcAddress lookup = [] {
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl == nullptr) gl = dlopen("libGL.so.1", RTLD_LAZY);
    return gl == nullptr ? nullptr : reinterpret_cast<GlxGetProcAddress>(dlsym(gl, "glXGetProcAddressARB"));
  }();
  return lookup == nullptr ? nullptr : lookup(reinterpret_cast<const unsigned char*>(name));
}

// What the display's GL is: its renderer string, or why there is none. The
// context is made on a window of its own that is never shown, and given back
// at once (GDK paints a toplevel that has had a GL context through GL for
// good, so the main window never gets one here).
struct GlProbe {
  bool available = false;
  std::string renderer;
  std::string failure;
};

GlProbe probe_gl() {
  GlProbe probe;
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 1;
  attributes.height = 1;
  GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
  if (window == nullptr) {
    probe.failure = "GL denemesi için pencere oluşturulamadı";
    return probe;
  }
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(window, &error);
  if (context != nullptr && !gdk_gl_context_realize(context, &error)) g_clear_object(&context);
  if (context == nullptr) {
    probe.failure = error != nullptr ? error->message : "GL bağlamı oluşturulamadı";
  } else {
    gdk_gl_context_make_current(context);
    auto get_string = reinterpret_cast<GlGetString>(gl_proc(nullptr, "glGetString"));
    const unsigned char* name = get_string != nullptr ? get_string(kGlRenderer) : nullptr;
    if (name != nullptr) {
      probe.available = true;
      probe.renderer = reinterpret_cast<const char*>(name);
    } else {
      probe.failure = "GL çizicisinin adı okunamadı";
    }
    gdk_gl_context_clear_current();
    g_object_unref(context);
  }
  if (error != nullptr) g_error_free(error);
  gdk_window_destroy(window);
  return probe;
}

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

}  // namespace

std::optional<VideoPath> forced_video_path(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (text == "gl") return VideoPath::Gl;
  if (text == "software") return VideoPath::Software;
  return std::nullopt;
}

bool software_gl_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

const char* video_path_name(VideoPath path) { return path == VideoPath::Gl ? "gl" : "software"; }

// ---- the software path's render thread ------------------------------------------------

// One surface's render thread and the pictures it hands over. The thread
// draws into `back`, which it alone touches; a finished picture is swapped
// into `ready` under the lock; the main thread swaps `ready` with the picture
// it paints. No side ever waits for the other beyond a pointer swap, and a
// picture is only ever painted whole.
struct GtkVideoSurfaces::SoftwareDrawer {
  std::mutex mutex;
  std::condition_variable wake;
  // Under the lock:
  bool stop = false;
  bool due = false;     // libmpv may have a new frame
  bool redraw = false;  // the box changed: the current frame is wanted at its new size
  bool seen = false;
  int width = 0;
  int height = 0;
  cairo_surface_t* ready = nullptr;
  bool ready_fresh = false;
  bool repaint_posted = false;
  std::uint64_t skipped = 0;
  // The render thread's own:
  cairo_surface_t* back = nullptr;
  bool allocation_failure_logged = false;
  std::shared_ptr<SurfaceRenderer> renderer;
  std::function<void()> repaint;  // posts a paint of the box to the main loop
  std::thread thread;

  ~SoftwareDrawer() {
    if (back != nullptr) cairo_surface_destroy(back);
    if (ready != nullptr) cairo_surface_destroy(ready);
  }

  // A picture of the size, or nothing when cairo could not make one.
  static cairo_surface_t* make_picture(int width, int height) {
    cairo_surface_t* made = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(width, 1), std::max(height, 1));
    if (cairo_surface_status(made) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(made);
      return nullptr;
    }
    return made;
  }

  void run() {
    for (;;) {
      bool fresh_notice = false;
      bool redraw_wanted = false;
      bool visible = false;
      int w = 0;
      int h = 0;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || due || redraw; });
        if (stop) return;
        fresh_notice = std::exchange(due, false);
        redraw_wanted = std::exchange(redraw, false);
        visible = seen;
        w = width;
        h = height;
      }
      const bool fresh = fresh_notice && renderer->has_new_frame();
      if (!visible || w < 1 || h < 1) {
        if (fresh) {
          renderer->skip_frame();
          std::lock_guard lock(mutex);
          ++skipped;
        }
        continue;
      }
      if (!fresh && !redraw_wanted) continue;
      if (back == nullptr || cairo_image_surface_get_width(back) != w || cairo_image_surface_get_height(back) != h) {
        if (cairo_surface_t* resized = make_picture(w, h)) {
          if (back != nullptr) cairo_surface_destroy(back);
          back = resized;
        } else if (!allocation_failure_logged) {
          // The picture keeps its old size and is painted scaled to the box.
          allocation_failure_logged = true;
          core::log::warn(core::log::kTargetLib, "Video görüntüsü için {}x{} boyutunda bellek ayrılamadı", w, h);
        }
      }
      if (back == nullptr) continue;
      cairo_surface_flush(back);
      const SoftwareTarget target{cairo_image_surface_get_width(back), cairo_image_surface_get_height(back),
                                  static_cast<std::size_t>(cairo_image_surface_get_stride(back)),
                                  cairo_image_surface_get_data(back)};
      if (!renderer->draw_software(target)) continue;
      cairo_surface_mark_dirty(back);
      bool post = false;
      {
        std::lock_guard lock(mutex);
        std::swap(back, ready);
        ready_fresh = true;
        post = !std::exchange(repaint_posted, true);
      }
      if (post) repaint();
    }
  }
};

// ---- surfaces ------------------------------------------------------------------------------

GtkVideoSurfaces::GtkVideoSurfaces(GtkWindow* window, GtkOverlay* overlay, GtkWidget* backdrop, GtkWidget* web_view)
    : window_(window), overlay_(overlay), backdrop_(backdrop), web_view_(web_view) {
  gtk_widget_set_name(backdrop_, "VantorelBackdrop");
  const char* no_compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  page_paints_opaque_ = no_compositing != nullptr && no_compositing[0] != '\0' && std::string_view(no_compositing) != "0";
  // Read once, at start: a user can get out of a broken driver with it.
  const char* forced = std::getenv(kPathVariable);
  if (auto path = forced_video_path(forced)) {
    path_ = *path;
    core::log::info(core::log::kTargetLib, "Video yolu: {} ({}={} ile seçildi)", video_path_name(*path), kPathVariable,
                    forced);
    const GlProbe probe = probe_gl();
    page_paints_opaque_ = page_paints_opaque_ || !probe.available;
    if (*path == VideoPath::Gl) {
      if (probe.available) {
        core::log::info(core::log::kTargetLib, "GL çizicisi: {}", probe.renderer);
      } else {
        core::log::warn(core::log::kTargetLib, "GL istendi ama yok ({}): videolar açılamayacak", probe.failure);
      }
    }
  } else if (forced != nullptr && forced[0] != '\0') {
    core::log::warn(core::log::kTargetLib, "{}={} tanınmadı (gl ya da software); yol ekrana göre seçilecek",
                    kPathVariable, forced);
  }
  // The window goes first at exit: from then on there is nothing to lay out.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkVideoSurfaces*>(data);
                     self->unwatch_window();
                     self->window_ = nullptr;
                     self->overlay_ = nullptr;
                     self->backdrop_ = nullptr;
                     self->web_view_ = nullptr;
                   }),
                   this);
  position_handler_ = g_signal_connect(overlay_, "get-child-position", G_CALLBACK(&on_child_position), this);
  page_draw_handler_ = g_signal_connect(web_view_, "draw", G_CALLBACK(&on_page_draw), this);
  draw_handler_ = g_signal_connect(backdrop_, "draw", G_CALLBACK(&on_backdrop_draw), this);
}

GtkVideoSurfaces::~GtkVideoSurfaces() {
  unwatch_window();
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  if (web_view_ != nullptr) disconnect_handler(web_view_, page_draw_handler_);
  if (overlay_ != nullptr) disconnect_handler(overlay_, position_handler_);
  if (backdrop_ != nullptr) disconnect_handler(backdrop_, draw_handler_);
  for (auto& [id, host] : hosts_) {
    *host.alive = false;
    detach(host);
    g_signal_handlers_disconnect_by_data(host.area, this);
    drop_pictures(host);
  }
}

VideoPath GtkVideoSurfaces::video_path() {
  if (path_) return *path_;
  const GlProbe probe = probe_gl();
  page_paints_opaque_ = page_paints_opaque_ || !probe.available;
  if (!probe.available) {
    path_ = VideoPath::Software;
    core::log::info(core::log::kTargetLib, "Video yolu: software (ekranda GL yok: {})", probe.failure);
  } else if (software_gl_renderer(probe.renderer)) {
    path_ = VideoPath::Software;
    core::log::info(core::log::kTargetLib, "Video yolu: software (GL çizicisi yazılımsal: {})", probe.renderer);
  } else {
    path_ = VideoPath::Gl;
    core::log::info(core::log::kTargetLib, "Video yolu: gl (GL çizicisi: {})", probe.renderer);
  }
  return *path_;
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
  const bool gl = video_path() == VideoPath::Gl;
  GtkWidget* area = gl ? gtk_gl_area_new() : gtk_drawing_area_new();
  if (area == nullptr) return core::fail(core::AppError::general("Video alt penceresi oluşturulamadı"));
  gtk_widget_set_name(area, "VantorelMpvHost");
  if (gl) {
    gtk_gl_area_set_auto_render(GTK_GL_AREA(area), FALSE);  // drawn when a new frame is due
    g_signal_connect(area, "render", G_CALLBACK(&on_render), this);
  } else {
    // Drawn into the overlay's window for it, like the page: no window of its own.
    gtk_widget_set_has_window(area, FALSE);
    g_signal_connect(area, "draw", G_CALLBACK(&on_draw), this);
  }
  gtk_widget_set_no_show_all(area, TRUE);
  gtk_widget_set_can_focus(area, FALSE);
  g_signal_connect(area, "realize", G_CALLBACK(&on_realize), this);
  g_signal_connect(area, "unrealize", G_CALLBACK(&on_unrealize), this);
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
  // A surface that goes with its window is forgotten, its drawing stopped first.
  g_signal_connect(area, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto* self = static_cast<GtkVideoSurfaces*>(data);
                     for (auto it = self->hosts_.begin(); it != self->hosts_.end(); ++it) {
                       if (it->second.area != gone) continue;
                       *it->second.alive = false;
                       self->detach(it->second);
                       drop_pictures(it->second);
                       std::erase(self->below_, it->first);
                       std::erase(self->above_, it->first);
                       self->hosts_.erase(it);
                       return;
                     }
                   }),
                   this);
  apply_order();
  watch_window();
  return id;
}

void GtkVideoSurfaces::destroy_surface(SurfaceId id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return;
  gtk_widget_destroy(it->second.area);  // unrealises first; its destroy handler forgets it
}

std::uint64_t GtkVideoSurfaces::frames_drawn(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? 0 : it->second.frames;
}

std::uint64_t GtkVideoSurfaces::frames_skipped(SurfaceId id) const {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return 0;
  std::uint64_t skipped = it->second.skipped;
  if (it->second.drawer) {
    std::lock_guard lock(it->second.drawer->mutex);
    skipped += it->second.drawer->skipped;
  }
  return skipped;
}

GtkWidget* GtkVideoSurfaces::widget(SurfaceId id) const {
  auto it = hosts_.find(id);
  return it == hosts_.end() ? nullptr : it->second.area;
}

// WebKitGTK 2.50 paints its page in a GTK3 window (a shared-memory or mapped
// buffer, which is what it uses under X11) by flipping the picture top to
// bottom within the height of the buffer it last committed and then filling
// the paint's clip rectangle in the flipped space: the page is drawn only
// where the paint's region meets its own mirror image. A paint of a video
// box under the page alone would leave the page out of the box wherever the
// box and its mirror do not overlap. Every invalidation of the window that
// touches a box of the lower layer is therefore widened to the page's whole
// height in its columns: the paint's extents then span the page from top to
// bottom, their mirror image is the same span, and the page is drawn over
// all of the paint. (The page's buffer is as tall as the page except for a
// moment after a resize; WebKit paints the whole page again once the new
// buffer comes.) Surfaces over the page need none of it.
void GtkVideoSurfaces::on_invalidate(GdkWindow* window, cairo_region_t* region) {
  auto* self = static_cast<GtkVideoSurfaces*>(g_object_get_data(G_OBJECT(window), kSelfKey));
  if (self == nullptr || self->web_view_ == nullptr || self->window_ == nullptr || self->below_.empty()) return;
  GtkWidget* top = GTK_WIDGET(self->window_);
  int page_x = 0;
  int page_y = 0;
  if (!gtk_widget_translate_coordinates(self->web_view_, top, 0, 0, &page_x, &page_y)) return;
  const GdkRectangle page{page_x, page_y, gtk_widget_get_allocated_width(self->web_view_),
                          gtk_widget_get_allocated_height(self->web_view_)};
  cairo_region_t* boxes = cairo_region_create();
  for (SurfaceId id : self->below_) {
    const Host& host = self->hosts_.at(id);
    if (!gtk_widget_get_mapped(host.area)) continue;
    int x = 0;
    int y = 0;
    if (!gtk_widget_translate_coordinates(host.area, top, 0, 0, &x, &y)) continue;
    const cairo_rectangle_int_t box{x, y, host.box.width, host.box.height};
    cairo_region_union_rectangle(boxes, &box);
  }
  cairo_region_t* columns = cairo_region_create();
  const int count = cairo_region_num_rectangles(region);
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t part;
    cairo_region_get_rectangle(region, i, &part);
    if (cairo_region_contains_rectangle(boxes, &part) == CAIRO_REGION_OVERLAP_OUT) continue;
    const cairo_rectangle_int_t column{part.x, page.y, part.width, page.height};
    cairo_region_union_rectangle(columns, &column);
  }
  const cairo_rectangle_int_t page_rect{page.x, page.y, page.width, page.height};
  cairo_region_intersect_rectangle(columns, &page_rect);
  cairo_region_union(region, columns);
  cairo_region_destroy(columns);
  cairo_region_destroy(boxes);
}

// The toplevel and its frame clock are held while watched: either may go
// before this object does at exit.
// Without GL in GTK, WebKitGTK draws its page without accelerated
// compositing, and that drawing copies the page's pixels over whatever lies
// under them (cairo's SOURCE operator), its transparent parts included: in a
// window without an alpha channel the video under the page would turn black.
// Where a video box of the lower layer is under the paint, the page is drawn
// into a group first, and the group over the video.
gboolean GtkVideoSurfaces::on_page_draw(GtkWidget* page, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  if (!self->page_paints_opaque_ || self->drawing_page_ || self->below_.empty()) return FALSE;
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  bool over_video = false;
  for (SurfaceId id : self->below_) {
    const Host& host = self->hosts_.at(id);
    int x = 0;
    int y = 0;
    if (!gtk_widget_get_mapped(host.area) || !gtk_widget_translate_coordinates(host.area, page, 0, 0, &x, &y)) continue;
    const GdkRectangle box{x, y, host.box.width, host.box.height};
    over_video = over_video || gdk_rectangle_intersect(&box, &clip, nullptr);
  }
  if (!over_video) return FALSE;
  self->drawing_page_ = true;
  cairo_push_group(cr);
  GTK_WIDGET_GET_CLASS(page)->draw(page, cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  self->drawing_page_ = false;
  return TRUE;
}

void GtkVideoSurfaces::watch_window() {
  if (window_ == nullptr) return;
  GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(window_));
  if (toplevel != nullptr && toplevel != watched_window_) {
    unwatch_window();
    watched_window_ = GDK_WINDOW(g_object_ref(toplevel));
    g_object_set_data(G_OBJECT(toplevel), kSelfKey, this);
    gdk_window_set_invalidate_handler(toplevel, &on_invalidate);
  }
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_));
  if (clock != nullptr && clock != clock_ && path_ == VideoPath::Gl) {
    if (clock_ != nullptr) {
      disconnect_handler(clock_, after_paint_handler_);
      g_object_unref(clock_);
    }
    clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    after_paint_handler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(&on_after_paint), this);
  }
}

void GtkVideoSurfaces::unwatch_window() {
  if (watched_window_ != nullptr) {
    gdk_window_set_invalidate_handler(watched_window_, nullptr);
    g_object_set_data(G_OBJECT(watched_window_), kSelfKey, nullptr);
    g_object_unref(watched_window_);
    watched_window_ = nullptr;
  }
  if (clock_ != nullptr) {
    // The frame clock is disposed with its window (its handlers go with it)
    // while this object still holds it.
    disconnect_handler(clock_, after_paint_handler_);
    g_object_unref(clock_);
    clock_ = nullptr;
  }
}

// ---- attaching renderers -----------------------------------------------------------------

core::Result<void> GtkVideoSurfaces::set_renderer(SurfaceId id, std::shared_ptr<SurfaceRenderer> renderer) {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return core::fail(core::AppError::general("slotun video yüzeyi yok"));
  Host& host = it->second;
  detach(host);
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
  if (host.attached || !host.renderer) return {};
  std::weak_ptr<bool> alive = host.alive;
  if (video_path() == VideoPath::Gl) {
    // A hidden surface released earlier is realised again: libmpv's video
    // output needs its render context while the slot plays unseen too.
    GtkWidget* parent = gtk_widget_get_parent(host.area);
    if (!gtk_widget_get_realized(host.area) && parent != nullptr && gtk_widget_get_realized(parent)) {
      realizing_ = true;
      gtk_widget_realize(host.area);
      realizing_ = false;
    }
    if (!gtk_widget_get_realized(host.area)) return {};  // attached once it is realised
    gtk_gl_area_make_current(GTK_GL_AREA(host.area));
    if (GError* error = gtk_gl_area_get_error(GTK_GL_AREA(host.area))) {
      return core::fail(core::AppError::general(
          fmt::format("Video yüzeyi için GL bağlamı oluşturulamadı: {}", error->message)));
    }
    // libmpv may raise a frame notice on any thread, the main thread included
    // (inside a render call), and no render call may be made from within it:
    // the check always runs later, from the loop.
    auto frame_due = [this, id, alive] {
      (void)post_to_main_loop([this, id, alive] {
        if (auto live = alive.lock(); live && *live) gl_frame_due(id);
      });
    };
    auto ready = host.renderer->attach(VideoPath::Gl, &gl_proc, std::move(frame_due));
    if (!ready) return ready;
    host.attached = true;
    return {};
  }
  // Software: the first picture is made here, so that a surface that cannot
  // have one fails its load instead of playing behind a black box.
  auto drawer = std::make_unique<SoftwareDrawer>();
  const int s = std::max(gtk_widget_get_scale_factor(host.area), 1);
  const int width = host.box.width > 1 ? host.box.width * s : std::max(host.state.rect.width, 1);
  const int height = host.box.height > 1 ? host.box.height * s : std::max(host.state.rect.height, 1);
  drawer->back = SoftwareDrawer::make_picture(width, height);
  if (drawer->back == nullptr) {
    return core::fail(
        core::AppError::general(fmt::format("Video görüntüsü için bellek ayrılamadı ({}x{})", width, height)));
  }
  SoftwareDrawer* raw = drawer.get();
  auto frame_due = [raw] {
    {
      std::lock_guard lock(raw->mutex);
      raw->due = true;
    }
    raw->wake.notify_one();
  };
  auto ready = host.renderer->attach(VideoPath::Software, nullptr, std::move(frame_due));
  if (!ready) return ready;
  drawer->renderer = host.renderer;
  drawer->repaint = [this, id, alive] {
    (void)post_to_main_loop([this, id, alive] {
      auto live = alive.lock();
      if (!live || !*live) return;
      auto it = hosts_.find(id);
      if (it == hosts_.end() || !it->second.drawer) return;
      {
        std::lock_guard lock(it->second.drawer->mutex);
        it->second.drawer->repaint_posted = false;
      }
      gtk_widget_queue_draw(it->second.area);
    });
  };
  host.drawer = std::move(drawer);
  host.attached = true;
  update_drawer(host);
  const std::string name = fmt::format("video-{}", id);
  raw->thread = std::thread([raw, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    raw->run();
  });
  return {};
}

void GtkVideoSurfaces::detach(Host& host) {
  if (!host.attached) return;
  host.attached = false;
  if (host.drawer) {
    {
      std::lock_guard lock(host.drawer->mutex);
      host.drawer->stop = true;
    }
    host.drawer->wake.notify_one();
    // The render thread never waits for this one: it ends within its current frame.
    if (host.drawer->thread.joinable()) host.drawer->thread.join();
    host.renderer->detach();
    host.drawer.reset();
    return;
  }
  if (gtk_widget_get_realized(host.area)) gtk_gl_area_make_current(GTK_GL_AREA(host.area));
  host.renderer->detach();
  host.presented_pending = false;
  host.render_owed = false;
}

void GtkVideoSurfaces::update_drawer(Host& host) {
  if (!host.drawer) return;
  const int s = std::max(gtk_widget_get_scale_factor(host.area), 1);
  const bool seen = gtk_widget_get_mapped(host.area) && host.box.width > 0 && host.box.height > 0;
  {
    std::lock_guard lock(host.drawer->mutex);
    const int width = host.box.width * s;
    const int height = host.box.height * s;
    if (seen && (!host.drawer->seen || width != host.drawer->width || height != host.drawer->height)) {
      host.drawer->redraw = true;
    }
    host.drawer->seen = seen;
    host.drawer->width = width;
    host.drawer->height = height;
  }
  host.drawer->wake.notify_one();
}

void GtkVideoSurfaces::release_if_idle(Host& host) {
  if (host.renderer || host.state.visible || !gtk_widget_get_realized(host.area)) return;
  // A stopped, hidden slot keeps neither GL (under a software GL its context
  // and buffers take several MB) nor its last picture.
  gtk_widget_unrealize(host.area);
}

// ---- drawing -------------------------------------------------------------------------------

void GtkVideoSurfaces::gl_frame_due(SurfaceId id) {
  auto it = hosts_.find(id);
  if (it == hosts_.end() || !it->second.attached || !gtk_widget_get_realized(it->second.area)) return;
  Host& host = it->second;
  gtk_gl_area_make_current(GTK_GL_AREA(host.area));
  // libmpv announces a frame once: one announced and not yet rendered is
  // still owed, and its video output waits for it.
  const bool fresh = host.renderer->has_new_frame();
  if (!fresh && !host.render_owed) return;
  if (gtk_widget_is_drawable(host.area)) {
    host.render_owed = true;
    gtk_gl_area_queue_render(GTK_GL_AREA(host.area));
    return;
  }
  skip_gl_frame(host);
}

// Not seen: the frame is taken without drawing it, and nothing is painted.
void GtkVideoSurfaces::skip_gl_frame(Host& host) {
  host.render_owed = false;
  host.renderer->skip_frame();
  host.renderer->frame_presented();
  ++host.skipped;
}

gboolean GtkVideoSurfaces::on_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(GTK_WIDGET(area));
  if (host == nullptr || !host->attached) return FALSE;
  int framebuffer = 0;
  static auto get_integer = reinterpret_cast<GlGetIntegerv>(gl_proc(nullptr, "glGetIntegerv"));
  if (get_integer != nullptr) get_integer(kGlFramebufferBinding, &framebuffer);
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(area)), 1);
  host->renderer->draw_gl(framebuffer, gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale,
                          gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale);
  host->render_owed = false;
  ++host->frames;
  host->presented_pending = true;
  return TRUE;
}

void GtkVideoSurfaces::on_after_paint(GdkFrameClock*, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  // The window's paint is presented: each frame drawn in it is reported.
  for (auto& [id, host] : self->hosts_) {
    if (!host.presented_pending || !host.attached || !gtk_widget_get_realized(host.area)) continue;
    host.presented_pending = false;
    gtk_gl_area_make_current(GTK_GL_AREA(host.area));
    host.renderer->frame_presented();
  }
}

gboolean GtkVideoSurfaces::on_draw(GtkWidget* area, cairo_t* cr, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(area);
  if (host == nullptr) return FALSE;
  self->paint_software(*host, cr, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
  return TRUE;
}

void GtkVideoSurfaces::paint_software(Host& host, cairo_t* cr, int width, int height) {
  if (host.drawer) {
    bool took = false;
    {
      std::lock_guard lock(host.drawer->mutex);
      if (host.drawer->ready_fresh) {
        std::swap(host.front, host.drawer->ready);
        host.drawer->ready_fresh = false;
        took = true;
      }
    }
    if (took) {
      ++host.frames;
      host.shown_stale = true;
    }
  }
  if (host.front == nullptr || width < 1 || height < 1) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return;
  }
  const int picture_width = cairo_image_surface_get_width(host.front);
  const int picture_height = cairo_image_surface_get_height(host.front);
  // The picture is sent to the X server once, into a pixmap of the box's
  // own, and the window's paints copy it from there. They pass over a box
  // for every frame of a box above or below it and for every change of the
  // page over it; an image sent with each of them cost the server a fresh
  // pixmap every time (a busy server also delays the main loop, which waits
  // on it once a frame).
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_XLIB) {
    if (host.shown != nullptr && (host.shown_width != picture_width || host.shown_height != picture_height)) {
      cairo_surface_destroy(host.shown);
      host.shown = nullptr;
    }
    if (host.shown == nullptr) {
      cairo_surface_t* made = cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR, picture_width, picture_height);
      if (cairo_surface_status(made) == CAIRO_STATUS_SUCCESS && cairo_surface_get_type(made) == CAIRO_SURFACE_TYPE_XLIB) {
        cairo_surface_set_device_scale(made, 1, 1);
        host.shown = made;
        host.shown_width = picture_width;
        host.shown_height = picture_height;
        host.shown_stale = true;
      } else {
        cairo_surface_destroy(made);
      }
    }
    if (host.shown != nullptr && host.shown_stale) {
      cairo_surface_set_device_scale(host.front, 1, 1);
      cairo_t* upload = cairo_create(host.shown);
      cairo_set_operator(upload, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(upload, host.front, 0, 0);
      cairo_paint(upload);
      cairo_destroy(upload);
      host.shown_stale = false;
    }
  }
  cairo_surface_t* picture = host.shown != nullptr && !host.shown_stale ? host.shown : host.front;
  // The picture fills the box; one of another size (the box has just
  // changed, its frame at the new size is on its way) is scaled to it whole.
  cairo_save(cr);
  cairo_surface_set_device_scale(picture, 1, 1);
  cairo_scale(cr, static_cast<double>(width) / picture_width, static_cast<double>(height) / picture_height);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
}

void GtkVideoSurfaces::drop_pictures(Host& host) {
  if (host.front != nullptr) cairo_surface_destroy(host.front);
  if (host.shown != nullptr) cairo_surface_destroy(host.shown);
  host.front = nullptr;
  host.shown = nullptr;
  host.shown_stale = true;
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
  if (self->realizing_) return;  // attach goes on from there
  for (auto& [id, host] : self->hosts_) {
    if (host.area != area || !host.renderer || host.attached || self->video_path() != VideoPath::Gl) continue;
    if (auto attached = self->attach(id, host); !attached) {
      core::log::warn(core::log::kTargetLib, "Video yüzeyi çizemiyor: {}", attached.error().display_text());
    }
  }
}

void GtkVideoSurfaces::on_unrealize(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(area);
  if (host == nullptr) return;
  if (self->video_path() == VideoPath::Gl) self->detach(*host);
  drop_pictures(*host);
}

void GtkVideoSurfaces::on_size_allocate(GtkWidget* area, GdkRectangle* allocation, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(area);
  if (host == nullptr) return;
  host->box = *allocation;
  self->update_drawer(*host);
}

void GtkVideoSurfaces::on_map_change(GtkWidget* area, gpointer data) {
  auto* self = static_cast<GtkVideoSurfaces*>(data);
  Host* host = self->host_of(area);
  if (host == nullptr) return;
  self->update_drawer(*host);
  if (GTK_IS_GL_AREA(area) && host->attached && host->render_owed && gtk_widget_get_realized(area)) {
    // A frame owed to an area that went out of sight is taken without
    // drawing; one owed to an area that came into sight is drawn.
    gtk_gl_area_make_current(GTK_GL_AREA(area));
    if (!gtk_widget_get_mapped(area)) {
      self->skip_gl_frame(*host);
    } else {
      gtk_gl_area_queue_render(GTK_GL_AREA(area));
    }
  }
  if (gtk_widget_get_mapped(area)) gtk_widget_queue_draw(area);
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
