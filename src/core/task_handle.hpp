#pragma once

// A spawned coroutine that can be asked to stop: cancellation is delivered on
// the task's own executor (a strand, or a context run by one thread), at the
// wait the task is in or at its next one, and never to a task that has ended.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>

namespace vantorel::core {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to end; may be called from any thread, also after it ended.
  void cancel() const;
  // True once the task has ended.
  bool finished() const;

  struct Shared;

 private:
  friend TaskHandle spawn_cancellable(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                                      std::function<void(std::exception_ptr)> on_end);
  std::shared_ptr<Shared> shared_;
};

// Starts `task` on `executor`. `on_end` (if any) runs there once the task has
// ended, with the exception that ended it (none when it returned).
TaskHandle spawn_cancellable(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                             std::function<void(std::exception_ptr)> on_end = {});

}  // namespace vantorel::core
