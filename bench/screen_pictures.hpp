#pragma once

// The pictures of a video as they reach the screen, seen by another X client
// the same way whoever draws them: the X server's damage of the root window
// (which takes in every window's drawing, a child window's too, whatever
// request drew it: an image put, a copy from a pixmap, a GL buffer swap, a
// Present) and, for each damage over a watched box, that box's marker row
// read back from the screen.
//
// The bench's clips carry their frame number in a marker row across the
// middle twelfth of the picture (the Makefile's marked_row): twelve equal blocks, black or
// white, the first ten the frame number's bits from the lowest, the eleventh
// their parity, the twelfth always white. A read whose blocks are not all
// clearly black or white, or whose parity is wrong, is a picture in the
// making (or the page over the row) and counts as unread. A picture counts
// when the number read differs from the last one read in that box. It has
// two times: when it was read (CLOCK_MONOTONIC, as std::chrono::steady_clock,
// to match the measured window of another process) and the X server's time
// of the damage that brought it (milliseconds; the spacing of the pictures
// is taken from these, so that a delay of this client on a busy machine
// does not move them).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace vantorel::bench {

// A box on the screen (root coordinates) in which a marked clip plays with
// its shape kept (pillars or bands where the box's shape is not 16:9).
struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct ScreenPicture {
  double seconds;  // steady clock, when read
  int box;
  int frame;                    // the clip's frame number, 0 to 1023
  unsigned long server_ms = 0;  // the X server's time of the damage that brought it
};

class ScreenPictures {
 public:
  ScreenPictures() = default;
  ~ScreenPictures() { stop(); }
  ScreenPictures(const ScreenPictures&) = delete;
  ScreenPictures& operator=(const ScreenPictures&) = delete;

  // Starts watching `display`'s screen; false, with `why`, when it cannot.
  bool start(const std::string& display, std::string& why) {
    x_ = XOpenDisplay(display.c_str());
    if (x_ == nullptr) {
      why = "cannot open " + display;
      return false;
    }
    int error = 0;
    if (!XDamageQueryExtension(x_, &damage_event_, &error)) {
      why = display + " has no DAMAGE extension";
      XCloseDisplay(x_);
      x_ = nullptr;
      return false;
    }
    root_ = DefaultRootWindow(x_);
    damage_ = XDamageCreate(x_, root_, XDamageReportRawRectangles);
    XSync(x_, False);
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  // The boxes watched from now on (their pictures' `box` is the index here).
  void watch(std::vector<ScreenBox> boxes) {
    std::lock_guard lock(mutex_);
    boxes_ = std::move(boxes);
    last_.assign(boxes_.size(), -1);
    touched_.assign(boxes_.size(), true);  // each read once at the start
    touch_ms_.assign(boxes_.size(), 0);
  }

  void stop() {
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
    XDamageDestroy(x_, damage_);
    XCloseDisplay(x_);
    x_ = nullptr;
  }

  // The pictures that reached the screen between the two steady-clock times.
  std::vector<ScreenPicture> between(double from, double to) const {
    std::lock_guard lock(mutex_);
    std::vector<ScreenPicture> out;
    for (const auto& p : pictures_) {
      if (p.seconds >= from && p.seconds <= to) out.push_back(p);
    }
    return out;
  }
  std::uint64_t reads() const { return reads_; }
  std::uint64_t unread() const { return unread_; }

  static double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

 private:
  void loop() {
    while (running_) {
      pollfd ready{ConnectionNumber(x_), POLLIN, 0};
      (void)poll(&ready, 1, 20);
      while (XPending(x_) > 0) {
        XEvent event;
        XNextEvent(x_, &event);
        if (event.type != damage_event_ + XDamageNotify) continue;
        const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < boxes_.size(); ++i) {
          const ScreenBox& b = boxes_[i];
          const int row = b.y + b.height / 2;
          if (area.y <= row && row < area.y + area.height && area.x < b.x + b.width && b.x < area.x + area.width) {
            touched_[i] = true;
            touch_ms_[i] = reinterpret_cast<const XDamageNotifyEvent&>(event).timestamp;
          }
        }
      }
      std::vector<ScreenBox> boxes;
      std::vector<bool> touched;
      std::vector<unsigned long> touch_ms;
      {
        std::lock_guard lock(mutex_);
        boxes = boxes_;
        touched = std::exchange(touched_, std::vector<bool>(boxes_.size(), false));
        touch_ms = touch_ms_;
      }
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (!touched[i]) continue;
        const int frame = read_frame(boxes[i]);
        const double now = steady_seconds();
        ++reads_;
        if (frame < 0) {
          ++unread_;
          continue;
        }
        std::lock_guard lock(mutex_);
        if (i < last_.size() && last_[i] != frame) {
          last_[i] = frame;
          pictures_.push_back({now, static_cast<int>(i), frame, touch_ms[i]});
        }
      }
    }
  }

  // The frame number in the box's marker row, or -1.
  int read_frame(const ScreenBox& box) {
    // The picture keeps its shape: 16:9 inside the box, centred.
    const double width = std::min<double>(box.width, box.height * 16.0 / 9.0);
    const double left = box.x + (box.width - width) / 2;
    const int row = box.y + box.height / 2;
    const int x0 = static_cast<int>(std::floor(left));
    const int w = std::max(1, static_cast<int>(std::ceil(width)));
    XImage* image = XGetImage(x_, root_, x0, row, static_cast<unsigned>(w), 1, AllPlanes, ZPixmap);
    if (image == nullptr) return -1;
    int value = 0;
    int ones = 0;
    bool clear = true;
    for (int block = 0; block < 12 && clear; ++block) {
      const int at = static_cast<int>((block + 0.5) * width / 12.0 + (left - x0));
      const unsigned long pixel = XGetPixel(image, std::clamp(at, 0, w - 1), 0);
      const int level = static_cast<int>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3;
      if (level > 60 && level < 195) clear = false;
      const bool white = level >= 195;
      if (block < 10 && white) value |= 1 << block, ++ones;
      if (block == 10 && white != (ones % 2 == 1)) clear = false;
      if (block == 11 && !white) clear = false;
    }
    XDestroyImage(image);
    return clear ? value : -1;
  }

  Display* x_ = nullptr;
  Window root_ = 0;
  Damage damage_ = 0;
  int damage_event_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<ScreenBox> boxes_;
  std::vector<int> last_;
  std::vector<bool> touched_;
  std::vector<unsigned long> touch_ms_;
  std::vector<ScreenPicture> pictures_;
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> unread_{0};
};

}  // namespace vantorel::bench
