#pragma once

// The messages a slot thread receives, and its command channel: an unbounded
// first-in first-out queue with any number of sending handles and the slot
// thread as its only receiver. Sending never blocks; once the thread has
// ended (its receiving side closed) a send fails and the message is dropped.
// The thread sleeps on the channel's waker between rounds: a queued message
// wakes it, and so does libmpv when it has events (its wakeup callback does
// nothing but wake the waker).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantorel::services::mpv_player {

namespace slot_command {

struct LoadLive {
  std::string url;  // the validated stream URL in its normal form
  std::optional<std::string> user_agent;
  std::string header_fields;  // "Name: value" fields joined by ","
};
struct SetPause {
  bool paused = false;
};
struct SetVolume {
  double volume = 100.0;  // 0 to 100
};
struct SetMute {
  bool muted = false;
};
struct SeekLive {};
struct SeekRelative {
  double delta_secs = 0.0;  // finite
};
struct SeekBehindLive {
  double behind_secs = 0.0;  // at least 0
};
struct LoadVodDvr {
  std::string url;
  double start_secs = 0.0;
  double timeline_hint_secs = 0.0;
};
struct UpdateLiveUrl {
  std::string url;
};
struct Stop {
  // Set once the thread has stopped playback (its video output is gone).
  std::shared_ptr<std::promise<void>> handled;
};
// The slot's video surface let go of its renderer: nothing shows the
// pictures, so playback stops and the page is told why.
struct SurfaceLost {
  std::string reason;
};
struct Shutdown {};

}  // namespace slot_command

// The arms in dispatch order.
using SlotCommand =
    std::variant<slot_command::LoadLive, slot_command::SetPause, slot_command::SetVolume, slot_command::SetMute,
                 slot_command::SeekLive, slot_command::SeekRelative, slot_command::SeekBehindLive,
                 slot_command::LoadVodDvr, slot_command::UpdateLiveUrl, slot_command::Stop, slot_command::SurfaceLost,
                 slot_command::Shutdown>;

// What the slot thread sleeps on. Any thread may wake it, libmpv's own
// included, from inside a libmpv call too: waking takes only the waker's own
// lock, which the sleeping thread never holds while it calls anything else.
class SlotWaker {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    changed_.notify_one();
  }
  // Sleeps until a wake since the last sleep, or for at most `limit` (none:
  // no limit); the wake is taken. True when woken.
  bool sleep(std::optional<std::chrono::steady_clock::duration> limit) {
    std::unique_lock lock(mutex_);
    if (limit) {
      changed_.wait_for(lock, *limit, [this] { return woken_; });
    } else {
      changed_.wait(lock, [this] { return woken_; });
    }
    return std::exchange(woken_, false);
  }
  // libmpv's wakeup callback: `self` is the waker.
  static void wake_from_libmpv(void* self) { static_cast<SlotWaker*>(self)->wake(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
};

class SlotCommandChannel {
 public:
  enum class TryPush { Queued, Closed };

  // Queues the message and wakes the thread; Closed (the message dropped)
  // once the thread has ended.
  TryPush try_push(SlotCommand command) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_) return TryPush::Closed;
      items_.push_back(std::move(command));
    }
    waker_.wake();
    return TryPush::Queued;
  }
  // The next message without waiting; none when empty.
  std::optional<SlotCommand> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<SlotCommand> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }
  // The thread takes no more messages: pushes fail and queued ones are dropped.
  void close_receiver() {
    std::deque<SlotCommand> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
    }
  }
  bool receiver_closed() const {
    std::lock_guard lock(mutex_);
    return receiver_closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  SlotWaker& waker() { return waker_; }

 private:
  mutable std::mutex mutex_;
  std::deque<SlotCommand> items_;
  bool receiver_closed_ = false;
  SlotWaker waker_;
};

inline std::shared_ptr<SlotCommandChannel> make_slot_command_channel() { return std::make_shared<SlotCommandChannel>(); }

}  // namespace vantorel::services::mpv_player
