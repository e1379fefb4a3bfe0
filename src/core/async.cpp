/*
 * Runs tasks on a fixed set of io_context workers and shuts them down in order. The work guard
 * keeps idle workers inside run() until stop(), which the destructor also calls. Failures of
 * spawned tasks end in the log, as do those of tasks given a handler from log_task_end.
 */
#include "core/async.hpp"

#include <pthread.h>

#include <exception>

#include "core/log.hpp"
#include "core/log_targets.hpp"

namespace vantorel::core {

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_workers)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      const std::string name = "async-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io_.run();
    });
  }
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::spawn(std::function<asio::awaitable<void>()> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    // Tasks report through their own results; an escaped exception is a bug,
    // logged instead of taking the process down.
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log::error(log::kTargetLib, "Beklenmeyen görev hatası: {}", e.what());
    } catch (...) {
      log::error(log::kTargetLib, "Beklenmeyen görev hatası");
    }
  });
}

std::string exception_text(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "std::exception olmayan bir hata";
  }
}

// The closure owns both strings, as it may run long after this call has returned.
std::function<void(std::exception_ptr)> log_task_end(std::string target, std::string task, bool runs_for_ever) {
  return [target = std::move(target), task = std::move(task), runs_for_ever](std::exception_ptr error) {
    if (error) {
      log::error(target, "{} bir hatayla sona erdi: {}", task, exception_text(error));
    } else if (runs_for_ever) {
      log::warn(target, "{} sona erdi", task);
    }
  };
}

// A worker must not call this, since a thread cannot join itself.
void AsyncRuntime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  // Resetting the guard alone would let the workers finish whatever is queued; this makes run()
  // return early, so the joins below do not wait for it.
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Blocking functions not yet started are dropped; join() still waits for those already running.
  blocking_.stop();
  blocking_.join();
}

}  // namespace vantorel::core
