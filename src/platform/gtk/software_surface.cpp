// The software path's presenter: a render thread per surface that draws
// libmpv's frames into shared memory and puts them on screen itself, into
// its box's own X window (see software_surface.hpp).

#include "platform/gtk/software_surface.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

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
#include "core/thread_timing.hpp"
#include "platform/gtk/main_thread.hpp"

// Last: X11's headers define names such as Above, Below and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xpresent.h>
#include <X11/extensions/Xrender.h>
#include <gdk/gdkx.h>

namespace vantorel::platform::gtk {

namespace {

constexpr int kDepth = 24;
constexpr std::size_t kRowAlignment = 64;  // libmpv's software renderer is fastest on 64-byte aligned rows
constexpr int kLargestSide = 32767;         // the most a pixmap can have in the X server
constexpr std::int64_t kRefreshUs = 16667;  // the refresh taken where the server says none
// A refresh asked of the X server that has not come by then is taken as
// lost (its window went): asked again.
constexpr std::int64_t kVblankLostUs = 200000;
// The X server's refreshes are followed while pictures come, and for this
// many refreshes after the last one: a paused picture wakes its thread for
// nothing.
constexpr std::int64_t kFollowRefreshes = 8;
// The turns to show a picture that refreshes gave and pictures did not use
// yet, kept up to this many.
constexpr double kSavedTurns = 2;

std::atomic<SharedMemoryGet> g_shmget{&::shmget};
std::atomic<bool> g_shm_refusal_logged{false};
std::atomic<bool> g_present_allowed{true};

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

void set_present_for_tests(bool allowed) { g_present_allowed = allowed; }

bool present_allowed() { return g_present_allowed; }

// What the render thread and the window's thread share. The render thread
// alone touches the picture, its pixmaps and its connection; the rest
// changes hands under the lock, and the thread is woken through `wake_fd`
// (it waits on its connection too).
struct SoftwareSurface::Drawer : BoxHandOver {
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
  bool allocation_failure_logged = false;
  std::shared_ptr<SurfaceRenderer> renderer;
  std::shared_ptr<PictureLog> log;
  int present_opcode = -1;  // the Present extension's, where the server has it
  std::thread thread;
  // The newest picture is in `image` (`have_picture`); a picture shown
  // straight goes from there to the box's window. For a blend or a scaled
  // showing it is put into this pixmap first (`pixmap_current`: the pixmap
  // holds the newest picture), and so is the last picture before the
  // picture's memory is made anew for another size: until one is drawn at
  // that size, the box shows that one.
  bool have_picture = false;
  bool pixmap_current = false;
  unsigned long pixmap = 0;
  unsigned long pixmap_picture = 0;
  int pixmap_width = 0;
  int pixmap_height = 0;
  // Where a picture and the page over it are put together (the box's size).
  unsigned long mixed = 0;
  unsigned long mixed_picture = 0;
  int mixed_width = 0;
  int mixed_height = 0;
  // The box's window as the thread draws it, and the page moment it blends.
  PictureFrame at_frame;
  BoxPlace at;
  BoxPlace moved_to;  // where this thread last put the box's window
  bool at_seen = false;
  unsigned long window_picture = 0;
  KeptPage::Moment at_moment;
  // The display's beat: its refresh's length, measured from the server's
  // times while pictures come (the thread follows each refresh: the next
  // is asked for as one comes), and the turns the refreshes gave.
  bool waiting_refresh = false;  // a refresh is asked of the server
  bool rejoining = false;        // the refresh asked for has passed: the answer comes at once
  std::int64_t asked_at = 0;
  std::uint64_t last_msc = 0;
  std::uint64_t last_ust = 0;
  double turns = kSavedTurns;
  std::int64_t turns_counted = 0;
  std::int64_t refresh_us = kRefreshUs;
  std::uint32_t serial = 0;
  std::int64_t last_shown = 0;
  std::int64_t last_active = 0;  // a picture drawn or shown
  std::int64_t hold_until = 0;   // a picture waits until then to keep its distance from the last
  bool put_unread = false;  // the server may not have read the shared memory's picture yet
  bool unshown = false;  // `image` holds a picture not on screen yet
  bool reshow = false;   // the box wants its picture again (exposed, moved, the page over it changed)
  // The box moved or the page over it changed: nothing is shown until the
  // server's next refresh, by when the window's thread has most often
  // handed over what goes with it (the page's moment for the box's new
  // place, the place for the page's new layout), which the picture then
  // shows together.
  bool settling = false;

  Drawer() = default;
  Drawer(const Drawer&) = delete;
  Drawer& operator=(const Drawer&) = delete;
  ~Drawer() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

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
    have_picture = false;
    if (image == nullptr) return;
    if (shm) {
      XShmDetach(x, &segment);
      XSync(x, False);
      put_unread = false;
      shmdt(segment.shmaddr);
      segment = {};
    }
    image->data = nullptr;  // the memory is not Xlib's
    XDestroyImage(image);
    image = nullptr;
    std::free(memory);
    memory = nullptr;
  }

  void free_pixmaps() {
    if (x == nullptr) return;
    if (pixmap_picture != 0) XRenderFreePicture(x, pixmap_picture);
    if (pixmap != 0) XFreePixmap(x, pixmap);
    if (mixed_picture != 0) XRenderFreePicture(x, mixed_picture);
    if (mixed != 0) XFreePixmap(x, mixed);
    if (window_picture != 0) XRenderFreePicture(x, window_picture);
    pixmap = pixmap_picture = mixed = mixed_picture = window_picture = 0;
    pixmap_current = false;
  }

  // Everything the thread's side holds, the connection last.
  void release_all() {
    if (renderer) renderer->detach();
    renderer.reset();
    if (x != nullptr) {
      free_picture();
      free_pixmaps();
      if (gc != nullptr) XFreeGC(x, gc);
      gc = nullptr;
      XCloseDisplay(x);
      x = nullptr;
    }
    at_moment.reset();
    std::lock_guard lock(mutex);
    moment.reset();
  }

  // The box's window changed: its exposures and refreshes are asked for on
  // this connection. (A window gone meanwhile gives an error on this
  // connection alone, which GDK leaves to it; nothing is drawn there then.)
  void adopt_window(unsigned long window) {
    if (window_picture != 0) XRenderFreePicture(x, window_picture);
    window_picture = 0;
    moved_to = {};
    waiting_refresh = false;
    rejoining = false;
    if (window == 0) return;
    XSelectInput(x, window, ExposureMask);
    if (present_opcode >= 0) XPresentSelectInput(x, window, PresentCompleteNotifyMask);
    XRenderPictFormat* format = XRenderFindVisualFormat(x, visual);
    if (format != nullptr) window_picture = XRenderCreatePicture(x, window, format, 0, nullptr);
  }

  // Asks to be told of the refresh after the one under way. Where the
  // refreshes were not followed, that one has passed: the server answers at
  // once with the refresh under way.
  void ask_refresh(std::int64_t now, bool rejoin) {
    XPresentNotifyMSC(x, at.window, ++serial, last_msc + 1, 0, 0);
    XFlush(x);
    waiting_refresh = true;
    rejoining = rejoin;
    asked_at = now;
  }

  // Whether a picture may go on screen now, else in how long at most.
  // Pictures go on screen as they are drawn, as many as the display has
  // refreshes: each refresh gives one turn, of which up to kSavedTurns keep
  // (so a picture drawn early after one that came late is not held back,
  // which would lose it to the next: the refreshes' phase plays no part);
  // and never two within half a refresh (with a margin for the refresh's
  // own length).
  double turns_at(std::int64_t now) const {
    return std::min(kSavedTurns, turns + static_cast<double>(now - turns_counted) / static_cast<double>(refresh_us));
  }
  bool may_show(std::int64_t now, std::int64_t* wait_us) const {
    const double have = turns_at(now);
    const std::int64_t turn_at =
        have >= 1 ? now : now + static_cast<std::int64_t>((1 - have) * static_cast<double>(refresh_us)) + 1;
    const std::int64_t at_time = std::max(turn_at, last_shown + least_apart_us(refresh_us));
    *wait_us = std::max<std::int64_t>(0, at_time - now);
    return now >= at_time;
  }

  // Takes the window's exposures and the server's refreshes; true when a
  // refresh asked for came.
  bool take_events() {
    bool came = false;
    while (XPending(x) > 0) {
      XEvent event;
      XNextEvent(x, &event);
      if (event.type == Expose && event.xexpose.window == at.window) {
        reshow = true;
      } else if (event.type == GenericEvent && event.xcookie.extension == present_opcode &&
                 XGetEventData(x, &event.xcookie)) {
        const auto* complete = static_cast<const XPresentCompleteNotifyEvent*>(event.xcookie.data);
        if (complete->evtype == PresentCompleteNotify && complete->window == at.window && complete->serial_number == serial) {
          // Each refresh's length, from the server's own times (an answer
          // to a rejoining ask comes at once, not at a refresh).
          if (!rejoining && last_ust != 0 && complete->msc == last_msc + 1 && complete->ust > last_ust) {
            const auto length = static_cast<std::int64_t>(complete->ust - last_ust);
            if (length > 2000 && length < 100000) refresh_us = (refresh_us * 7 + length) / 8;
          }
          last_msc = complete->msc;
          last_ust = complete->ust;
          waiting_refresh = false;
          came = true;
          rejoining = false;
        }
        XFreeEventData(x, &event.xcookie);
      }
    }
    return came;
  }

  // Draws the renderer's frame into the picture; false when there is no
  // new picture to show.
  bool draw(int w, int h, bool fresh) {
    if (image == nullptr || picture_width != w || picture_height != h) {
      // The last picture stays in the server, shown until one of the new size comes.
      if (have_picture) put_into_pixmap();
      if (!make_picture(w, h)) {
        if (!allocation_failure_logged) {
          allocation_failure_logged = true;
          core::log::warn(core::log::kTargetLib, "Video görüntüsü için {}x{} boyutunda bellek ayrılamadı", w, h);
        }
        if (fresh) renderer->skip_frame();
        return false;
      }
    }
    // The server may still be reading the last picture put from the memory
    // shared with it (a picture held for its turn): it has once it answers.
    if (put_unread) XSync(x, False);
    put_unread = false;
    const SoftwareTarget target{picture_width, picture_height, stride, image->data};
    if (!renderer->draw_software(target)) return false;
    // Not put into the X server yet: it goes once it is shown (a picture
    // replaced before its turn costs the server nothing).
    have_picture = true;
    pixmap_current = false;
    return true;
  }

  // The picture into the pixmap, for a blend or a scaled showing.
  void put_into_pixmap() {
    if (pixmap == 0 || pixmap_width != picture_width || pixmap_height != picture_height) {
      if (pixmap_picture != 0) XRenderFreePicture(x, pixmap_picture);
      if (pixmap != 0) XFreePixmap(x, pixmap);
      pixmap = XCreatePixmap(x, root, static_cast<unsigned>(picture_width), static_cast<unsigned>(picture_height), kDepth);
      pixmap_picture = XRenderCreatePicture(x, pixmap, XRenderFindStandardFormat(x, PictStandardRGB24), 0, nullptr);
      pixmap_width = picture_width;
      pixmap_height = picture_height;
      pixmap_current = false;
    }
    if (pixmap_current) return;
    put_image(pixmap, 0, 0, picture_width, picture_height);
    pixmap_current = true;
  }

  // A part of the picture into `drawable` at its corner. The shared memory
  // is drawn into again only once the server has answered a later request.
  void put_image(unsigned long drawable, int from_x, int from_y, int width, int height) {
    if (shm) {
      XShmPutImage(x, drawable, gc, image, from_x, from_y, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height), False);
      put_unread = true;
    } else {
      XPutImage(x, drawable, gc, image, from_x, from_y, 0, 0, static_cast<unsigned>(width),
                static_cast<unsigned>(height));
    }
  }

  // Puts the box's window at its place, in this thread's stream of requests:
  // the picture that follows is the first the window shows there.
  void move_window() {
    if (at.window == 0 || (moved_to.window == at.window && same_geometry(moved_to, at))) return;
    XMoveResizeWindow(x, at.window, at.x * at.scale, at.y * at.scale, static_cast<unsigned>(at.width * at.scale),
                      static_cast<unsigned>(at.height * at.scale));
    moved_to = at;
  }

  // Puts the picture into the box's window, the page's moment over it where
  // the page shows something over the box, all inside the X server. A
  // picture with nothing over it at its own size goes from the shared memory
  // straight to the window, as a player's own X output puts it.
  void show() {
    const int width = at.width * at.scale;
    const int height = at.height * at.scale;
    if (window_picture == 0 || (!have_picture && !pixmap_current) || width < 1 || height < 1) return;
    move_window();
    // The picture for the box is shown from its frame's corner; one drawn
    // for a box of another size (its frame at the new size on its way) is
    // scaled to the box whole.
    int from_x = at_frame.x;
    int from_y = at_frame.y;
    const std::vector<PagePart> over = page_parts(at_moment.get(), at);
    const int source_width = have_picture ? picture_width : pixmap_width;
    const int source_height = have_picture ? picture_height : pixmap_height;
    const bool scaled = source_width != at_frame.width || source_height != at_frame.height;
    PictureWay way = PictureWay::Direct;
    if (have_picture && over.empty() && !scaled && from_x >= 0 && from_y >= 0 && from_x + width <= picture_width &&
        from_y + height <= picture_height) {
      put_image(at.window, from_x, from_y, width, height);
      // A picture of another size kept for the box is not needed any more.
      if (pixmap != 0 && (pixmap_width != picture_width || pixmap_height != picture_height)) {
        XRenderFreePicture(x, pixmap_picture);
        XFreePixmap(x, pixmap);
        pixmap = pixmap_picture = 0;
        pixmap_width = pixmap_height = 0;
        pixmap_current = false;
      }
      shown_now(way);
      return;
    }
    if (have_picture) put_into_pixmap();
    XTransform transform{{{XDoubleToFixed(1), 0, 0}, {0, XDoubleToFixed(1), 0}, {0, 0, XDoubleToFixed(1)}}};
    if (scaled) {
      from_x = 0;
      from_y = 0;
      transform.matrix[0][0] = XDoubleToFixed(static_cast<double>(pixmap_width) / width);
      transform.matrix[1][1] = XDoubleToFixed(static_cast<double>(pixmap_height) / height);
    }
    XRenderSetPictureTransform(x, pixmap_picture, &transform);
    XRenderSetPictureFilter(x, pixmap_picture, scaled ? FilterBilinear : FilterNearest, nullptr, 0);
    if (over.empty()) {
      XRenderComposite(x, PictOpSrc, pixmap_picture, 0, window_picture, from_x, from_y, 0, 0, 0, 0,
                       static_cast<unsigned>(width), static_cast<unsigned>(height));
    } else {
      way = PictureWay::Blended;
      if (mixed == 0 || mixed_width != width || mixed_height != height) {
        if (mixed_picture != 0) XRenderFreePicture(x, mixed_picture);
        if (mixed != 0) XFreePixmap(x, mixed);
        mixed = XCreatePixmap(x, root, static_cast<unsigned>(width), static_cast<unsigned>(height), kDepth);
        mixed_picture = XRenderCreatePicture(x, mixed, XRenderFindStandardFormat(x, PictStandardRGB24), 0, nullptr);
        mixed_width = width;
        mixed_height = height;
      }
      // The moment's pixmap is held by the server for this blend alone.
      const unsigned long page = XRenderCreatePicture(x, at_moment->pixmap,
                                                      XRenderFindStandardFormat(x, PictStandardARGB32), 0, nullptr);
      XRenderComposite(x, PictOpSrc, pixmap_picture, 0, mixed_picture, from_x, from_y, 0, 0, 0, 0,
                       static_cast<unsigned>(width), static_cast<unsigned>(height));
      for (const PagePart& part : over) {
        XRenderComposite(x, PictOpOver, page, 0, mixed_picture, part.page_x, part.page_y, 0, 0, part.in_box.x,
                         part.in_box.y, static_cast<unsigned>(part.in_box.width),
                         static_cast<unsigned>(part.in_box.height));
      }
      XRenderFreePicture(x, page);
      XRenderComposite(x, PictOpSrc, mixed_picture, 0, window_picture, 0, 0, 0, 0, 0, 0, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
    }
    shown_now(way);
  }

  void shown_now(PictureWay way) {
    // The server has put it on screen once it answers (and read the
    // shared memory).
    XSync(x, False);
    put_unread = false;
    last_shown = g_get_monotonic_time();
    last_active = last_shown;
    turns = turns_at(last_shown) - 1;
    turns_counted = last_shown;
    unshown = false;
    reshow = false;
    {
      std::lock_guard lock(mutex);
      ++shown;
    }
    if (log) log->put(way, last_shown);
  }

  void run() {
    for (;;) {
      const std::int64_t before = g_get_monotonic_time();
      std::int64_t timeout_us = -1;
      if (waiting_refresh) timeout_us = std::max<std::int64_t>(0, asked_at + kVblankLostUs - before);
      if (hold_until != 0) {
        const std::int64_t held = std::max<std::int64_t>(0, hold_until - before);
        timeout_us = timeout_us < 0 ? held : std::min(timeout_us, held);
      }
      const int timeout = timeout_us < 0 ? -1 : static_cast<int>((timeout_us + 999) / 1000);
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
        settling = true;
        // No picture to put there with it: the window goes now.
        if (!have_picture && !pixmap_current) move_window();
      }
      if (page_new) {
        // Shown again only where the page over the box changed.
        if (!page_parts(at_moment.get(), at).empty() || !page_parts(moment_now.get(), at).empty()) {
          reshow = true;
          settling = true;
        }
        at_moment = std::move(moment_now);
      }
      const bool came = take_events();
      if (came) settling = false;
      std::int64_t now = g_get_monotonic_time();
      if (waiting_refresh && now - asked_at > kVblankLostUs) {
        waiting_refresh = false;
        rejoining = false;
      }
      hold_until = 0;
      const bool visible = at_seen && at.window != 0 && at_frame.width > 0 && at_frame.height > 0;
      const bool fresh = fresh_notice && renderer->has_new_frame();
      if (!visible) {
        if (fresh) {
          renderer->skip_frame();
          std::lock_guard lock(mutex);
          ++skipped;
        }
        continue;
      }
      if ((fresh || redraw) && draw(at_frame.width, at_frame.height, fresh)) unshown = true;
      now = g_get_monotonic_time();  // drawing took its time
      if (unshown) last_active = now;
      if ((unshown || reshow) && (have_picture || pixmap_current)) {
        {
          // A frame may take long: a thread let go meanwhile shows nothing more.
          std::lock_guard lock(mutex);
          if (stop) break;
        }
        std::int64_t wait_us = 0;
        if (settling && present_opcode >= 0) {
          // Wait for the next refresh (asked for below).
        } else if (may_show(now, &wait_us)) {
          show();
        } else {
          hold_until = now + wait_us;
        }
      }
      // The server's refreshes are followed while pictures come (and a
      // while after), for their length: the next is asked for as one comes.
      if (present_opcode >= 0 && !waiting_refresh &&
          (unshown || reshow || now - last_active < kFollowRefreshes * refresh_us)) {
        ask_refresh(now, !came);
      }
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
  void finish() override {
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

SoftwareSurface::SoftwareSurface(PresenterWindow& window) : area_(gtk_drawing_area_new()), window_(window) {
  g_object_ref_sink(area_);
  // It holds the box's place in the overlay: the picture is in the box's own
  // X window over it.
  gtk_widget_set_has_window(area_, FALSE);
  g_signal_connect(area_, "draw", G_CALLBACK(&paint_box_area), nullptr);
  g_signal_connect(area_, "unrealize", G_CALLBACK(&SoftwareSurface::on_unrealize), this);
  box_.set_moved_with_picture(true);
}

SoftwareSurface::~SoftwareSurface() {
  detach();
  box_.drop();
  g_signal_handlers_disconnect_by_data(area_, this);
  g_object_unref(area_);
}

bool SoftwareSurface::shares_memory() const { return drawer_ && drawer_->shm; }

std::uint64_t SoftwareSurface::frames_drawn() const {
  return count_of(drawer_.get(), frames_before_, &BoxHandOver::shown);
}

std::uint64_t SoftwareSurface::frames_skipped() const {
  return count_of(drawer_.get(), skipped_before_, &BoxHandOver::skipped);
}

core::Result<void> SoftwareSurface::attach(std::shared_ptr<SurfaceRenderer> renderer, const std::string& name,
                                           int width, int height) {
  detach();
  Display* window_x = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(area_));
  auto drawer = std::make_shared<Drawer>();
  drawer->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (drawer->wake_fd < 0) return core::fail(core::AppError::general("Video görüntüsü için uyandırma kanalı açılamadı"));
  // A connection of the render thread's own: its requests and its waits for
  // the server never meet the window's.
  drawer->x = XOpenDisplay(DisplayString(window_x));
  if (drawer->x == nullptr) {
    drawer->release_all();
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
  int present_event = 0;
  int present_error = 0;
  int opcode = 0;
  if (g_present_allowed && XPresentQueryExtension(drawer->x, &opcode, &present_event, &present_error)) {
    drawer->present_opcode = opcode;
  }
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
    raw->wake();
  };
  if (auto ready = renderer->attach(VideoPath::Software, nullptr, std::move(frame_due)); !ready) {
    drawer->release_all();
    return ready;
  }
  drawer->renderer = std::move(renderer);
  drawer->log = window_.picture_log();
  // Each new moment of the page is handed to the thread, which shows its
  // picture again where the page over its box changed.
  listener_ = follow_page(window_.kept_page(), drawer);
  drawer_ = drawer;
  update_box();
  // The thread holds the drawer too: one left to end on its own keeps it.
  raw->thread = std::thread([drawer, name] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    (void)core::ask_short_time_slice();  // on screen soon after each refresh, also on a busy machine
    drawer->run();
  });
  return {};
}

void SoftwareSurface::detach() {
  if (!drawer_) return;
  let_go(std::exchange(drawer_, nullptr), window_.kept_page(), std::exchange(listener_, 0), frames_before_,
         skipped_before_);
  update_box();  // the box's window goes, or turns black
  box_.clear();
}

void SoftwareSurface::on_unrealize(GtkWidget*, gpointer data) {
  auto* self = static_cast<SoftwareSurface*>(data);
  self->box_.drop();
  self->update_box();
}

void SoftwareSurface::raise() { box_.raise(); }

void SoftwareSurface::update_box() { place_box(area_, window_, box_, drawer_.get()); }

}  // namespace vantorel::platform::gtk
