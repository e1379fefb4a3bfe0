#pragma once

// The page as it lies over the video, handed from the window's thread to the
// video surfaces' own threads. The window's thread keeps the page's pixels in
// a pixmap of the X server; each time the page over the video changes it puts
// the new page moment whole into a pixmap no surface is reading, makes sure
// the X server has it (a round trip on its own connection), and publishes it.
// A surface's thread takes the moment current when it puts a picture on
// screen and has the X server blend that moment's pixmap over its picture, so
// it never shows page pixels from two moments, never waits for the window's
// thread, and never sees a pixmap being written.
//
// A moment's pixmap lives as long as anyone holds the moment: the last holder
// to let go hands the pixmap back to the keeper (`release`, called on any
// thread), which frees or reuses it on its own connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vantorel::platform::gtk {

struct KeptRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One moment of the page, read whole.
struct KeptPageMoment {
  KeptPageMoment() = default;
  KeptPageMoment(const KeptPageMoment&) = delete;
  KeptPageMoment& operator=(const KeptPageMoment&) = delete;
  ~KeptPageMoment() {
    if (release && pixmap != 0) release(pixmap);
  }
  // The page's pixels (premultiplied ARGB, 32 bits, device pixels), the
  // page's top left at (0, 0).
  unsigned long pixmap = 0;
  // Where the page's top left lies in the toplevel, in window units, and the
  // window's scale (device pixels per unit).
  int x = 0;
  int y = 0;
  int width = 0;   // window units
  int height = 0;  // window units
  int scale = 1;
  // Where the page is not wholly clear, in the toplevel's coordinates
  // (window units): only there must it be blended over a picture.
  std::vector<KeptRect> shown;
  // When not empty, the video boxes the moment was kept for (window units):
  // a box elsewhere or of another size (the layout changed, its moment not
  // kept yet) shows none of it.
  std::vector<KeptRect> boxes;
  // Counts up with every moment published by one keeper.
  std::uint64_t generation = 0;
  std::function<void(unsigned long)> release;
};

// The hand-over: written by the window's thread, read by any thread.
class KeptPage {
 public:
  using Moment = std::shared_ptr<const KeptPageMoment>;

  // The newest moment, or null while the page is not kept.
  Moment current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return current_ ? current_->generation : 0;
  }
  // Publishes `moment` (null: the page is no longer kept) and tells every
  // listener, outside the lock.
  void publish(Moment moment) {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      current_ = std::move(moment);
      for (auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener();
  }
  // `listener` is called (on the publishing thread, never under a lock of
  // this hand-over) after every publish, until unlistened. It must not
  // block: a presenter wakes its own thread. A publish under way may still
  // call it once after unlisten returns, so it holds what it touches by
  // shared ownership.
  int listen(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    const int id = ++next_id_;
    listeners_.emplace_back(id, std::move(listener));
    return id;
  }
  void unlisten(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  mutable std::mutex mutex_;
  Moment current_;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
  int next_id_ = 0;
};

}  // namespace vantorel::platform::gtk
