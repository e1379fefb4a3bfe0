#pragma once

// A time limit on the exit steps. From a quit or a closing main window on,
// the program saves, stops its players and lets its workers go; should one of
// those steps never return (a player library stuck inside a call, say), the
// process would stay behind without a window, holding the single-instance
// lock, so that the user could not even start the program again. The watchdog
// ends the process when the steps overrun their limit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vantorel::app {

class ExitWatchdog {
 public:
  // Calls `expired` on a thread of its own when it is still armed `limit`
  // after construction. `expired` is expected not to return (it ends the
  // process); should it return, the watchdog simply ends.
  ExitWatchdog(std::chrono::milliseconds limit, std::function<void()> expired);
  // Disarms the watchdog and waits for its thread.
  ~ExitWatchdog();
  ExitWatchdog(const ExitWatchdog&) = delete;
  ExitWatchdog& operator=(const ExitWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool disarmed_ = false;
  std::thread thread_;
};

// The process's end when the exit steps overrun: the reason is logged, the
// log flushed, and the process ends at once with `exit_code` (no destructors
// run: whatever is stuck would stop them too).
[[noreturn]] void end_process_now(int exit_code, std::chrono::milliseconds limit);

}  // namespace vantorel::app
