#pragma once

// A read-write lock that async tasks await without blocking a worker, and that
// the main thread can also take in a blocking form or merely try. Waiters are
// served first come, first served: a queued writer holds back later readers,
// so a writer is never starved. The protected value lives inside the lock and
// is reached only through a guard.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorel::core {

class AsyncRwLockCore {
 public:
  // Grants at once when possible; otherwise queues `resume`, which is called
  // (outside the internal mutex) once the lock has been granted.
  bool acquire_or_queue(bool write, std::move_only_function<void()> resume);
  bool try_acquire(bool write);
  void release(bool write);
  void acquire_blocking(bool write);

 private:
  struct Waiter {
    bool write;
    std::move_only_function<void()> resume;
  };
  bool can_grant_locked(bool write) const;

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

template <class T>
class AsyncRwLock {
 public:
  template <bool Write>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        reset();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { reset(); }

    std::conditional_t<Write, T&, const T&> operator*() const { return lock_->value_; }
    std::conditional_t<Write, T*, const T*> operator->() const { return &lock_->value_; }
    void reset() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->core_.release(Write);
    }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  explicit AsyncRwLock(T value = T{}) : value_(std::move(value)) {}

  boost::asio::awaitable<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }

  ReadGuard read_blocking() {
    core_.acquire_blocking(false);
    return ReadGuard(this);
  }
  WriteGuard write_blocking() {
    core_.acquire_blocking(true);
    return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  auto acquire(bool write) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, write](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [shared, executor]() mutable {
            boost::asio::post(executor, [shared]() mutable { (*shared)(); });
          };
          if (core_.acquire_or_queue(write, resume)) resume();
        },
        boost::asio::use_awaitable);
  }

  AsyncRwLockCore core_;
  T value_;
};

}  // namespace vantorel::core
