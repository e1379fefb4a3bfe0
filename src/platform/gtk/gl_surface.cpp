// The GL path's presenter: a render thread per surface with a GLX context of
// its own, which draws libmpv's frames into a texture and swaps them into its
// box's own X window itself (see gl_surface.hpp).

#include "platform/gtk/gl_surface.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "core/thread_timing.hpp"
#include "platform/gtk/main_thread.hpp"
#include "platform/gtk/software_surface.hpp"
#include "platform/gtk/video_path.hpp"

// Last: X11's headers define names such as Above, Below and None as macros
// (this file compiles alone, outside the batches).
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xpresent.h>
#include <gdk/gdkx.h>

namespace vantorel::platform::gtk {

namespace {

constexpr std::int64_t kGlRefreshUs = 16667;    // the refresh taken where the server says none
constexpr std::int64_t kGlVblankLostUs = 200000;  // a refresh asked for that has not come by then is asked again

// GLX, looked up in the process's libGL at run time (libmpv and GTK load the same one).
struct GlxCalls {
  Bool (*query_extension)(Display*, int*, int*) = nullptr;
  GLXFBConfig* (*choose_fb_config)(Display*, int, const int*, int*) = nullptr;
  XVisualInfo* (*get_visual_from_fb_config)(Display*, GLXFBConfig) = nullptr;
  GLXContext (*create_new_context)(Display*, GLXFBConfig, int, GLXContext, Bool) = nullptr;
  void (*destroy_context)(Display*, GLXContext) = nullptr;
  GLXPbuffer (*create_pbuffer)(Display*, GLXFBConfig, const int*) = nullptr;
  void (*destroy_pbuffer)(Display*, GLXPbuffer) = nullptr;
  GLXWindow (*create_window)(Display*, GLXFBConfig, Window, const int*) = nullptr;
  void (*destroy_window)(Display*, GLXWindow) = nullptr;
  Bool (*make_context_current)(Display*, GLXDrawable, GLXDrawable, GLXContext) = nullptr;
  void (*swap_buffers)(Display*, GLXDrawable) = nullptr;
  const char* (*query_extensions_string)(Display*, int) = nullptr;
  // Optional: the swap waits for the display's refresh where the driver can.
  void (*swap_interval_ext)(Display*, GLXDrawable, int) = nullptr;
  int (*swap_interval_mesa)(unsigned) = nullptr;
  bool loaded = false;
};

template <typename F>
bool glx_symbol(void* library, F& call, const char* name) {
  call = reinterpret_cast<F>(dlsym(library, name));
  return call != nullptr;
}

const GlxCalls& glx() {
  static const GlxCalls calls = [] {
    GlxCalls c;
    void* gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (gl == nullptr) gl = dlopen("libGL.so.1", RTLD_LAZY);
    if (gl == nullptr) return c;
    c.loaded = glx_symbol(gl, c.query_extension, "glXQueryExtension") &&
               glx_symbol(gl, c.choose_fb_config, "glXChooseFBConfig") &&
               glx_symbol(gl, c.get_visual_from_fb_config, "glXGetVisualFromFBConfig") &&
               glx_symbol(gl, c.create_new_context, "glXCreateNewContext") &&
               glx_symbol(gl, c.destroy_context, "glXDestroyContext") &&
               glx_symbol(gl, c.create_pbuffer, "glXCreatePbuffer") &&
               glx_symbol(gl, c.destroy_pbuffer, "glXDestroyPbuffer") &&
               glx_symbol(gl, c.create_window, "glXCreateWindow") &&
               glx_symbol(gl, c.destroy_window, "glXDestroyWindow") &&
               glx_symbol(gl, c.make_context_current, "glXMakeContextCurrent") &&
               glx_symbol(gl, c.swap_buffers, "glXSwapBuffers") &&
               glx_symbol(gl, c.query_extensions_string, "glXQueryExtensionsString");
    c.swap_interval_ext = reinterpret_cast<decltype(c.swap_interval_ext)>(gl_proc(nullptr, "glXSwapIntervalEXT"));
    c.swap_interval_mesa = reinterpret_cast<decltype(c.swap_interval_mesa)>(gl_proc(nullptr, "glXSwapIntervalMESA"));
    return c;
  }();
  return calls;
}

bool has_glx_extension(Display* x, const char* name) {
  const char* all = glx().query_extensions_string(x, DefaultScreen(x));
  if (all == nullptr) return false;
  const std::string_view list(all);
  const std::string_view wanted(name);
  for (std::size_t at = list.find(wanted); at != std::string_view::npos; at = list.find(wanted, at + 1)) {
    const bool starts = at == 0 || list[at - 1] == ' ';
    const bool ends = at + wanted.size() == list.size() || list[at + wanted.size()] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// The GL calls the thread makes itself (GL 3.0 with the compatibility
// profile's fixed pipeline for the page's blend; a GLX 1.3 context is one).
struct GlCalls {
  void (*gen_textures)(GLsizei, GLuint*);
  void (*delete_textures)(GLsizei, const GLuint*);
  void (*bind_texture)(GLenum, GLuint);
  void (*tex_image_2d)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
  void (*tex_sub_image_2d)(GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, const void*);
  void (*tex_parameteri)(GLenum, GLenum, GLint);
  void (*pixel_storei)(GLenum, GLint);
  void (*gen_framebuffers)(GLsizei, GLuint*);
  void (*delete_framebuffers)(GLsizei, const GLuint*);
  void (*bind_framebuffer)(GLenum, GLuint);
  void (*framebuffer_texture_2d)(GLenum, GLenum, GLenum, GLuint, GLint);
  GLenum (*check_framebuffer_status)(GLenum);
  void (*blit_framebuffer)(GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum);
  void (*viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*enable)(GLenum);
  void (*disable)(GLenum);
  void (*blend_func)(GLenum, GLenum);
  void (*use_program)(GLuint);
  void (*bind_buffer)(GLenum, GLuint);
  void (*active_texture)(GLenum);
  void (*tex_envi)(GLenum, GLenum, GLint);
  void (*begin)(GLenum);
  void (*end)();
  void (*tex_coord_2f)(GLfloat, GLfloat);
  void (*vertex_2f)(GLfloat, GLfloat);
  void (*color_4f)(GLfloat, GLfloat, GLfloat, GLfloat);
  void (*clear_color)(GLfloat, GLfloat, GLfloat, GLfloat);
  void (*clear)(GLbitfield);
  void (*bind_vertex_array)(GLuint);  // GL 3.0: libmpv leaves its own bound
  void (*flush)();
  bool loaded = false;
};

template <typename F>
bool gl_symbol(F& call, const char* name) {
  call = reinterpret_cast<F>(gl_proc(nullptr, name));
  return call != nullptr;
}

const GlCalls& gl() {
  static const GlCalls calls = [] {
    GlCalls c{};
    c.loaded = gl_symbol(c.gen_textures, "glGenTextures") && gl_symbol(c.delete_textures, "glDeleteTextures") &&
               gl_symbol(c.bind_texture, "glBindTexture") && gl_symbol(c.tex_image_2d, "glTexImage2D") &&
               gl_symbol(c.tex_sub_image_2d, "glTexSubImage2D") && gl_symbol(c.tex_parameteri, "glTexParameteri") &&
               gl_symbol(c.pixel_storei, "glPixelStorei") && gl_symbol(c.gen_framebuffers, "glGenFramebuffers") &&
               gl_symbol(c.delete_framebuffers, "glDeleteFramebuffers") &&
               gl_symbol(c.bind_framebuffer, "glBindFramebuffer") &&
               gl_symbol(c.framebuffer_texture_2d, "glFramebufferTexture2D") &&
               gl_symbol(c.check_framebuffer_status, "glCheckFramebufferStatus") &&
               gl_symbol(c.blit_framebuffer, "glBlitFramebuffer") && gl_symbol(c.viewport, "glViewport") &&
               gl_symbol(c.enable, "glEnable") && gl_symbol(c.disable, "glDisable") &&
               gl_symbol(c.blend_func, "glBlendFunc") && gl_symbol(c.use_program, "glUseProgram") &&
               gl_symbol(c.bind_buffer, "glBindBuffer") && gl_symbol(c.active_texture, "glActiveTexture") &&
               gl_symbol(c.tex_envi, "glTexEnvi") && gl_symbol(c.begin, "glBegin") && gl_symbol(c.end, "glEnd") &&
               gl_symbol(c.tex_coord_2f, "glTexCoord2f") && gl_symbol(c.vertex_2f, "glVertex2f") &&
               gl_symbol(c.color_4f, "glColor4f") && gl_symbol(c.clear_color, "glClearColor") &&
               gl_symbol(c.clear, "glClear") && gl_symbol(c.bind_vertex_array, "glBindVertexArray") &&
               gl_symbol(c.flush, "glFlush");
    return c;
  }();
  return calls;
}

std::atomic<bool> g_refuse_windows{false};
std::atomic<std::int64_t> g_swap_delay_us{0};

// The GL surfaces' render threads still running (each ends by itself,
// however late): the process's exit waits for them.
struct LiveThreads {
  std::mutex mutex;
  std::condition_variable gone;
  int count = 0;
};
LiveThreads& live_threads() {
  static auto* live = new LiveThreads();  // threads may outlive static destruction at exit
  return *live;
}

bool same_place(const BoxPlace& a, const BoxPlace& b) {
  return a.window == b.window && same_geometry(a, b) && a.under_page == b.under_page;
}

}  // namespace

void refuse_gl_windows_for_tests(bool refuse) { g_refuse_windows = refuse; }
void slow_gl_swaps_for_tests(std::chrono::microseconds delay) { g_swap_delay_us = delay.count(); }

bool gl_surface_threads_ended(std::chrono::milliseconds limit) {
  LiveThreads& live = live_threads();
  std::unique_lock lock(live.mutex);
  return live.gone.wait_for(lock, limit, [&] { return live.count == 0; });
}

// What the render thread and the window's thread share. The render thread
// alone touches the context, its drawables and its connection once it runs;
// the rest changes hands under the lock, and the thread is woken through
// `wake_fd` (it waits on its connection too).
struct GlSurface::Drawer : BoxHandOver {
  // Made before the thread starts, the thread's own after:
  Display* x = nullptr;
  GLXFBConfig config = nullptr;
  GLXContext context = nullptr;
  GLXPbuffer pbuffer = 0;  // what the context is current on while the box has no window
  std::shared_ptr<SurfaceRenderer> renderer;
  bool renderer_started = false;
  std::shared_ptr<PictureLog> log;
  int present_opcode = -1;
  std::thread thread;
  // Tells the surface (from the window's loop) that the context cannot draw
  // into the box's window: it then gets a software presenter.
  std::function<void(std::string)> cannot_draw;
  // The render thread's own:
  bool cannot_draw_said = false;
  GLXWindow glx_window = 0;
  unsigned picture_texture = 0;  // the picture drawn last, the size of the box's frame when drawn
  unsigned picture_framebuffer = 0;
  int picture_width = 0;
  int picture_height = 0;
  bool has_picture = false;
  bool picture_failure_logged = false;
  unsigned page_texture = 0;  // the page over the box, for the moment and place it was read for
  int page_texture_width = 0;
  int page_texture_height = 0;
  std::uint64_t page_generation = 0;
  BoxPlace page_place;
  PictureFrame at_frame;
  BoxPlace at;
  bool at_seen = false;
  KeptPage::Moment at_moment;
  bool waiting_refresh = false;
  bool refresh_came = false;
  std::int64_t asked_at = 0;
  std::uint64_t last_msc = 0;
  std::uint64_t last_ust = 0;
  std::int64_t refresh_us = kGlRefreshUs;
  std::uint32_t serial = 0;
  std::int64_t last_shown = 0;
  bool unshown = false;
  bool reshow = false;
  bool presented_due = false;  // a picture of the renderer's swapped, not yet reported

  Drawer() = default;
  Drawer(const Drawer&) = delete;
  Drawer& operator=(const Drawer&) = delete;
  ~Drawer() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Everything it holds, on the thread that has the context (or had none
  // current yet): the renderer first (with its context current), the
  // connection last.
  void release_all() {
    if (x != nullptr && context != nullptr) {
      const GlxCalls& g = glx();
      if (g.make_context_current(x, pbuffer, pbuffer, context)) {
        drop_textures();
        if (renderer_started && renderer) renderer->detach();
      }
      renderer_started = false;
      g.make_context_current(x, None, None, nullptr);
      if (glx_window != 0) g.destroy_window(x, glx_window);
      if (pbuffer != 0) g.destroy_pbuffer(x, pbuffer);
      g.destroy_context(x, context);
      glx_window = 0;
      pbuffer = 0;
      context = nullptr;
    }
    renderer.reset();
    if (x != nullptr) {
      XCloseDisplay(x);
      x = nullptr;
    }
    at_moment.reset();
    std::lock_guard lock(mutex);
    moment.reset();
  }

  void drop_textures() {
    const GlCalls& f = gl();
    if (picture_framebuffer != 0) f.delete_framebuffers(1, &picture_framebuffer);
    if (picture_texture != 0) f.delete_textures(1, &picture_texture);
    if (page_texture != 0) f.delete_textures(1, &page_texture);
    picture_framebuffer = picture_texture = page_texture = 0;
    picture_width = picture_height = page_texture_width = page_texture_height = 0;
    page_generation = 0;
    has_picture = false;
  }

  // On the render thread, before its loop: the context current and the
  // renderer started in it.
  core::Result<void> start(std::function<void()> frame_due) {
    if (!glx().make_context_current(x, pbuffer, pbuffer, context)) {
      return core::fail(core::AppError::general("Video yüzeyi için GL bağlamı etkinleştirilemedi"));
    }
    if (!gl().loaded) return core::fail(core::AppError::general("Video yüzeyi için GL işlevleri bulunamadı"));
    if (auto ready = renderer->attach(VideoPath::Gl, &gl_proc, std::move(frame_due)); !ready) return ready;
    renderer_started = true;
    return {};
  }

  // The box's window changed: the context draws into it from now on, and its
  // exposures and refreshes are asked for on this connection. (A window gone
  // meanwhile gives errors on this connection alone, which GDK leaves to it.)
  void adopt_window(unsigned long window) {
    const GlxCalls& g = glx();
    g.make_context_current(x, pbuffer, pbuffer, context);
    if (glx_window != 0) g.destroy_window(x, glx_window);
    glx_window = 0;
    waiting_refresh = false;
    refresh_came = false;
    if (window == 0) return;
    XSelectInput(x, window, ExposureMask);
    if (present_opcode >= 0) XPresentSelectInput(x, window, PresentCompleteNotifyMask);
    glx_window = g.create_window(x, config, window, nullptr);
    if (glx_window != 0 && g_refuse_windows) {
      g.destroy_window(x, glx_window);
      glx_window = 0;
    }
    if (glx_window == 0 || !g.make_context_current(x, glx_window, glx_window, context)) {
      if (glx_window != 0) g.destroy_window(x, glx_window);
      glx_window = 0;
      g.make_context_current(x, pbuffer, pbuffer, context);
      if (!std::exchange(cannot_draw_said, true) && cannot_draw) {
        cannot_draw("Video kutusunun penceresine GL ile çizilemiyor");
      }
      return;
    }
    // The swap waits for the refresh where the driver can (no tearing); the
    // pace itself is this thread's.
    if (g.swap_interval_ext != nullptr && has_glx_extension(x, "GLX_EXT_swap_control")) {
      g.swap_interval_ext(x, glx_window, 1);
    } else if (g.swap_interval_mesa != nullptr && has_glx_extension(x, "GLX_MESA_swap_control")) {
      g.swap_interval_mesa(1);
    }
  }

  void ask_refresh(std::int64_t now) {
    XPresentNotifyMSC(x, at.window, ++serial, last_msc + 1, 0, 0);
    XFlush(x);
    waiting_refresh = true;
    asked_at = now;
  }

  void take_events() {
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == Expose && event.xexpose.window == at.window) {
        reshow = true;
      } else if (event.type == GenericEvent && event.xcookie.extension == present_opcode &&
                 XGetEventData(x, &event.xcookie)) {
        const auto* complete = static_cast<const XPresentCompleteNotifyEvent*>(event.xcookie.data);
        // The driver's own swaps complete on this window too: only the
        // refreshes this thread asked for count.
        if (complete->evtype == PresentCompleteNotify && complete->kind == PresentCompleteKindNotifyMSC &&
            complete->window == at.window && complete->serial_number == serial) {
          if (last_ust != 0 && complete->msc == last_msc + 1 && complete->ust > last_ust) {
            const auto length = static_cast<std::int64_t>(complete->ust - last_ust);
            if (length > 2000 && length < 100000) refresh_us = (refresh_us * 7 + length) / 8;
          }
          last_msc = complete->msc;
          last_ust = complete->ust;
          waiting_refresh = false;
          refresh_came = true;
        }
        XFreeEventData(x, &event.xcookie);
      }
    }
  }

  // Draws the renderer's frame into the picture (a texture of the frame's
  // size); false when there is no picture to show.
  bool draw(int w, int h, bool fresh) {
    const GlCalls& f = gl();
    if (picture_framebuffer == 0 || picture_width != w || picture_height != h) {
      unsigned texture = 0;
      unsigned framebuffer = 0;
      f.gen_textures(1, &texture);
      f.bind_texture(GL_TEXTURE_2D, texture);
      f.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      f.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      f.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      f.bind_texture(GL_TEXTURE_2D, 0);
      f.gen_framebuffers(1, &framebuffer);
      f.bind_framebuffer(GL_FRAMEBUFFER, framebuffer);
      f.framebuffer_texture_2d(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
      const bool complete = f.check_framebuffer_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
      f.bind_framebuffer(GL_FRAMEBUFFER, 0);
      if (!complete) {
        f.delete_framebuffers(1, &framebuffer);
        f.delete_textures(1, &texture);
        if (!picture_failure_logged) {
          picture_failure_logged = true;
          core::log::warn(core::log::kTargetLib, "Video görüntüsü için {}x{} boyutunda GL dokusu oluşturulamadı", w, h);
        }
        if (fresh) renderer->skip_frame();
        return false;
      }
      // The picture of the old size goes: the box shows the new one from now on.
      if (picture_framebuffer != 0) f.delete_framebuffers(1, &picture_framebuffer);
      if (picture_texture != 0) f.delete_textures(1, &picture_texture);
      picture_texture = texture;
      picture_framebuffer = framebuffer;
      picture_width = w;
      picture_height = h;
    }
    renderer->draw_gl(static_cast<int>(picture_framebuffer), w, h);
    // The frame's drawing starts now, not when its refresh comes to show it.
    f.flush();
    has_picture = true;
    if (fresh) presented_due = true;
    return true;
  }

  // Reads the page's parts over the box from the moment's pixmap into the
  // page texture, once per moment and place.
  void read_page(const std::vector<PagePart>& parts, int width, int height) {
    const GlCalls& f = gl();
    if (page_texture != 0 && page_generation == at_moment->generation && same_place(page_place, at) &&
        page_texture_width == width && page_texture_height == height) {
      return;
    }
    if (page_texture == 0 || page_texture_width != width || page_texture_height != height) {
      if (page_texture == 0) f.gen_textures(1, &page_texture);
      f.bind_texture(GL_TEXTURE_2D, page_texture);
      f.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      f.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      f.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
      page_texture_width = width;
      page_texture_height = height;
    }
    f.bind_texture(GL_TEXTURE_2D, page_texture);
    f.bind_buffer(GL_PIXEL_UNPACK_BUFFER, 0);
    f.pixel_storei(GL_UNPACK_ALIGNMENT, 4);
    f.pixel_storei(GL_UNPACK_SKIP_ROWS, 0);
    f.pixel_storei(GL_UNPACK_SKIP_PIXELS, 0);
    for (const PagePart& part : parts) {
      const int w = std::min(part.in_box.width, width - part.in_box.x);
      const int h = std::min(part.in_box.height, height - part.in_box.y);
      if (w < 1 || h < 1) continue;
      XImage* image = XGetImage(x, at_moment->pixmap, part.page_x, part.page_y, static_cast<unsigned>(w),
                                static_cast<unsigned>(h), AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      if (image->bits_per_pixel == 32) {
        // Premultiplied ARGB words; in the client's own order once swapped.
        const bool swapped = (image->byte_order == LSBFirst) != (std::endian::native == std::endian::little);
        if (swapped) {
          for (int row = 0; row < h; ++row) {
            auto* words = reinterpret_cast<std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line);
            for (int i = 0; i < w; ++i) words[i] = __builtin_bswap32(words[i]);
          }
        }
        f.pixel_storei(GL_UNPACK_ROW_LENGTH, image->bytes_per_line / 4);
        f.tex_sub_image_2d(GL_TEXTURE_2D, 0, part.in_box.x, part.in_box.y, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                           image->data);
      }
      XDestroyImage(image);
    }
    f.pixel_storei(GL_UNPACK_ROW_LENGTH, 0);
    f.bind_texture(GL_TEXTURE_2D, 0);
    page_generation = at_moment->generation;
    page_place = at;
  }

  // Puts the picture into the box's window, the page's moment over it where
  // the page shows something over the box, and swaps.
  void show() {
    const int width = at.width * at.scale;
    const int height = at.height * at.scale;
    if (glx_window == 0 || !has_picture || width < 1 || height < 1) return;
    const GlCalls& f = gl();
    f.bind_framebuffer(GL_READ_FRAMEBUFFER, picture_framebuffer);
    f.bind_framebuffer(GL_DRAW_FRAMEBUFFER, 0);
    f.disable(GL_SCISSOR_TEST);
    f.viewport(0, 0, width, height);
    if (picture_width == at_frame.width && picture_height == at_frame.height) {
      // The box's part of the picture, from the frame's corner (GL's rows
      // run from the bottom).
      const int bottom = picture_height - at_frame.y - height;
      f.blit_framebuffer(at_frame.x, bottom, at_frame.x + width, bottom + height, 0, 0, width, height,
                         GL_COLOR_BUFFER_BIT, GL_NEAREST);
    } else {
      // Drawn for a box of another size (its frame at the new size on its way): scaled to the box whole.
      f.blit_framebuffer(0, 0, picture_width, picture_height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    }
    f.bind_framebuffer(GL_FRAMEBUFFER, 0);
    const std::vector<PagePart> over = page_parts(at_moment.get(), at);
    PictureWay way = PictureWay::Direct;
    if (!over.empty()) {
      way = PictureWay::Blended;
      read_page(over, width, height);
      // Premultiplied page over the picture, by the fixed pipeline.
      f.use_program(0);
      f.bind_vertex_array(0);
      f.bind_buffer(GL_ARRAY_BUFFER, 0);
      f.active_texture(GL_TEXTURE0);
      f.bind_texture(GL_TEXTURE_2D, page_texture);
      f.enable(GL_TEXTURE_2D);
      f.tex_envi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
      f.enable(GL_BLEND);
      f.blend_func(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
      f.color_4f(1, 1, 1, 1);
      f.begin(GL_QUADS);
      for (const PagePart& part : over) {
        const float left = static_cast<float>(part.in_box.x) / width;
        const float right = static_cast<float>(part.in_box.x + part.in_box.width) / width;
        const float top = static_cast<float>(part.in_box.y) / height;
        const float bottom = static_cast<float>(part.in_box.y + part.in_box.height) / height;
        // The texture's rows run from the box's top; the window's from its bottom.
        f.tex_coord_2f(left, top);
        f.vertex_2f(left * 2 - 1, 1 - top * 2);
        f.tex_coord_2f(right, top);
        f.vertex_2f(right * 2 - 1, 1 - top * 2);
        f.tex_coord_2f(right, bottom);
        f.vertex_2f(right * 2 - 1, 1 - bottom * 2);
        f.tex_coord_2f(left, bottom);
        f.vertex_2f(left * 2 - 1, 1 - bottom * 2);
      }
      f.end();
      f.disable(GL_BLEND);
      f.disable(GL_TEXTURE_2D);
      f.bind_texture(GL_TEXTURE_2D, 0);
    }
    glx().swap_buffers(x, glx_window);
    if (const auto delay = g_swap_delay_us.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    // The server has put it on screen once it answers.
    XSync(x, False);
    last_shown = g_get_monotonic_time();
    unshown = false;
    reshow = false;
    if (presented_due) {
      presented_due = false;
      renderer->frame_presented();
    }
    {
      std::lock_guard lock(mutex);
      ++shown;
    }
    if (log) log->put(way, last_shown);
  }

  void run() {
    for (;;) {
      const std::int64_t before = g_get_monotonic_time();
      const bool want = (unshown || reshow) && has_picture;
      int timeout = -1;
      if (waiting_refresh) {
        timeout = static_cast<int>(kGlVblankLostUs / 1000);
      } else if (want && present_opcode < 0) {
        timeout = static_cast<int>(std::max<std::int64_t>(0, last_shown + refresh_us - before) / 1000 + 1);
      } else if (want && refresh_came) {
        timeout = static_cast<int>(std::max<std::int64_t>(0, last_shown + least_apart_us(refresh_us) - before) / 1000 + 1);
      }
      wait(x, timeout);
      auto [stopping, fresh_notice, place_new, place, frame, seen_now, page_new, moment_now] = take();
      if (stopping) break;
      bool redraw = false;
      if (place_new) {
        if (place.window != at.window) adopt_window(place.window);
        redraw = seen_now && (!at_seen || frame.width != at_frame.width || frame.height != at_frame.height);
        at = place;
        at_frame = frame;
        at_seen = seen_now;
        reshow = true;
      }
      if (page_new) {
        // Shown again only where the page over the box changed.
        if (!page_parts(at_moment.get(), at).empty() || !page_parts(moment_now.get(), at).empty()) reshow = true;
        at_moment = std::move(moment_now);
      }
      take_events();
      std::int64_t now = g_get_monotonic_time();
      if (waiting_refresh && now - asked_at > kGlVblankLostUs) waiting_refresh = false;
      const bool visible = at_seen && glx_window != 0 && at_frame.width > 0 && at_frame.height > 0;
      const bool fresh = fresh_notice && renderer->has_new_frame();
      if (!visible) {
        if (fresh) {
          renderer->skip_frame();
          renderer->frame_presented();
          std::lock_guard lock(mutex);
          ++skipped;
        }
        refresh_came = false;
        continue;
      }
      if ((fresh || redraw) && draw(at_frame.width, at_frame.height, fresh)) unshown = true;
      if (!(unshown || reshow) || !has_picture) {
        refresh_came = false;
        continue;
      }
      {
        // A frame may take long: a thread let go meanwhile shows nothing more.
        std::lock_guard lock(mutex);
        if (stop) break;
      }
      now = g_get_monotonic_time();
      if (present_opcode < 0) {
        if (now - last_shown >= refresh_us) show();
      } else if (refresh_came) {
        // However late this thread took the refresh or long the last swap
        // took to be answered, a picture due sooner than the least time
        // apart waits out the rest, not a whole refresh more (which, once
        // the swaps are slow, would show every other frame for as long as
        // they stay slow).
        if (now - last_shown >= least_apart_us(refresh_us)) {
          refresh_came = false;
          show();
        }
      } else if (!waiting_refresh) {
        ask_refresh(now);
      }
    }
  }

  // Waits a bounded time for the stopped render thread, which lets go of
  // what it held itself; one that does not end in time (a frame that does
  // not end) is left to end on its own.
  void finish() override {
    bool done = false;
    {
      std::unique_lock lock(mutex);
      done = ended.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return finished; });
    }
    if (done) {
      thread.join();
      return;
    }
    core::log::warn(core::log::kTargetLib,
                    "Video GL çizim iş parçacığı {} ms içinde durmadı; kendi bitirmesine bırakıldı", kStopWaitMs);
    thread.detach();
  }
};

GlSurface::GlSurface(PresenterWindow& window)
    : area_(gtk_drawing_area_new()), window_(window), self_link_(std::make_shared<GlSurface*>(this)) {
  g_object_ref_sink(area_);
  // It holds the box's place in the overlay: the picture is in the box's own
  // X window over it.
  gtk_widget_set_has_window(area_, FALSE);
  g_signal_connect(area_, "draw", G_CALLBACK(&paint_box_area), nullptr);
  g_signal_connect(area_, "unrealize", G_CALLBACK(&GlSurface::on_unrealize), this);
}

GlSurface::~GlSurface() {
  *self_link_ = nullptr;
  detach();
  box_.drop();
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
}

std::uint64_t GlSurface::frames_drawn() const {
  return count_of(drawer_.get(), frames_before_, &BoxHandOver::shown);
}

std::uint64_t GlSurface::frames_skipped() const {
  return count_of(drawer_.get(), skipped_before_, &BoxHandOver::skipped);
}

core::Result<void> GlSurface::attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string& name, int, int) {
  detach();
  if (!renderer) return {};
  Display* window_x = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(area_));
  auto drawer = std::make_shared<Drawer>();
  auto fail = [&](std::string why) {
    drawer->release_all();
    return core::fail(core::AppError::general(fmt::format("Video yüzeyi için GL bağlamı oluşturulamadı: {}", why)));
  };
  drawer->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (drawer->wake_fd < 0) return fail("uyandırma kanalı açılamadı");
  const GlxCalls& g = glx();
  if (!g.loaded) return fail("libGL yüklenemedi");
  // A connection of the render thread's own: its requests, its swaps and
  // its waits for the server never meet the window's.
  drawer->x = XOpenDisplay(DisplayString(window_x));
  if (drawer->x == nullptr) return fail("X sunucusuna bağlanılamadı");
  Display* x = drawer->x;
  int glx_error = 0;
  int glx_event = 0;
  if (!g.query_extension(x, &glx_error, &glx_event)) return fail("ekranda GLX yok");
  const int wanted[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT | GLX_PBUFFER_BIT,
                        GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR,
                        GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
  int count = 0;
  GLXFBConfig* configs = g.choose_fb_config(x, DefaultScreen(x), wanted, &count);
  // The first of depth 24: the box's window is opaque.
  unsigned long visual_id = 0;
  for (int i = 0; configs != nullptr && i < count && drawer->config == nullptr; ++i) {
    XVisualInfo* info = g.get_visual_from_fb_config(x, configs[i]);
    if (info != nullptr && info->depth == 24) {
      drawer->config = configs[i];
      visual_id = info->visualid;
    }
    if (info != nullptr) XFree(info);
  }
  if (configs != nullptr) XFree(configs);
  if (drawer->config == nullptr) return fail("uygun GLX görseli yok");
  drawer->context = g.create_new_context(x, drawer->config, GLX_RGBA_TYPE, nullptr, True);
  if (drawer->context == nullptr) return fail("GLX bağlamı oluşturulamadı");
  const int pbuffer_size[] = {GLX_PBUFFER_WIDTH, 1, GLX_PBUFFER_HEIGHT, 1, None};
  drawer->pbuffer = g.create_pbuffer(x, drawer->config, pbuffer_size);
  XSync(x, False);
  if (drawer->pbuffer == 0) return fail("GLX yüzeyi oluşturulamadı");
  int opcode = 0;
  int present_event = 0;
  int present_error = 0;
  if (present_allowed() && XPresentQueryExtension(x, &opcode, &present_event, &present_error)) {
    drawer->present_opcode = opcode;
  }
  drawer->renderer = std::move(renderer);
  drawer->log = window_.picture_log();
  const std::uint64_t serial = ++attach_serial_;
  std::weak_ptr<GlSurface*> link = self_link_;
  drawer->cannot_draw = [link, serial](std::string why) {
    (void)post_to_main_loop([link, serial, why = std::move(why)] {
      auto live = link.lock();
      if (!live || *live == nullptr) return;
      GlSurface& self = **live;
      // Only while the renderer it was said of is still attached.
      if (self.attach_serial_ != serial || !self.drawer_) return;
      self.window_.cannot_draw(self.area_, why);
    });
  };
  Drawer* raw = drawer.get();
  auto frame_due = [raw] {
    {
      std::lock_guard lock(raw->mutex);
      raw->due = true;
    }
    raw->wake();
  };
  // The context is current on the render thread alone: the renderer starts
  // there, and this thread waits for its answer (libmpv's start never waits
  // for this thread).
  std::promise<core::Result<void>> started;
  std::future<core::Result<void>> answer = started.get_future();
  {
    LiveThreads& live = live_threads();
    std::lock_guard lock(live.mutex);
    ++live.count;
  }
  raw->thread = std::thread([drawer, name, frame_due = std::move(frame_due), started = std::move(started)]() mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    (void)core::ask_short_time_slice();  // on screen soon after each refresh, also on a busy machine
    auto ready = drawer->start(std::move(frame_due));
    const bool ok = ready.has_value();
    started.set_value(std::move(ready));
    if (ok) drawer->run();
    drawer->release_all();
    {
      std::lock_guard lock(drawer->mutex);
      drawer->finished = true;
    }
    drawer->ended.notify_all();
    LiveThreads& live = live_threads();
    {
      std::lock_guard lock(live.mutex);
      --live.count;
    }
    live.gone.notify_all();
  });
  if (auto ready = answer.get(); !ready) {
    raw->thread.join();
    return core::fail(core::AppError::general(
        fmt::format("Video yüzeyi için GL bağlamı oluşturulamadı: {}", ready.error().message())));
  }
  // The box's window is made with the context's visual.
  box_.use_visual(visual_id);
  // Each new moment of the page is handed to the thread, which shows its
  // picture again where the page over its box changed.
  listener_ = follow_page(window_.kept_page(), drawer);
  drawer_ = drawer;
  // A hidden surface released earlier is realised again, as its parent is.
  GtkWidget* parent = gtk_widget_get_parent(area_);
  if (!gtk_widget_get_realized(area_) && parent != nullptr && gtk_widget_get_realized(parent)) {
    gtk_widget_realize(area_);
  }
  update_box();
  return {};
}

void GlSurface::detach() {
  if (!drawer_) return;
  let_go(std::exchange(drawer_, nullptr), window_.kept_page(), std::exchange(listener_, 0), frames_before_,
         skipped_before_);
  update_box();  // the box's window goes, or turns black
  box_.clear();
}

void GlSurface::on_unrealize(GtkWidget*, gpointer data) {
  auto* self = static_cast<GlSurface*>(data);
  self->box_.drop();
  self->update_box();
}

void GlSurface::raise() { box_.raise(); }

void GlSurface::update_box() { place_box(area_, window_, box_, drawer_.get()); }

}  // namespace vantorel::platform::gtk
