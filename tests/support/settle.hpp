#pragma once

// Waiting for something another thread or task makes true: polled every
// millisecond, given up after 10 s (a limit that only catches hangs and is no
// part of any assertion).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <thread>

namespace vantorel::test {

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Inside a coroutine: true once `done` holds, false if it still does not after 10 s.
inline boost::asio::awaitable<bool> wait_until(std::function<bool()> done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) co_return true;
    auto pause = sleep_for(std::chrono::milliseconds(1));
    co_await std::move(pause);
  }
  co_return done();
}

// From a test's own thread (outside any coroutine): the same.
inline bool settle(const std::function<bool()>& done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace vantorel::test
