#pragma once

// The X window a video box's pictures are put in, one per surface: a child
// of the toplevel's X window at the box's place, taking no input (the
// pointer finds the page beside and over it), black until a renderer draws
// into it. The window's thread makes, places, raises and drops it; the
// surface's render thread draws into it on its own X connection.

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gtk/kept_page.hpp"
#include "platform/gtk/video_presenter.hpp"

struct _XDisplay;  // Xlib's Display

namespace vantorel::platform::gtk {

class BoxWindow {
 public:
  // `area`: the widget that holds the box's place in the window.
  // The owner drops the window while `area` lives.
  explicit BoxWindow(GtkWidget* area) : area_(area) {}
  ~BoxWindow() = default;
  BoxWindow(const BoxWindow&) = delete;
  BoxWindow& operator=(const BoxWindow&) = delete;

  // The visual the window is made with: the renderer's (0: the screen's
  // 24-bit true-colour one). A window made with another visual goes, and
  // the next update makes it again.
  void use_visual(unsigned long visual_id);

  // Puts the window where the box is. `placed`: the box shows and `place`
  // is where; `drawing`: a renderer draws into it. While one draws, a place
  // or size change leaves the screen as it was until the next picture is
  // put there (no black where the box has grown, no old picture moved to
  // the window's corner), or, where the renderer moves the window itself,
  // leaves the window as it is until then; without one the window is
  // black. Under the page the window is mapped only while a renderer draws
  // (without one the box is the window's own black, the page over it); over
  // the page it stays, black without a renderer, over whatever box it
  // covers. Returns the window (0 when it is not placed or has none).
  unsigned long update(bool placed, const BoxPlace& place, bool drawing);

  // The renderer moves the window itself, with its first picture at a new
  // place (see update): until then the window stays where it was, its old
  // picture whole, rather than moved with the old picture in it.
  void set_moved_with_picture(bool moved) { moved_with_picture_ = moved; }

  // Turns a mapped window black at once (its renderer has gone).
  void clear();
  void raise();
  // Destroys the window (the toplevel may have taken it with it already).
  void drop();

 private:
  void ensure();

  GtkWidget* area_;
  unsigned long visual_id_ = 0;
  unsigned long window_visual_id_ = 0;
  unsigned long window_ = 0;
  unsigned long colormap_ = 0;
  BoxPlace placed_;
  bool mapped_ = false;
  bool keeps_screen_ = false;
  bool moved_with_picture_ = false;
  bool left_to_renderer_ = false;  // placed_ is where the renderer moves it, not where it is yet
};

// Where `moment` shows something over `box` (window units): in the box's
// device pixels from its corner, and where each part lies in the moment's
// pixmap. Nothing for a box over the page.
struct PagePart {
  KeptRect in_box;
  int page_x = 0;
  int page_y = 0;
};
std::vector<PagePart> page_parts(const KeptPageMoment* moment, const BoxPlace& box);

// What the window's thread hands a box's render thread, under `mutex`; the
// thread wakes on `wake_fd` (an eventfd).
struct BoxHandOver {
  mutable std::mutex mutex;
  std::condition_variable ended;
  int wake_fd = -1;
  // Under the lock:
  bool stop = false;
  bool due = false;  // libmpv may have a new frame
  bool seen = false;
  PictureFrame frame;  // the picture for the box (device pixels)
  BoxPlace place;
  bool place_changed = false;
  KeptPage::Moment moment;  // the newest moment of the page
  bool page_changed = false;
  std::uint64_t skipped = 0;
  std::uint64_t shown = 0;
  bool finished = false;  // the thread has ended

  virtual ~BoxHandOver() = default;
  // On a thread of its own once stopped: waits a bounded time for the render
  // thread to end its frame, and leaves it to end on its own after that.
  virtual void finish() = 0;

  void wake() const;

  // On the render thread: waits at most `timeout_ms` (-1: as long as it
  // takes) for a wake or for events on the thread's X connection, unless
  // events wait there already.
  void wait(::_XDisplay* x, int timeout_ms) const;

  // What the window's thread handed over since the last take.
  struct Taken {
    bool stop = false;
    bool fresh = false;  // libmpv may have a new frame
    bool place_new = false;
    BoxPlace place;
    PictureFrame frame;
    bool seen = false;
    bool page_new = false;
    KeptPage::Moment moment;  // when the page changed
  };
  Taken take();
};

// Hands `drawer` the page's current moment and each new one from now on
// (the thread shows its picture again where the page over its box changed);
// returns the page's listener.
int follow_page(KeptPage& page, const std::shared_ptr<BoxHandOver>& drawer);

// The box of `area` changed its size, place or visibility: its window
// follows, and `drawer` (when one draws into it) is told.
void place_box(GtkWidget* area, const PresenterWindow& window, BoxWindow& box, BoxHandOver* drawer);

// Lets go of `drawer`: no more page moments (`listener` on `page`), told to
// stop with what it showed and skipped added to the counts, and waited for on
// a thread of its own (the render thread may be inside a frame that does not
// end soon, libmpv's renderer stuck), so that the window goes on meanwhile.
void let_go(std::shared_ptr<BoxHandOver> drawer, KeptPage& page, int listener, std::uint64_t& shown,
            std::uint64_t& skipped);

// What a surface's drawers showed (or skipped): those let go before and the
// current one's.
std::uint64_t count_of(const BoxHandOver* drawer, std::uint64_t before, std::uint64_t BoxHandOver::*field);

// A box's area under its window, seen only where the window is not there
// yet: black.
gboolean paint_box_area(GtkWidget* area, cairo_t* cr, gpointer);

}  // namespace vantorel::platform::gtk
