/*
 * Hands out a counted number of permits to coroutines and parks those that find none free in a
 * queue. acquire() either takes a permit at once or leaves a resume callback behind; give_back()
 * calls the front callback or raises the count. One mutex guards both the count and the queue.
 */
#include "core/async_semaphore.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace vantorel::core {

namespace asio = boost::asio;

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // The lambda is copied into take_or_queue() and still called here on success, so the
        // handler, which can only be moved, sits behind a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared, executor]() mutable { asio::post(executor, [shared]() mutable { (*shared)(); }); };
        if (take_or_queue(resume)) resume();
      },
      asio::use_awaitable);
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool AsyncSemaphore::take_or_queue(std::move_only_function<void()> resume) {
  std::lock_guard lock(mutex_);
  if (waiters_.empty() && available_ > 0) {
    --available_;
    return true;
  }
  waiters_.push_back(std::move(resume));
  return false;
}

void AsyncSemaphore::give_back() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    // The permit passes straight to the first waiter.
    next = std::move(waiters_.front());
    // The count stays unchanged in a handover, so try_acquire() cannot grab the permit before the
    // waiter resumes.
    waiters_.pop_front();
  }
  next();
}

}  // namespace vantorel::core
