#pragma once

// A counting semaphore that async tasks await without blocking a worker.
// Waiters are served first come, first served. A permit is an owning handle:
// it goes back to the semaphore when the handle is released or destroyed.
// The semaphore must outlive its permits and its waiters.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace vantorel::core {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back early; a no-op when it was already given back.
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->give_back();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Resumes on the caller's executor once a permit is free.
  boost::asio::awaitable<Permit> acquire();
  // A permit when one is free and nobody is waiting for one.
  std::optional<Permit> try_acquire();
  // Permits free right now.
  std::size_t available() const;
  // Tasks waiting for a permit right now.
  std::size_t waiting() const;

 private:
  // Takes a permit at once or queues `resume`, which is called (outside the
  // internal mutex) once a permit has been handed to the waiter.
  bool take_or_queue(std::move_only_function<void()> resume);
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace vantorel::core
