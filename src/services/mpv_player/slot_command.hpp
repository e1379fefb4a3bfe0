#pragma once

// The messages a slot thread receives, and its command channel: an unbounded
// first-in first-out queue with any number of sending handles and the slot
// thread as its only receiver. Sending never blocks; once the thread has
// ended (its receiving side closed) a send fails and the message is dropped.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/async_queue.hpp"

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
struct Shutdown {};

}  // namespace slot_command

// The arms in dispatch order.
using SlotCommand =
    std::variant<slot_command::LoadLive, slot_command::SetPause, slot_command::SetVolume, slot_command::SetMute,
                 slot_command::SeekLive, slot_command::SeekRelative, slot_command::SeekBehindLive,
                 slot_command::LoadVodDvr, slot_command::UpdateLiveUrl, slot_command::Stop, slot_command::Shutdown>;

using SlotCommandChannel = core::AsyncQueue<SlotCommand>;

inline std::shared_ptr<SlotCommandChannel> make_slot_command_channel() { return SlotCommandChannel::create(0); }

}  // namespace vantorel::services::mpv_player
