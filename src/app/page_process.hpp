#pragma once

// When the process that runs the main window's page ends on its own (a crash,
// the system's out-of-memory killer): the players the page drove stop with
// their pipes and the chat it showed ends, so that nothing draws or plays
// behind a page that knows nothing of it; the page then loads again and, as at
// start, asks the native side for what it shows. A page whose process keeps
// ending is not loaded again in a loop: the program says so once.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <deque>

#include "app/window_events.hpp"
#include "core/clock.hpp"
#include "platform/shell.hpp"

namespace vantorel::app {

// Counts the ends of the page's process; the `limit`-th end within `window`
// of the earliest one counted gives up.
class PageProcessEnds {
 public:
  static constexpr std::size_t kLimit = 3;
  static constexpr std::chrono::seconds kWindow{120};

  explicit PageProcessEnds(const core::Clock& clock, std::size_t limit = kLimit, std::chrono::seconds window = kWindow);

  // Records one end now; true while the page may load again.
  bool record();
  // The ends counted within the window at the last record().
  std::size_t recent() const { return ends_.size(); }
  std::chrono::seconds window() const { return window_; }

 private:
  const core::Clock& clock_;
  std::size_t limit_;
  std::chrono::seconds window_;
  std::deque<std::chrono::steady_clock::time_point> ends_;
};

// The program's answer on the main thread: stops every embedded player slot
// and the chat connection (on `executor`), logs the end (a Warn line when the
// page loads again, an Error line when it gives up) and says what the window
// does next. Once the exit steps have begun it only logs (Info) and answers
// Ending: nothing is loaded again and the end is not counted.
platform::PageRecovery on_page_process_ended(AppHandles& handles, PageProcessEnds& ends, platform::PageProcessEnd why,
                                             const boost::asio::any_io_executor& executor);

}  // namespace vantorel::app
