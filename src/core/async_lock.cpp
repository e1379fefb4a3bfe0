/*
 * Decides who holds the lock from a reader count, a writer flag and a queue, all guarded by one
 * mutex. A release passes ownership on by updating that state for a waiter before its callback
 * runs, so no newcomer can slip in between.
 */
#include "core/async_lock.hpp"

#include <future>
#include <vector>

namespace vantorel::core {

// Call with mutex_ held; the queue is not considered here.
bool AsyncRwLockCore::can_grant_locked(bool write) const {
  if (write) return !writer_ && readers_ == 0;
  return !writer_;
}

bool AsyncRwLockCore::acquire_or_queue(bool write, std::move_only_function<void()> resume) {
  std::lock_guard lock(mutex_);
  if (queue_.empty() && can_grant_locked(write)) {
    if (write) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }
  queue_.push_back(Waiter{write, std::move(resume)});
  return false;
}

bool AsyncRwLockCore::try_acquire(bool write) {
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || !can_grant_locked(write)) return false;
  if (write) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void AsyncRwLockCore::release(bool write) {
  std::vector<std::move_only_function<void()>> granted;
  {
    std::lock_guard lock(mutex_);
    if (write) {
      writer_ = false;
    } else {
      --readers_;
    }
    // With reader, reader, writer queued, a leaving writer lets both readers in and stops at the
    // queued writer, which waits until both release.
    while (!queue_.empty() && can_grant_locked(queue_.front().write)) {
      Waiter next = std::move(queue_.front());
      queue_.pop_front();
      if (next.write) {
        writer_ = true;
      } else {
        ++readers_;
      }
      granted.push_back(std::move(next.resume));
      if (next.write) break;
    }
  }
  // Run without mutex_ held, so a callback may use this lock again.
  for (auto& resume : granted) resume();
}

void AsyncRwLockCore::acquire_blocking(bool write) {
  std::promise<void> granted;
  auto ready = granted.get_future();
  if (acquire_or_queue(write, [&granted] { granted.set_value(); })) return;
  ready.wait();
}

}  // namespace vantorel::core
