#pragma once

// A one-way stop signal shared by the tasks of one job: a flag that is set
// once, and a wake-all notification that every task can race against its own
// waits. Waiting is cancellable (so it composes with the awaitable `||`
// operator, which cancels the loser), and waiters resume on their own
// executors. Share it through std::shared_ptr: a pending wait keeps the signal
// alive.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>

#include "core/async_queue.hpp"

namespace vantorel::core {

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static std::shared_ptr<StopSignal> create() { return std::shared_ptr<StopSignal>(new StopSignal()); }

  // True once the signal was raised.
  bool stopped() const noexcept { return flag_.load(std::memory_order_acquire); }

  // Sets the flag; when it was not set yet, wakes every waiter. Returns true
  // for the one call that raised it.
  bool raise();

  // Completes once the signal is raised (at once when it already is). A
  // cancelled wait ends with operation_aborted.
  boost::asio::awaitable<void> wait();

  // Waiters queued right now (for tests).
  std::size_t waiting() const;

 private:
  StopSignal() = default;

  std::atomic<bool> flag_{false};
  mutable std::mutex mutex_;
  detail::ChangeWaiters waiters_;
};

}  // namespace vantorel::core
