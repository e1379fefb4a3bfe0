#include "platform/gtk/gl_surface.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_path.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr unsigned kGlFramebufferBinding = 0x8CA6;  // GL_FRAMEBUFFER_BINDING
using GlGetIntegerv = void (*)(unsigned, int*);

}  // namespace

GlSurface::GlSurface(PresenterWindow& window)
    : area_(gtk_gl_area_new()), window_(window), self_link_(std::make_shared<GlSurface*>(this)) {
  g_object_ref_sink(area_);
  gtk_gl_area_set_auto_render(GTK_GL_AREA(area_), FALSE);  // drawn when a new frame is due
  g_signal_connect(area_, "render", G_CALLBACK(&GlSurface::on_render), this);
  g_signal_connect(area_, "realize", G_CALLBACK(&GlSurface::on_realize), this);
  g_signal_connect(area_, "unrealize", G_CALLBACK(&GlSurface::on_unrealize), this);
}

GlSurface::~GlSurface() {
  *self_link_ = nullptr;
  detach();
  renderer_ = nullptr;
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
}

core::Result<void> GlSurface::attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string&, int, int) {
  detach();
  renderer_ = std::move(renderer);
  if (!renderer_) return {};
  // A hidden surface released earlier is realised again: libmpv's video
  // output needs its render context while the slot plays unseen too.
  GtkWidget* parent = gtk_widget_get_parent(area_);
  if (!gtk_widget_get_realized(area_) && parent != nullptr && gtk_widget_get_realized(parent)) {
    realizing_ = true;
    gtk_widget_realize(area_);
    realizing_ = false;
  }
  if (!gtk_widget_get_realized(area_)) return {};  // attached once it is realised
  auto attached = attach_now();
  if (!attached) renderer_ = nullptr;
  return attached;
}

core::Result<void> GlSurface::attach_now() {
  gtk_gl_area_make_current(GTK_GL_AREA(area_));
  if (GError* error = gtk_gl_area_get_error(GTK_GL_AREA(area_))) {
    return core::fail(
        core::AppError::general(fmt::format("Video yüzeyi için GL bağlamı oluşturulamadı: {}", error->message)));
  }
  // libmpv may raise a frame notice on any thread, the main thread included
  // (inside a render call), and no render call may be made from within it:
  // the check always runs later, from the loop.
  std::weak_ptr<GlSurface*> link = self_link_;
  auto frame_due = [link] {
    (void)post_to_main_loop([link] {
      if (auto self = link.lock(); self && *self != nullptr) (*self)->frame_due();
    });
  };
  if (auto ready = renderer_->attach(VideoPath::Gl, &gl_proc, std::move(frame_due)); !ready) return ready;
  attached_ = true;
  return {};
}

void GlSurface::detach() {
  unbind();
  renderer_ = nullptr;
}

// What the renderer made goes with the area's GL context; the renderer stays
// and is attached again when the area is realised again.
void GlSurface::unbind() {
  if (!attached_) return;
  attached_ = false;
  if (gtk_widget_get_realized(area_)) gtk_gl_area_make_current(GTK_GL_AREA(area_));
  renderer_->detach();
  presented_pending_ = false;
  render_owed_ = false;
}

void GlSurface::frame_due() {
  if (!attached_ || !gtk_widget_get_realized(area_)) return;
  gtk_gl_area_make_current(GTK_GL_AREA(area_));
  // libmpv announces a frame once: one announced and not yet rendered is
  // still owed, and its video output waits for it.
  const bool fresh = renderer_->has_new_frame();
  if (!fresh && !render_owed_) return;
  if (gtk_widget_is_drawable(area_)) {
    render_owed_ = true;
    gtk_gl_area_queue_render(GTK_GL_AREA(area_));
    return;
  }
  skip_frame();
}

// Not seen: the frame is taken without drawing it, and nothing is painted.
void GlSurface::skip_frame() {
  render_owed_ = false;
  renderer_->skip_frame();
  renderer_->frame_presented();
  ++skipped_;
}

gboolean GlSurface::on_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
  auto* self = static_cast<GlSurface*>(data);
  if (!self->attached_) return FALSE;
  int framebuffer = 0;
  static auto get_integer = reinterpret_cast<GlGetIntegerv>(gl_proc(nullptr, "glGetIntegerv"));
  if (get_integer != nullptr) get_integer(kGlFramebufferBinding, &framebuffer);
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(area)), 1);
  self->renderer_->draw_gl(framebuffer, gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale,
                           gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale);
  self->render_owed_ = false;
  ++self->frames_;
  self->presented_pending_ = true;
  return TRUE;
}

void GlSurface::window_presented() {
  if (!presented_pending_ || !attached_ || !gtk_widget_get_realized(area_)) return;
  presented_pending_ = false;
  gtk_gl_area_make_current(GTK_GL_AREA(area_));
  renderer_->frame_presented();
}

void GlSurface::map_changed() {
  if (!attached_ || !render_owed_ || !gtk_widget_get_realized(area_)) return;
  // A frame owed to an area that went out of sight is taken without
  // drawing; one owed to an area that came into sight is drawn.
  gtk_gl_area_make_current(GTK_GL_AREA(area_));
  if (!gtk_widget_get_mapped(area_)) {
    skip_frame();
  } else {
    gtk_gl_area_queue_render(GTK_GL_AREA(area_));
  }
}

void GlSurface::on_realize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GlSurface*>(data);
  if (self->realizing_ || !self->renderer_ || self->attached_) return;  // attach goes on from there
  if (auto attached = self->attach_now(); !attached) {
    self->renderer_ = nullptr;
    // Said from the loop: the owner may replace this surface, which it must
    // not do from within the area's realisation.
    std::weak_ptr<GlSurface*> link = self->self_link_;
    (void)post_to_main_loop([link, why = attached.error().message()] {
      if (auto live = link.lock(); live && *live != nullptr) (*live)->window_.cannot_draw((*live)->area_, why);
    });
  }
}

void GlSurface::on_unrealize(GtkWidget*, gpointer data) { static_cast<GlSurface*>(data)->unbind(); }

}  // namespace vantorel::platform::gtk
