/*
 * Exercises a reader-writer lock through its three ways in (try, blocking and awaited) and checks
 * that a runtime's workers stay free while tasks wait. Access lasts as long as the returned guard,
 * so the tests steer the order of events by resetting guards. Promises and futures carry results
 * from tasks to the test thread.
 */
#include "core/async_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "core/async.hpp"

namespace async_lock_test {

using vantorel::core::AsyncRuntime;
using vantorel::core::AsyncRwLock;
namespace asio = boost::asio;

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock<int> lock(0);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write().has_value());
  // Resets the guard inside the optional, which gives up the read access; both readers must go
  // before a writer gets in.
  r1->reset();
  r2->reset();
  auto w = lock.try_write();
  ASSERT_TRUE(w.has_value());
  **w = 5;
  EXPECT_FALSE(lock.try_read().has_value());
  w->reset();
  EXPECT_EQ(**lock.try_read(), 5);
}

TEST(AsyncRwLock, QueuedWriterHoldsBackLaterReaders) {
  AsyncRwLock<int> lock(0);
  auto reader = lock.read_blocking();
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    auto w = lock.write_blocking();
    *w = 1;
    writer_done = true;
  });
  // Wait until the writer is queued: a try_read then fails although only a reader holds the lock.
  while (lock.try_read().has_value()) std::this_thread::yield();
  EXPECT_FALSE(writer_done.load());
  // Must come before join(): the writer cannot finish while this read guard is held, so joining
  // first would hang.
  reader.reset();
  writer.join();
  EXPECT_EQ(*lock.read_blocking(), 1);
}

TEST(AsyncRwLock, TasksAwaitWithoutBlockingWorkers) {
  // One worker thread: if waiting blocked it, the holder could never finish.
  AsyncRuntime runtime(1, 1);
  AsyncRwLock<int> lock(0);
  std::promise<int> done;
  auto held = lock.write_blocking();
  runtime.spawn([&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    *w += 10;
    // The task gives up its write access before it asks to read; holding on would make it wait for
    // itself.
    w.reset();
    done.set_value(*co_await lock.read());
  });
  std::promise<void> other_ran;
  runtime.spawn([&]() -> asio::awaitable<void> {
    other_ran.set_value();
    co_return;
  });
  other_ran.get_future().wait();  // the worker was free while the first task waited
  *held += 1;
  held.reset();
  // The test thread adds 1 under its own guard before the task gets in and adds 10, so 0 becomes
  // 11.
  EXPECT_EQ(done.get_future().get(), 11);
}

TEST(AsyncRuntime, RunBlockingResumesOnTheWorkers) {
  AsyncRuntime runtime(2, 2);
  std::promise<std::pair<int, bool>> result;
  runtime.spawn([&]() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    int v = co_await runtime.run_blocking([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    result.set_value({v, ran_on != caller});
  });
  auto [v, elsewhere] = result.get_future().get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(elsewhere);
}

}  // namespace async_lock_test
