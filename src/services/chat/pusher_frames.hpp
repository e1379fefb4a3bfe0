#pragma once

// The Pusher protocol as the chat speaks it: the frames it sends (compact
// JSON, members in ascending key order) and the reading of one incoming text
// frame into what the connection has to do with it. Pure functions, no I/O.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::services::chat {

// "chatrooms.{id}.v2"
std::string room_channel_name(std::int64_t chatroom_id);

// {"data":{"auth":"","channel":"chatrooms.{id}.v2"},"event":"pusher:subscribe"}
std::string subscribe_frame(std::int64_t chatroom_id);
// {"data":{"channel":"chatrooms.{id}.v2"},"event":"pusher:unsubscribe"}
std::string unsubscribe_frame(std::int64_t chatroom_id);
// {"data":{},"event":"pusher:pong"}
std::string pong_frame();
// {"data":{},"event":"pusher:ping"} — the connection's own keep-alive.
std::string ping_frame();

struct FrameAction {
  enum class Kind {
    Ignore,         // not JSON, no usable event, or an event the chat does not use
    SendPong,       // the server's "pusher:ping"
    SendSubscribe,  // the server's greeting "pusher:connection_established"
    ChatMessage,    // a chat-message event
  };
  Kind kind = Kind::Ignore;
  // For ChatMessage: the event data, parsed from the text member "data"; none
  // when "data" is missing, not a text, or not JSON (the frame is then dropped).
  std::optional<nlohmann::json> data;
};

// What to do with one incoming text frame. Never throws.
FrameAction read_frame(std::string_view text);

}  // namespace vantorel::services::chat
