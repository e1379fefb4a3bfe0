#pragma once

// The process entry of the desktop program: logging, the single-instance
// guard, the shell and its window, the setup of every service, the event loop
// and the steps before exit, on whatever desktop the caller provides.

#include <atomic>
#include <chrono>
#include <functional>

#include "platform/shell.hpp"

namespace vantorel::app {

// The longest the start-up work that waits for the page's first painted
// channel list (the polling task, the shortcut repair, the tray) waits for the
// page to report it.
inline constexpr std::chrono::milliseconds kFirstPaintWait{3000};

struct RunOptions {
  // Called on the main thread at the very start, once the system's requests to
  // end the program are taken and the logger runs, before the single-instance
  // guard and the display (a test holds the start there).
  std::function<void()> on_start;
  // Called on the main thread once the main window exists, before its page has loaded.
  std::function<void(platform::Shell&)> on_window_created;
  // Called on the main thread once the page has reported ready.
  std::function<void(platform::Shell&)> on_page_ready;
  // Called on the thread that reads the channel cache, before it reads it;
  // `stopping` turns true once the program is on its way out (a test holds
  // the read there).
  std::function<void(const std::atomic<bool>& stopping)> before_cache_read;
  // In place of kFirstPaintWait.
  std::chrono::milliseconds first_paint_wait = kFirstPaintWait;
};

// Returns the process exit code.
int run(platform::Desktop& desktop, const RunOptions& options = {});

}  // namespace vantorel::app
