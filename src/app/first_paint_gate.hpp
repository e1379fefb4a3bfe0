#pragma once

// Start-up work that would compete with the page's first frame waits for it:
// the first polling cycle (its curl children), the desktop-shortcut repair
// (a shell and xdg-user-dir) and the tray. The gate opens once, on the page's
// first ready report or, should that never come, when the fallback time has
// passed since the gate was made.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vantorel::app {

class FirstPaintGate {
 public:
  // `open` runs once, on the thread of whichever comes first: page_ready()'s
  // caller or a thread of `executor` when the fallback time has passed.
  FirstPaintGate(boost::asio::any_io_executor executor, std::chrono::milliseconds fallback, std::function<void()> open);
  // Cancels the fallback; once this has returned `open` no longer runs, and
  // one that is running has ended.
  ~FirstPaintGate();
  FirstPaintGate(const FirstPaintGate&) = delete;
  FirstPaintGate& operator=(const FirstPaintGate&) = delete;

  // The page has rendered and listens for events; any thread.
  void page_ready();
  // Whether `open` has run (or is running).
  bool opened() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vantorel::app
