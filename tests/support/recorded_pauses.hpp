#pragma once

// A stand-in for a watcher's pause between passes: it records how long each
// pause would have been and returns at once, so that no test waits on real
// time. `on_pause` runs in each pause with its number (from 1), for a test
// that changes the world between two passes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace vantorel::test {

struct RecordedPauses {
  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void(std::size_t)> on_pause;

  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleeper() {
    return [this](std::chrono::nanoseconds pause) -> boost::asio::awaitable<void> {
      pauses.push_back(pause);
      if (on_pause) on_pause(pauses.size());
      co_return;
    };
  }
};

}  // namespace vantorel::test
