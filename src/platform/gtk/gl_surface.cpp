#include "platform/gtk/gl_surface.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/video_path.hpp"

namespace vantorel::platform::gtk {

namespace {

constexpr unsigned kGlFramebufferBinding = 0x8CA6;  // GL_FRAMEBUFFER_BINDING
constexpr unsigned kGlFramebuffer = 0x8D40;         // GL_FRAMEBUFFER
constexpr unsigned kGlReadFramebuffer = 0x8CA8;     // GL_READ_FRAMEBUFFER
constexpr unsigned kGlDrawFramebuffer = 0x8CA9;     // GL_DRAW_FRAMEBUFFER
constexpr unsigned kGlFramebufferComplete = 0x8CD5;
constexpr unsigned kGlColorAttachment0 = 0x8CE0;
constexpr unsigned kGlTexture2d = 0x0DE1;
constexpr unsigned kGlTextureBinding2d = 0x8069;
constexpr unsigned kGlTextureMinFilter = 0x2801;
constexpr unsigned kGlTextureMagFilter = 0x2800;
constexpr unsigned kGlNearest = 0x2600;
constexpr unsigned kGlRgba8 = 0x8058;
constexpr unsigned kGlRgba = 0x1908;
constexpr unsigned kGlUnsignedByte = 0x1401;
constexpr unsigned kGlScissorTest = 0x0C11;
constexpr unsigned kGlColorBufferBit = 0x00004000;
using GlGetIntegerv = void (*)(unsigned, int*);

// The GL calls a framed picture needs (GL 3.0 / GLES 3.0, as GTK's GL areas have).
struct FramingCalls {
  void (*gen_textures)(int, unsigned*);
  void (*delete_textures)(int, const unsigned*);
  void (*bind_texture)(unsigned, unsigned);
  void (*tex_image_2d)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
  void (*tex_parameteri)(unsigned, unsigned, int);
  void (*gen_framebuffers)(int, unsigned*);
  void (*delete_framebuffers)(int, const unsigned*);
  void (*bind_framebuffer)(unsigned, unsigned);
  void (*framebuffer_texture_2d)(unsigned, unsigned, unsigned, unsigned, int);
  unsigned (*check_framebuffer_status)(unsigned);
  void (*blit_framebuffer)(int, int, int, int, int, int, int, int, unsigned, unsigned);
  unsigned char (*is_enabled)(unsigned);
  void (*enable)(unsigned);
  void (*disable)(unsigned);
  GlGetIntegerv get_integer;
  bool loaded = false;
};

template <typename F>
bool look_up(F& call, const char* name) {
  call = reinterpret_cast<F>(gl_proc(nullptr, name));
  return call != nullptr;
}

const FramingCalls& framing_calls() {
  static const FramingCalls calls = [] {
    FramingCalls c{};
    c.loaded = look_up(c.gen_textures, "glGenTextures") && look_up(c.delete_textures, "glDeleteTextures") &&
               look_up(c.bind_texture, "glBindTexture") && look_up(c.tex_image_2d, "glTexImage2D") &&
               look_up(c.tex_parameteri, "glTexParameteri") && look_up(c.gen_framebuffers, "glGenFramebuffers") &&
               look_up(c.delete_framebuffers, "glDeleteFramebuffers") &&
               look_up(c.bind_framebuffer, "glBindFramebuffer") &&
               look_up(c.framebuffer_texture_2d, "glFramebufferTexture2D") &&
               look_up(c.check_framebuffer_status, "glCheckFramebufferStatus") &&
               look_up(c.blit_framebuffer, "glBlitFramebuffer") && look_up(c.is_enabled, "glIsEnabled") &&
               look_up(c.enable, "glEnable") && look_up(c.disable, "glDisable") &&
               look_up(c.get_integer, "glGetIntegerv");
    return c;
  }();
  return calls;
}

bool same_frame(const PictureFrame& a, const PictureFrame& b) {
  return a.width == b.width && a.height == b.height && a.x == b.x && a.y == b.y;
}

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
  if (gtk_widget_get_realized(area_)) {
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    drop_picture();
  } else {
    // Gone with the area's context.
    picture_framebuffer_ = picture_texture_ = 0;
    picture_width_ = picture_height_ = 0;
  }
  frame_ = {};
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
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale;
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale;
  self->frame_ = self->window_.picture_frame(GTK_WIDGET(area));
  if (self->frame_.width == width && self->frame_.height == height) {
    self->drop_picture();
    self->renderer_->draw_gl(framebuffer, width, height);
  } else {
    self->draw_framed(framebuffer, self->frame_, width, height);
  }
  self->render_owed_ = false;
  ++self->frames_;
  self->presented_pending_ = true;
  return TRUE;
}

// The picture is drawn at its own size (libmpv keeps the picture's shape
// against that size, not the area's) and the area's part of it is copied into
// the area's framebuffer: a copy on the GPU, made only for a box whose edges
// fall inside a window unit.
void GlSurface::draw_framed(int framebuffer, const PictureFrame& frame, int width, int height) {
  const FramingCalls& gl = framing_calls();
  if (!gl.loaded) {
    renderer_->draw_gl(framebuffer, width, height);
    return;
  }
  if (picture_framebuffer_ == 0 || picture_width_ != frame.width || picture_height_ != frame.height) {
    drop_picture();
    int bound_texture = 0;
    gl.get_integer(kGlTextureBinding2d, &bound_texture);
    gl.gen_textures(1, &picture_texture_);
    gl.bind_texture(kGlTexture2d, picture_texture_);
    gl.tex_parameteri(kGlTexture2d, kGlTextureMinFilter, static_cast<int>(kGlNearest));
    gl.tex_parameteri(kGlTexture2d, kGlTextureMagFilter, static_cast<int>(kGlNearest));
    gl.tex_image_2d(kGlTexture2d, 0, static_cast<int>(kGlRgba8), frame.width, frame.height, 0, kGlRgba,
                    kGlUnsignedByte, nullptr);
    gl.bind_texture(kGlTexture2d, static_cast<unsigned>(bound_texture));
    gl.gen_framebuffers(1, &picture_framebuffer_);
    gl.bind_framebuffer(kGlFramebuffer, picture_framebuffer_);
    gl.framebuffer_texture_2d(kGlFramebuffer, kGlColorAttachment0, kGlTexture2d, picture_texture_, 0);
    const bool complete = gl.check_framebuffer_status(kGlFramebuffer) == kGlFramebufferComplete;
    gl.bind_framebuffer(kGlFramebuffer, static_cast<unsigned>(framebuffer));
    if (!complete) {
      drop_picture();
      renderer_->draw_gl(framebuffer, width, height);
      return;
    }
    picture_width_ = frame.width;
    picture_height_ = frame.height;
  }
  renderer_->draw_gl(static_cast<int>(picture_framebuffer_), frame.width, frame.height);
  // GL's rows run from the bottom: the area's bottom row is the picture's
  // row (height - y - area's height) counted from its bottom.
  const int bottom = frame.height - frame.y - height;
  gl.bind_framebuffer(kGlReadFramebuffer, picture_framebuffer_);
  gl.bind_framebuffer(kGlDrawFramebuffer, static_cast<unsigned>(framebuffer));
  const bool scissor = gl.is_enabled(kGlScissorTest) != 0;
  if (scissor) gl.disable(kGlScissorTest);
  gl.blit_framebuffer(frame.x, bottom, frame.x + width, bottom + height, 0, 0, width, height, kGlColorBufferBit,
                      kGlNearest);
  if (scissor) gl.enable(kGlScissorTest);
  gl.bind_framebuffer(kGlFramebuffer, static_cast<unsigned>(framebuffer));
}

// In the area's GL context, current.
void GlSurface::drop_picture() {
  if (picture_framebuffer_ == 0 && picture_texture_ == 0) return;
  const FramingCalls& gl = framing_calls();
  if (picture_framebuffer_ != 0) gl.delete_framebuffers(1, &picture_framebuffer_);
  if (picture_texture_ != 0) gl.delete_textures(1, &picture_texture_);
  picture_framebuffer_ = 0;
  picture_texture_ = 0;
  picture_width_ = 0;
  picture_height_ = 0;
}

// A box moved by less than a unit keeps its area's size, and GTK keeps the
// area's last render: the area's part of the picture has moved, and it is
// rendered again.
void GlSurface::box_changed() {
  if (!attached_ || !gtk_widget_get_realized(area_) || !gtk_widget_is_drawable(area_)) return;
  if (same_frame(window_.picture_frame(area_), frame_)) return;
  gtk_gl_area_queue_render(GTK_GL_AREA(area_));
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
