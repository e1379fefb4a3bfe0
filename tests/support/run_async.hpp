#pragma once

// Runs one coroutine to its end on a private io_context with `threads`
// threads and returns its result. A task that never ends aborts the test
// binary after a generous limit instead of hanging it; that limit only
// catches deadlocks and is no part of any assertion.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace vantorel::test {

template <class T>
T run_async(boost::asio::awaitable<T> task, int threads = 1) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fputs("run_async: the task did not finish (deadlock?)\n", stderr);
    std::abort();
  }
  for (auto& worker : workers) worker.join();
  return done.get();
}

}  // namespace vantorel::test
