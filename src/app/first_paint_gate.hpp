#pragma once

// Start-up work that would compete with the page's first painted channel
// list waits for it: the first polling cycle (its curl children), the
// desktop-shortcut repair (a shell and xdg-user-dir) and the tray. The gate
// opens once, when the page's report that the list is painted has been taken
// (the window has drawn the page after it) or, should that never
// come, when the fallback time has passed since the gate was made; once
// disarmed (the program is on its way out) it never opens.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vantorel::app {

class FirstPaintGate {
 public:
  // `open` runs once, on the thread of whichever comes first: page_painted()'s
  // caller or a thread of `executor` when the fallback time has passed.
  FirstPaintGate(boost::asio::any_io_executor executor, std::chrono::milliseconds fallback, std::function<void()> open);
  // Disarms the gate.
  ~FirstPaintGate();
  FirstPaintGate(const FirstPaintGate&) = delete;
  FirstPaintGate& operator=(const FirstPaintGate&) = delete;

  // The page has painted its channel list; any thread.
  void page_painted();
  // Once this has returned `open` no longer runs, and one that is running
  // has ended; the fallback's wait is called off soon after (on the timer's
  // own strand, the one place the timer is used). Any thread but that of a
  // running `open`.
  void disarm();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantorel::app
