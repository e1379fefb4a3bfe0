/*
 * Checks a queue of strings between coroutines: waiting for room, draining after the sender
 * closes, failing a push when the receiver closes, and giving up a pop. Each test prepares the
 * queue with non-waiting calls, then hands a coroutine to run_async and checks what it returns. An
 * empty optional from pop() marks the end of the stream.
 */
#include "core/async_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/run_async.hpp"

namespace async_queue_test {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using vantorel::core::AsyncQueue;
using vantorel::test::run_async;
using Queue = AsyncQueue<std::string>;

TEST(AsyncQueue, BoundedPushWaitsForRoomAndKeepsOrder) {
  auto queue = Queue::create(2);
  EXPECT_EQ(queue->try_push("a"), Queue::TryPush::Queued);
  EXPECT_EQ(queue->try_push("b"), Queue::TryPush::Queued);
  EXPECT_EQ(queue->try_push("c"), Queue::TryPush::Full);
  const auto got = run_async(
      [](std::shared_ptr<Queue> q) -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        // The queue already holds "a" and "b" and has room for two, so the push of "c" has to wait
        // until the loop below pops. The lambda holds its own shared_ptr to the queue.
        asio::co_spawn(ex, [q]() -> asio::awaitable<void> {
          for (const char* v : {"c", "d", "e"}) {
            auto push = q->push(v);
            EXPECT_TRUE(co_await std::move(push));
          }
          // Without this the loop below would wait forever for a sixth value; closing lets it take
          // what is queued and then get an empty optional.
          q->close_sender();
        }, asio::detached);
        std::vector<std::string> out;
        for (;;) {
          auto pop = q->pop();
          auto value = co_await std::move(pop);
          if (!value) break;
          out.push_back(*value);
        }
        co_return out;
      }(queue),
      2);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(AsyncQueue, ClosingTheSenderDrainsThenEnds) {
  // A size of 0 does not mean no room: "x" is accepted without a receiver waiting.
  auto queue = Queue::create(0);
  queue->try_push("x");
  queue->close_sender();
  EXPECT_EQ(queue->try_push("y"), Queue::TryPush::Closed);
  const auto got = run_async([](std::shared_ptr<Queue> q) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto first = q->pop();
    if (auto v = co_await std::move(first)) out.push_back(*v);
    auto second = q->pop();
    if (auto v = co_await std::move(second)) out.push_back(*v);
    co_return out;
  }(queue));
  EXPECT_EQ(got, std::vector<std::string>{"x"});
}

TEST(AsyncQueue, ClosedReceiverFailsAWaitingPush) {
  auto queue = Queue::create(1);
  queue->try_push("full");
  const bool pushed = run_async(
      [](std::shared_ptr<Queue> q) -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, std::chrono::milliseconds(5));
        asio::co_spawn(ex, [q]() -> asio::awaitable<void> {
          // The delay gives the push below time to start waiting on the full queue, so the close
          // hits a push already under way.
          asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await later.async_wait(asio::use_awaitable);
          q->close_receiver();
        }, asio::detached);
        auto push = q->push("more");
        co_return co_await std::move(push);
      }(queue));
  EXPECT_FALSE(pushed);
}

TEST(AsyncQueue, APopThatLosesARaceLeavesTheValueQueued) {
  auto queue = Queue::create(0);
  const std::size_t index = run_async([](std::shared_ptr<Queue> q) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The || operator finishes with the first side done and cancels the other. The timer is on the
    // left, so its win gives index 0.
    auto race = timer.async_wait(asio::use_awaitable) || q->pop();
    auto result = co_await std::move(race);
    co_return result.index();
  }(queue));
  EXPECT_EQ(index, 0u);
  // If the cancelled pop were still registered, it could swallow this value and try_pop() would
  // find nothing.
  queue->try_push("later");
  EXPECT_EQ(queue->try_pop(), std::optional<std::string>("later"));
}

}  // namespace

}  // namespace async_queue_test
