#pragma once

// A queue between async tasks: bounded or unbounded, with waiting and
// non-waiting ends on both sides. Waits are cancellable (they compose with
// the awaitable `||` operator, which cancels the loser) and resume on the
// waiter's own executor. Closing the sending side lets the receiver drain
// what is queued and then see the end; closing the receiving side makes
// every push fail. Share it through std::shared_ptr.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantorel::core {

namespace detail {

// Tasks waiting for a state change, woken all at once; each rechecks the
// state itself. Guarded by the owner's mutex.
class ChangeWaiters {
 public:
  // A waiter's completion, already bound to post onto the waiter's executor.
  using Handler = std::move_only_function<void(boost::system::error_code)>;

  // Wraps an Asio completion handler so that completing it posts onto its
  // associated executor.
  template <class H>
  static Handler bind(H handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    return [h = std::move(handler), executor](boost::system::error_code ec) mutable {
      boost::asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
  }

  // Registers `handler` (the owner's mutex is held); `cancel` is called with
  // the waiter's id when `slot` fires.
  template <class Cancel>
  void add(Handler handler, boost::asio::cancellation_slot slot, Cancel cancel) {
    const std::uint64_t id = next_id_++;
    if (slot.is_connected()) {
      slot.assign([cancel = std::move(cancel), id](boost::asio::cancellation_type) { cancel(id); });
    }
    waiters_.push_back({id, std::move(handler)});
  }

  // Takes every waiter out (the owner's mutex is held); complete them after unlocking.
  std::vector<Handler> take_all() {
    std::vector<Handler> out;
    out.reserve(waiters_.size());
    for (auto& waiter : waiters_) out.push_back(std::move(waiter.handler));
    waiters_.clear();
    return out;
  }

  // Takes the waiter with `id` out, if it is still there.
  std::optional<Handler> take(std::uint64_t id) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) return std::nullopt;
    Handler handler = std::move(it->handler);
    waiters_.erase(it);
    return handler;
  }

  std::size_t size() const { return waiters_.size(); }

  static void complete(Handler handler, boost::system::error_code ec) { handler(ec); }

 private:
  struct Waiter {
    std::uint64_t id;
    Handler handler;
  };
  std::vector<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

// Completes at once when `ready()` holds (checked under `mutex`), else at the
// next wake of `list`; a cancelled wait ends with operation_aborted. `owner`
// keeps `mutex` and `list` alive while a wait is pending.
template <class Ready>
boost::asio::awaitable<void> wait_change(std::shared_ptr<void> owner, std::mutex& mutex, ChangeWaiters& list,
                                         Ready ready) {
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [owner, &mutex, &list, ready](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        ChangeWaiters::Handler erased = ChangeWaiters::bind(std::move(handler));
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          ChangeWaiters::complete(std::move(erased), {});
          return;
        }
        std::weak_ptr<void> weak = owner;
        list.add(std::move(erased), slot, [weak, &mutex, &list](std::uint64_t id) {
          auto alive = weak.lock();
          if (!alive) return;
          std::optional<ChangeWaiters::Handler> handler;
          {
            std::lock_guard inner(mutex);
            handler = list.take(id);
          }
          if (handler) ChangeWaiters::complete(std::move(*handler), boost::asio::error::operation_aborted);
        });
      },
      boost::asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace detail

template <class T>
class AsyncQueue : public std::enable_shared_from_this<AsyncQueue<T>> {
 public:
  // capacity 0 = unbounded.
  static std::shared_ptr<AsyncQueue> create(std::size_t capacity = 0) {
    return std::shared_ptr<AsyncQueue>(new AsyncQueue(capacity));
  }

  enum class TryPush { Queued, Full, Closed };

  // Queues `value` without waiting.
  TryPush try_push(T value) { return offer(value); }

  // Waits for room and queues `value`; false when the receiving side is
  // closed (the value is dropped).
  boost::asio::awaitable<bool> push(T value) {
    for (;;) {
      const auto attempt = offer(value);
      if (attempt == TryPush::Queued) co_return true;
      if (attempt == TryPush::Closed) co_return false;
      auto wait = detail::wait_change(this->shared_from_this(), mutex_, senders_,
                                      [this] { return has_room_or_closed(); });
      co_await std::move(wait);
    }
  }

  // The next value without waiting; none when empty (or closed and drained).
  std::optional<T> try_pop() {
    std::vector<detail::ChangeWaiters::Handler> wake;
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      wake = senders_.take_all();
    }
    for (auto& h : wake) detail::ChangeWaiters::complete(std::move(h), {});
    return out;
  }

  // Completes once a value is queued (at once when one is), taking nothing
  // out: the consumer then takes it with try_pop(). A ready() that loses an
  // awaitable `||` race therefore never loses a value. Closing does not end
  // this wait.
  boost::asio::awaitable<void> ready() {
    auto wait = detail::wait_change(this->shared_from_this(), mutex_, receivers_, [this] { return !items_.empty(); });
    co_await std::move(wait);
  }

  // Waits for the next value; none once the sending side is closed and
  // everything queued has been taken.
  boost::asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      if (auto value = try_pop()) co_return value;
      {
        std::lock_guard lock(mutex_);
        if (items_.empty() && (sender_closed_ || receiver_closed_)) co_return std::nullopt;
      }
      auto wait = detail::wait_change(this->shared_from_this(), mutex_, receivers_,
                                      [this] { return !items_.empty() || sender_closed_ || receiver_closed_; });
      co_await std::move(wait);
    }
  }

  // No more values will be pushed; the receiver drains what is queued.
  void close_sender() { close(true); }
  // Nobody takes values any more; pushes fail and queued values are dropped.
  void close_receiver() { close(false); }

  bool sender_closed() const {
    std::lock_guard lock(mutex_);
    return sender_closed_;
  }
  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues `value` (moving it) when there is room; leaves it alone otherwise.
  TryPush offer(T& value) {
    std::vector<detail::ChangeWaiters::Handler> wake;
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_ || sender_closed_) return TryPush::Closed;
      if (capacity_ != 0 && items_.size() >= capacity_) return TryPush::Full;
      items_.push_back(std::move(value));
      wake = receivers_.take_all();
    }
    for (auto& h : wake) detail::ChangeWaiters::complete(std::move(h), {});
    return TryPush::Queued;
  }

  bool has_room_or_closed() const {
    return receiver_closed_ || sender_closed_ || capacity_ == 0 || items_.size() < capacity_;
  }

  void close(bool sender) {
    std::vector<detail::ChangeWaiters::Handler> wake;
    {
      std::lock_guard lock(mutex_);
      if (sender) {
        sender_closed_ = true;
      } else {
        receiver_closed_ = true;
        items_.clear();
      }
      wake = receivers_.take_all();
      auto more = senders_.take_all();
      for (auto& h : more) wake.push_back(std::move(h));
    }
    for (auto& h : wake) detail::ChangeWaiters::complete(std::move(h), {});
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  detail::ChangeWaiters receivers_;
  detail::ChangeWaiters senders_;
};

}  // namespace vantorel::core
