/*
 * Checks that a semaphore counts its permits, takes them back when a handle goes away, and serves
 * waiting coroutines in arrival order. The second test drives everything by hand with io.poll() on
 * one thread, so its shared counters need no lock.
 */
#include "core/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace async_semaphore_test {

using vantorel::core::AsyncSemaphore;
namespace asio = boost::asio;

TEST(AsyncSemaphore, PermitsAreCountedAndComeBackWithTheHandle) {
  AsyncSemaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(semaphore.try_acquire().has_value());
  a.reset();
  EXPECT_EQ(semaphore.available(), 1u);
  auto c = semaphore.try_acquire();
  ASSERT_TRUE(c.has_value());
  c->release();
  c->release();  // a second release gives nothing back twice
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(AsyncSemaphore, WaitersAreServedInOrderAndNeverBeyondTheCount) {
  asio::io_context io;
  AsyncSemaphore semaphore(2);
  std::vector<int> order;
  int holding = 0;
  int most = 0;
  // Keeps each permit alive after its coroutine ends; otherwise it would come back at once and
  // nobody would have to wait.
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await semaphore.acquire();
          order.push_back(i);
          most = std::max(most, ++holding);
          held.push_back(std::move(permit));
        },
        asio::detached);
  }
  // Runs what is ready and returns without blocking: tasks 0 and 1 take the two permits, and 2, 3
  // and 4 wait.
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(semaphore.waiting(), 3u);
  // A free permit goes to the first waiter, not to a newcomer.
  while (!held.empty()) {
    // Read before the erase, because returning a permit can already take the first waiter off the
    // count.
    const bool had_waiter = semaphore.waiting() > 0;
    --holding;
    held.erase(held.begin());
    if (had_waiter) {
      EXPECT_FALSE(semaphore.try_acquire().has_value());
    }
    io.poll();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_LE(most, 2);
  EXPECT_EQ(semaphore.available(), 2u);
}

}  // namespace async_semaphore_test
