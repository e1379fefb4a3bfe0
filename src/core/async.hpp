#pragma once

// The async runtime: an io_context run by a few worker threads for tasks,
// timers and coroutines, and a separate pool for blocking work (child
// processes, file writes, libcurl) so that timers keep firing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vantorel::core {

namespace asio = boost::asio;

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t workers = 4, std::size_t blocking_workers = 8);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  asio::io_context& io() { return io_; }

  // Starts a detached task on the workers.
  void spawn(std::function<asio::awaitable<void>()> task);

  // Runs `f` on the blocking pool and resumes the caller on its own executor.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(
        blocking_.get_executor(), [fn = std::move(f)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
  }

  // Stops the workers and joins them; queued work is dropped.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The text of an exception for a log line: its what(), or a fixed text for
// one that is not a std::exception.
std::string exception_text(std::exception_ptr error);

// The completion handler of a task that nobody awaits (given to co_spawn in
// place of `detached`): an end by an exception is logged at Error under
// `target`, naming `task` and the exception. With `runs_for_ever`, a normal
// end is logged too, at Warn, since such a task should have none.
std::function<void(std::exception_ptr)> log_task_end(std::string target, std::string task,
                                                     bool runs_for_ever = false);

}  // namespace vantorel::core
