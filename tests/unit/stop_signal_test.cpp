/*
 * Checks a stop signal that coroutines wait on and that is raised once. Each test runs a coroutine
 * through run_async, hands it the shared signal as a parameter, and checks its result after it
 * ends. One test parks several plain waiters, while the other two race the wait against a timer
 * and read the winner's index.
 */
#include "core/stop_signal.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include "support/run_async.hpp"

namespace stop_signal_test {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vantorel::core::StopSignal;
using vantorel::test::run_async;

TEST(StopSignal, RaisedOnceWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  auto signal = StopSignal::create();
  // The lambda captures nothing and takes the signal by value, so the coroutine's frame owns its
  // own reference across suspensions.
  const int woken = run_async(
      [](std::shared_ptr<StopSignal> s) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto count = std::make_shared<int>(0);
        for (int i = 0; i < 3; ++i) {
          asio::co_spawn(ex, [s, count]() -> asio::awaitable<void> {
            co_await s->wait();
            ++*count;
          }, asio::detached);
        }
        // Awaiting the timer, even once it has expired, lets the spawned waiters run; raising
        // before all three are registered would not test waking them.
        asio::steady_timer yield_timer(ex, std::chrono::milliseconds(1));
        while (s->waiting() < 3) co_await yield_timer.async_wait(asio::use_awaitable);
        EXPECT_TRUE(s->raise());
        EXPECT_FALSE(s->raise());
        while (*count < 3) {
          yield_timer.expires_after(std::chrono::milliseconds(1));
          co_await yield_timer.async_wait(asio::use_awaitable);
        }
        auto again = s->wait();
        co_await std::move(again);  // already raised: does not block
        co_return *count;
      }(signal),
      2);
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(signal->stopped());
}

TEST(StopSignal, LosingRaceRemovesTheWaiter) {
  auto signal = StopSignal::create();
  const std::size_t index = run_async(
      [](std::shared_ptr<StopSignal> s) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        // The index follows operand order: 0 for the timer, 1 for the signal.
        auto race = timer.async_wait(asio::use_awaitable) || s->wait();
        auto result = co_await std::move(race);
        co_return result.index();
      }(signal));
  EXPECT_EQ(index, 0u);
  // The || operator cancels the loser and resumes only after both sides finish, so the count is
  // already settled here.
  EXPECT_EQ(signal->waiting(), 0u);
  EXPECT_TRUE(signal->raise());  // nobody left to wake; must not touch the finished wait
}

TEST(StopSignal, RaiseFromAnotherThreadWinsTheRace) {
  auto signal = StopSignal::create();
  // Holds the raise back until the race has registered its wait.
  std::thread raiser([signal] {
    while (signal->waiting() == 0) std::this_thread::yield();
    signal->raise();
  });
  const std::size_t index = run_async(
      [](std::shared_ptr<StopSignal> s) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto race = timer.async_wait(asio::use_awaitable) || s->wait();
        auto result = co_await std::move(race);
        co_return result.index();
      }(signal));
  raiser.join();
  EXPECT_EQ(index, 1u);
}

}  // namespace

}  // namespace stop_signal_test
