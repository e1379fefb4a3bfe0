/*
 * Runs a coroutine with a cancellation slot and returns a handle that can ask it to stop. The
 * handle, a posted cancel request and the completion handler share one block, so the signal
 * outlives the task even when the handle is dropped. The plain `ended` flag relies on the executor
 * running its handlers one at a time.
 */
#include "core/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

namespace vantorel::core {

namespace asio = boost::asio;

struct TaskHandle::Shared {
  explicit Shared(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool ended = false;                   // touched on the executor only
  std::atomic<bool> ended_flag{false};  // for finished()
};

void TaskHandle::cancel() const {
  if (!shared_) return;
  // A cancellation signal is not thread-safe: emit it on the task's executor.
  asio::post(shared_->executor, [shared = shared_] {
    // The task may have ended between the post and this point, so the flag is checked here and not
    // in cancel().
    if (!shared->ended) shared->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return shared_ && shared_->ended_flag.load(); }

TaskHandle spawn_cancellable(asio::any_io_executor executor, asio::awaitable<void> task,
                             std::function<void(std::exception_ptr)> on_end) {
  TaskHandle handle;
  handle.shared_ = std::make_shared<TaskHandle::Shared>(executor);
  auto shared = handle.shared_;
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(
                     shared->signal.slot(),
                     asio::bind_executor(executor, [shared, on_end = std::move(on_end)](std::exception_ptr failure) {
                       // Both flags are set before `on_end`, so the callback already sees
                       // finished() as true.
                       shared->ended = true;
                       shared->ended_flag.store(true);
                       if (on_end) on_end(failure);
                     })));
  return handle;
}

}  // namespace vantorel::core
