#pragma once

// Chat messages as the page shows them: built from the data of one Pusher
// chat-message event, where every member is optional and anything missing or
// of the wrong JSON type falls back to a fixed default, and sent to the page
// as the event "chat-message".

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"

namespace vantorel::services::chat {

inline constexpr std::string_view kChatMessageEvent = "chat-message";
// Used when the sender carries no colour of its own.
inline constexpr std::string_view kDefaultColor = "#60E0B1";
inline constexpr std::string_view kUnknownUser = "?";

struct ChatBadge {
  std::string type;
  std::string text;
  std::optional<std::int64_t> count;
  bool active = true;
  bool operator==(const ChatBadge&) const = default;
};

struct ChatMessage {
  std::string id;
  std::string username;
  std::string color_hex;
  std::string message;
  std::string raw_message;
  std::string timestamp;  // local "HH:MM"
  std::vector<ChatBadge> badges;
  std::optional<std::int64_t> user_id;
  std::int64_t chatroom_id = 0;
  std::string channel_slug;
  bool operator==(const ChatMessage&) const = default;
};

// The badges of a sender: the array of its "identity" object when there is
// one, else its own "badges" array; elements without a text "type" are left
// out. A sender that is absent (nullptr) or no object has none.
std::vector<ChatBadge> parse_badges(const nlohmann::json* sender);

// The event's own id when it is a text; otherwise `now` in milliseconds since
// the Unix epoch, in decimal.
std::string message_id_or_now(const std::string* id, std::chrono::system_clock::time_point now);

// "HH:MM" of `when` in the process time zone.
std::string format_local_time(std::chrono::system_clock::time_point when);

// The message for the event data `data` (any JSON value) received by the chat
// of `channel_slug` / `chatroom_id`; the id (when the data has none) and the
// time come from `clock`. Never fails.
ChatMessage build_chat_message(const nlohmann::json& data, std::string_view channel_slug, std::int64_t chatroom_id,
                               const core::Clock& clock);

// The payload of "chat-message": the fields in declaration order, absent
// numbers as null.
nlohmann::ordered_json chat_message_json(const ChatMessage& message);

// Sends "chat-message" to the page; the caller may ignore the result. A null
// handle sends nothing.
core::Result<void> emit_chat_message(core::EventSink* app_handle, const ChatMessage& message);

}  // namespace vantorel::services::chat
