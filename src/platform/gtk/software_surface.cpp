#include "platform/gtk/software_surface.hpp"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_targets.hpp"
#include "platform/gtk/main_thread.hpp"

// Last: X11's headers define names such as Above, Below and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <cairo-xlib-xrender.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

namespace vantorel::platform::gtk {

namespace {

constexpr int kDepth = 24;
constexpr std::size_t kRowAlignment = 64;  // libmpv's software renderer is fastest on 64-byte aligned rows
constexpr int kLargestSide = 32767;         // the most a pixmap can have in the X server

struct PixmapSlot {
  unsigned long pixmap = 0;
  int width = 0;
  int height = 0;
};

std::atomic<SharedMemoryGet> g_shmget{&::shmget};
std::atomic<bool> g_shm_refusal_logged{false};

// Whether the display shares memory with this process: MIT-SHM is there and
// the display is on this machine.
bool local_display(const char* name) {
  if (name == nullptr) return false;
  const std::string_view text(name);
  return text.starts_with(":") || text.starts_with("unix:");
}

}  // namespace

void init_x11_threads() { XInitThreads(); }

void set_shmget_for_tests(SharedMemoryGet get) { g_shmget = get != nullptr ? get : &::shmget; }

// What the render thread and the window's thread share. The render thread
// alone touches `back`, the picture memory and the connection; `ready` and
// the retired pixmaps change hands under the lock.
struct SoftwareSurface::Drawer {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  // Under the lock:
  bool stop = false;
  bool due = false;     // libmpv may have a new frame
  bool redraw = false;  // the box changed: the current frame is wanted at its new size
  bool seen = false;
  int width = 0;
  int height = 0;
  PixmapSlot ready;
  bool ready_fresh = false;
  bool repaint_posted = false;
  std::vector<unsigned long> retired;  // pixmaps of an old size, freed by the window's thread
  std::uint64_t skipped = 0;
  bool finished = false;   // the thread has ended and left the clean-up to the one waiting for it
  bool abandoned = false;  // the wait for it is over: the thread cleans up itself
  // The render thread's own (set up before it starts):
  Display* x = nullptr;
  unsigned long root = 0;
  Visual* visual = nullptr;
  GC gc = nullptr;
  std::atomic<bool> shm{false};  // read by the window's thread too
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  void* memory = nullptr;  // the picture when it is not shared
  int picture_width = 0;
  int picture_height = 0;
  std::size_t stride = 0;
  PixmapSlot back;
  bool allocation_failure_logged = false;
  std::shared_ptr<SurfaceRenderer> renderer;
  std::function<void()> repaint;  // posts a paint of the box to the main loop
  std::thread thread;

  // The picture in memory shared with the X server; false (and nothing
  // held) when no shared memory can be had.
  bool make_shared_picture(int row_pixels, int h, std::size_t bytes) {
    image = XShmCreateImage(x, visual, kDepth, ZPixmap, nullptr, &segment, row_pixels, h);
    if (image == nullptr) return false;
    int cause = 0;
    segment.shmid = g_shmget.load()(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
      cause = errno;
    } else {
      segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
      if (segment.shmaddr == reinterpret_cast<char*>(-1)) {
        cause = errno;
        segment.shmaddr = nullptr;
      }
      shmctl(segment.shmid, IPC_RMID, nullptr);  // gone once both sides let go
    }
    if (segment.shmaddr == nullptr) {
      // Where System V shared memory cannot be had (its limits, a sandbox
      // without IPC) the pictures go over the connection: said once.
      if (!g_shm_refusal_logged.exchange(true)) {
        core::log::warn(core::log::kTargetLib,
                        "Video görüntüsü için paylaşılan bellek alınamadı ({}); görüntüler X bağlantısı üzerinden "
                        "gönderilecek",
                        std::strerror(cause));
      }
      segment = {};
      XDestroyImage(image);
      image = nullptr;
      return false;
    }
    image->data = segment.shmaddr;
    segment.readOnly = False;  // the read back at attach writes into it
    XShmAttach(x, &segment);
    XSync(x, False);
    return true;
  }

  // A picture of the size in `image`; false when none could be had.
  bool make_picture(int w, int h) {
    free_picture();
    if (w > kLargestSide || h > kLargestSide) return false;
    stride = (static_cast<std::size_t>(std::max(w, 1)) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const int row_pixels = static_cast<int>(stride / 4);
    const std::size_t bytes = stride * static_cast<std::size_t>(std::max(h, 1));
    if (shm && !make_shared_picture(row_pixels, std::max(h, 1), bytes)) shm = false;
    if (!shm) {
      memory = std::aligned_alloc(kRowAlignment, bytes);
      if (memory == nullptr) return false;
      image = XCreateImage(x, visual, kDepth, ZPixmap, 0, static_cast<char*>(memory), row_pixels, std::max(h, 1), 32,
                           static_cast<int>(stride));
      if (image == nullptr) {
        std::free(memory);
        memory = nullptr;
        return false;
      }
      image->byte_order = LSBFirst;  // the renderer writes B, G, R, unused: Xlib converts where the server differs
    }
    picture_width = std::max(w, 1);
    picture_height = std::max(h, 1);
    return true;
  }

  void free_picture() {
    if (image == nullptr) return;
    if (shm) {
      XShmDetach(x, &segment);
      XSync(x, False);
      shmdt(segment.shmaddr);
      segment = {};
    }
    image->data = nullptr;  // the memory is not Xlib's
    XDestroyImage(image);
    image = nullptr;
    std::free(memory);
    memory = nullptr;
  }

  // Everything the thread's side holds, the connection last (its pixmaps go with it).
  void release_all() {
    if (renderer) renderer->detach();
    renderer.reset();
    if (x == nullptr) return;
    free_picture();
    if (gc != nullptr) XFreeGC(x, gc);
    gc = nullptr;
    XCloseDisplay(x);
    x = nullptr;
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
        if (stop) break;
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
      if (image == nullptr || picture_width != w || picture_height != h) {
        if (!make_picture(w, h)) {
          if (!allocation_failure_logged) {
            allocation_failure_logged = true;
            core::log::warn(core::log::kTargetLib, "Video görüntüsü için {}x{} boyutunda bellek ayrılamadı", w, h);
          }
          if (fresh) renderer->skip_frame();
          continue;
        }
      }
      const SoftwareTarget target{picture_width, picture_height, stride, image->data};
      if (!renderer->draw_software(target)) continue;
      if (back.pixmap == 0 || back.width != picture_width || back.height != picture_height) {
        if (back.pixmap != 0) {
          std::lock_guard lock(mutex);
          retired.push_back(back.pixmap);
        }
        back = {XCreatePixmap(x, root, static_cast<unsigned>(picture_width), static_cast<unsigned>(picture_height),
                              kDepth),
                picture_width, picture_height};
      }
      if (shm) {
        XShmPutImage(x, back.pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(picture_width),
                     static_cast<unsigned>(picture_height), False);
      } else {
        XPutImage(x, back.pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(picture_width),
                  static_cast<unsigned>(picture_height));
      }
      // The server has the picture once it answers: the memory can be drawn
      // into again and the pixmap shown from the window's connection.
      XSync(x, False);
      bool post = false;
      {
        std::lock_guard lock(mutex);
        std::swap(back, ready);
        ready_fresh = true;
        post = !std::exchange(repaint_posted, true);
      }
      if (post) repaint();
    }
    std::unique_lock lock(mutex);
    if (abandoned) {
      lock.unlock();
      release_all();
      return;
    }
    finished = true;
    ended.notify_all();
  }

  // Waits a bounded time for the stopped render thread, then lets go of
  // what it held; a thread that does not end in time (a frame that does not
  // end) is left to end on its own and let go of it itself.
  void finish() {
    bool done = false;
    {
      std::unique_lock lock(mutex);
      done = ended.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return finished; });
      if (!done) abandoned = true;
    }
    if (done) {
      thread.join();
      release_all();
      return;
    }
    core::log::warn(core::log::kTargetLib,
                    "Video çizim iş parçacığı {} ms içinde durmadı; kendi bitirmesine bırakıldı", kStopWaitMs);
    thread.detach();
  }
};

SoftwareSurface::SoftwareSurface(PresenterWindow& window)
    : area_(gtk_drawing_area_new()),
      window_(window),
      self_link_(std::make_shared<SoftwareSurface*>(this)) {
  g_object_ref_sink(area_);
  // Drawn into the overlay's window for it, like the page: no window of its own.
  gtk_widget_set_has_window(area_, FALSE);
  g_signal_connect(area_, "draw", G_CALLBACK(&SoftwareSurface::on_draw), this);
}

SoftwareSurface::~SoftwareSurface() {
  *self_link_ = nullptr;
  detach();
  drop_mixed();
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
}

bool SoftwareSurface::shares_memory() const { return drawer_ && drawer_->shm; }

std::uint64_t SoftwareSurface::frames_skipped() const {
  std::uint64_t skipped = skipped_before_;
  if (drawer_) {
    std::lock_guard lock(drawer_->mutex);
    skipped += drawer_->skipped;
  }
  return skipped;
}

core::Result<void> SoftwareSurface::attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string& name,
                                           int width, int height) {
  detach();
  Display* window_x = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(area_));
  auto drawer = std::make_shared<Drawer>();
  // A connection of the render thread's own: its requests and its waits for
  // the server never meet the window's.
  drawer->x = XOpenDisplay(DisplayString(window_x));
  if (drawer->x == nullptr) {
    return core::fail(core::AppError::general("Video görüntüsü için X sunucusuna bağlanılamadı"));
  }
  auto fail = [&](std::string why) {
    drawer->release_all();
    return core::fail(core::AppError::general(std::move(why)));
  };
  const int screen = DefaultScreen(drawer->x);
  drawer->root = RootWindow(drawer->x, screen);
  XVisualInfo wanted{};
  if (!XMatchVisualInfo(drawer->x, screen, kDepth, TrueColor, &wanted)) {
    return fail("Video görüntüsü için ekranda 24 bitlik görsel yok");
  }
  drawer->visual = wanted.visual;
  drawer->gc = XCreateGC(drawer->x, drawer->root, 0, nullptr);
  drawer->shm = local_display(DisplayString(window_x)) && XShmQueryExtension(drawer->x);
  width = std::max(width, 1);
  height = std::max(height, 1);
  // The first picture is made here, so that a surface that cannot have one
  // fails its load instead of playing behind a black box.
  if (!drawer->make_picture(width, height)) {
    return fail(fmt::format("Video görüntüsü için bellek ayrılamadı ({}x{})", width, height));
  }
  if (drawer->shm) {
    // Shared memory the server cannot reach (its error is not raised here)
    // shows in a read back: the picture goes over the connection instead.
    XImage* probe = drawer->image;
    const int probe_width = std::exchange(probe->width, 1);
    const int probe_height = std::exchange(probe->height, 1);
    const unsigned long pixmap = XCreatePixmap(drawer->x, drawer->root, 1, 1, kDepth);
    const bool shared = XShmGetImage(drawer->x, pixmap, probe, 0, 0, AllPlanes) != 0;
    XFreePixmap(drawer->x, pixmap);
    probe->width = probe_width;
    probe->height = probe_height;
    if (!shared) {
      drawer->free_picture();
      drawer->shm = false;
      if (!drawer->make_picture(width, height)) {
        return fail(fmt::format("Video görüntüsü için bellek ayrılamadı ({}x{})", width, height));
      }
    }
  }
  Drawer* raw = drawer.get();
  auto frame_due = [raw] {
    {
      std::lock_guard lock(raw->mutex);
      raw->due = true;
    }
    raw->wake.notify_one();
  };
  if (auto ready = renderer->attach(VideoPath::Software, nullptr, std::move(frame_due)); !ready) {
    drawer->release_all();
    return ready;
  }
  drawer->renderer = std::move(renderer);
  std::weak_ptr<SoftwareSurface*> link = self_link_;
  drawer->repaint = [link] {
    (void)post_to_main_loop([link] {
      auto self = link.lock();
      if (!self || *self == nullptr || !(*self)->drawer_) return;
      {
        std::lock_guard lock((*self)->drawer_->mutex);
        (*self)->drawer_->repaint_posted = false;
      }
      (*self)->picture_handed_over();
    });
  };
  drawer_ = drawer;
  update_box();
  // The thread holds the drawer too: one left to end on its own keeps it.
  raw->thread = std::thread([drawer, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    drawer->run();
  });
  return {};
}

void SoftwareSurface::detach() {
  if (frame_wanted_ != 0) gtk_widget_remove_tick_callback(area_, frame_wanted_);
  frame_wanted_ = 0;
  if (!drawer_) return;
  std::shared_ptr<Drawer> drawer = std::move(drawer_);
  drawer_ = nullptr;
  {
    std::lock_guard lock(drawer->mutex);
    drawer->stop = true;
  }
  drawer->wake.notify_one();
  // Nothing of the render thread's connection is used from here on: what the
  // window's connection sent that names its pixmaps is taken by the server
  // before that connection (and its pixmaps) can go.
  drop_front();
  drop_mixed();
  Display* window_x = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(area_));
  {
    std::lock_guard lock(drawer->mutex);
    for (unsigned long pixmap : std::exchange(drawer->retired, {})) XFreePixmap(window_x, pixmap);
    skipped_before_ += drawer->skipped;
  }
  XSync(window_x, False);
  // The render thread may be inside a frame that does not end soon
  // (libmpv's renderer stuck): it is waited for on a thread of its own, so
  // that the window goes on meanwhile.
  std::thread([drawer] { drawer->finish(); }).detach();
}

void SoftwareSurface::update_box() {
  if (!drawer_) return;
  const bool seen = gtk_widget_get_mapped(area_) && gtk_widget_get_allocated_width(area_) > 1 &&
                    gtk_widget_get_allocated_height(area_) > 1;
  const PictureFrame frame = window_.picture_frame(area_);
  const bool moved = frame.x != frame_.x || frame.y != frame_.y;
  frame_ = frame;
  // The picture shown keeps its size when the box moves by less than a unit:
  // its part in the area moves with it.
  if (moved) show_front();
  {
    std::lock_guard lock(drawer_->mutex);
    if (seen && (!drawer_->seen || frame.width != drawer_->width || frame.height != drawer_->height)) {
      drawer_->redraw = true;
    }
    drawer_->seen = seen;
    drawer_->width = frame.width;
    drawer_->height = frame.height;
  }
  drawer_->wake.notify_one();
}

void SoftwareSurface::drop_front() {
  if (front_surface_ != nullptr) cairo_surface_destroy(front_surface_);
  front_surface_ = nullptr;
  if (front_picture_ != nullptr) cairo_surface_destroy(front_picture_);
  front_picture_ = nullptr;
  front_ = 0;
  front_unseen_ = false;
}

// The part of the front picture the area shows: where the picture is of
// the frame's size, the area's part of it; else (drawn for a box of another
// size, its frame at the new size on its way) the whole picture.
void SoftwareSurface::show_front() {
  if (front_picture_ == nullptr) return;
  if (front_surface_ != nullptr) cairo_surface_destroy(front_surface_);
  const int s = std::max(gtk_widget_get_scale_factor(area_), 1);
  const int width = gtk_widget_get_allocated_width(area_) * s;
  const int height = gtk_widget_get_allocated_height(area_) * s;
  if (front_pixmap_width_ == frame_.width && front_pixmap_height_ == frame_.height &&
      frame_.x + width <= frame_.width && frame_.y + height <= frame_.height) {
    front_surface_ = cairo_surface_create_for_rectangle(front_picture_, frame_.x, frame_.y, width, height);
    front_width_ = width;
    front_height_ = height;
  } else {
    front_surface_ = cairo_surface_reference(front_picture_);
    front_width_ = front_pixmap_width_;
    front_height_ = front_pixmap_height_;
  }
}

void SoftwareSurface::drop_mixed() {
  if (mixed_ != nullptr) cairo_surface_destroy(mixed_);
  mixed_ = nullptr;
}

// The newest picture, if one came, becomes the one shown; pixmaps of an old
// size are freed once this connection no longer shows them.
bool SoftwareSurface::take_picture() {
  if (!drawer_) return false;
  std::vector<unsigned long> retired;
  bool took = false;
  PixmapSlot shown{front_, front_pixmap_width_, front_pixmap_height_};
  {
    std::lock_guard lock(drawer_->mutex);
    if (drawer_->ready_fresh) {
      std::swap(shown, drawer_->ready);
      drawer_->ready_fresh = false;
      took = true;
    }
    retired = std::exchange(drawer_->retired, {});
  }
  Display* window_x = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(area_));
  if (took) {
    drop_front();
    front_ = shown.pixmap;
    front_pixmap_width_ = shown.width;
    front_pixmap_height_ = shown.height;
    Screen* screen = DefaultScreenOfDisplay(window_x);
    XRenderPictFormat* format = XRenderFindStandardFormat(window_x, PictStandardRGB24);
    if (format != nullptr) {
      front_picture_ = cairo_xlib_surface_create_with_xrender_format(window_x, front_, screen, format,
                                                                     front_pixmap_width_, front_pixmap_height_);
    }
    show_front();
    front_unseen_ = true;
    ++frames_;
  }
  for (unsigned long pixmap : retired) XFreePixmap(window_x, pixmap);
  return took;
}

// The render thread hands pictures over at the renderer's pace, which is
// not the display's: shown as they came, two of them could reach the window
// within one refresh (the first never seen, the spacing of the rest uneven).
// Asking the window's frame clock for a frame lets them wait for the
// display's beat; by then the newest has replaced any handed over before it.
void SoftwareSurface::picture_handed_over() {
  if (frame_wanted_ == 0) frame_wanted_ = gtk_widget_add_tick_callback(area_, &SoftwareSurface::on_frame, this, nullptr);
}

gboolean SoftwareSurface::on_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* self = static_cast<SoftwareSurface*>(data);
  self->frame_wanted_ = 0;
  self->show_newest();
  return G_SOURCE_REMOVE;
}

// (Called in the clock's update phase: a repaint queued here is painted in
// the same frame.)
void SoftwareSurface::show_newest() {
  if (!take_picture()) return;
  PicturePlace place;
  if (window_.place_picture(area_, place) && present(place)) {
    front_unseen_ = false;
    window_.picture_put(cairo_region_is_empty(place.covered) ? PictureWay::Direct : PictureWay::Blended);
    return;
  }
  window_.repaint_for_frame(area_);
}

bool SoftwareSurface::present(const PicturePlace& place) {
  GdkWindow* window = place.window;
  const GdkRectangle& box = place.box;
  const cairo_region_t* covered = place.covered;
  const int scale = place.scale;
  if (front_surface_ == nullptr || front_width_ != box.width * scale || front_height_ != box.height * scale) {
    return false;
  }
  // A view of the window for this frame alone: the window may go between frames.
  cairo_surface_t* target = cairo_xlib_surface_create(
      GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), gdk_x11_visual_get_xvisual(gdk_window_get_visual(window)),
      gdk_window_get_width(window) * scale, gdk_window_get_height(window) * scale);
  cairo_surface_set_device_scale(target, scale, scale);
  // The picture at the box, in window units (the pixmap is in device pixels).
  auto picture = [&](cairo_t* cr) {
    cairo_save(cr);
    cairo_translate(cr, box.x, box.y);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, front_surface_, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  };
  if (!cairo_region_is_empty(covered)) {
    int mixed_width = 0;
    int mixed_height = 0;
    if (mixed_ != nullptr) {
      mixed_width = cairo_xlib_surface_get_width(mixed_);
      mixed_height = cairo_xlib_surface_get_height(mixed_);
    }
    if (mixed_ == nullptr || mixed_width != front_width_ || mixed_height != front_height_) {
      if (mixed_ != nullptr) cairo_surface_destroy(mixed_);
      mixed_ = cairo_surface_create_similar(target, CAIRO_CONTENT_COLOR, box.width, box.height);
    }
    // The pixmap's own coordinates are the window's, from the box's corner.
    cairo_surface_set_device_offset(mixed_, -box.x * scale, -box.y * scale);
    cairo_t* mix = cairo_create(mixed_);
    gdk_cairo_region(mix, covered);
    cairo_clip(mix);
    picture(mix);
    if (place.paint_over) place.paint_over(mix);
    cairo_destroy(mix);
    cairo_t* onto = cairo_create(target);
    gdk_cairo_region(onto, covered);
    cairo_clip(onto);
    cairo_set_operator(onto, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(onto, mixed_, 0, 0);
    cairo_paint(onto);
    cairo_destroy(onto);
  }
  cairo_region_t* open = cairo_region_create_rectangle(&box);
  cairo_region_subtract(open, covered);
  if (!cairo_region_is_empty(open)) {
    cairo_t* cr = cairo_create(target);
    gdk_cairo_region(cr, open);
    cairo_clip(cr);
    picture(cr);
    cairo_destroy(cr);
  }
  cairo_region_destroy(open);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  return true;
}

gboolean SoftwareSurface::on_draw(GtkWidget* area, cairo_t* cr, gpointer data) {
  auto* self = static_cast<SoftwareSurface*>(data);
  self->paint(cr, gtk_widget_get_allocated_width(area), gtk_widget_get_allocated_height(area));
  return TRUE;
}

// Paints the picture taken at the last frame, never a newer one: those wait
// for the next frame, so that a repaint between frames (the page changed)
// does not put a second picture on screen within one refresh.
void SoftwareSurface::paint(cairo_t* cr, int width, int height) {
  if (front_surface_ == nullptr || width < 1 || height < 1) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    return;
  }
  if (std::exchange(front_unseen_, false)) window_.picture_put(PictureWay::Repainted);
  // The picture fills the box; one of another size (the box has just
  // changed, its frame at the new size is on its way) is scaled to it whole.
  // Either way the server copies it from the pixmap: no pixels are sent.
  cairo_save(cr);
  cairo_scale(cr, static_cast<double>(width) / front_width_, static_cast<double>(height) / front_height_);
  cairo_set_source_surface(cr, front_surface_, 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
}

}  // namespace vantorel::platform::gtk
