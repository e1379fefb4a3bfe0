/*
 * Turns the JSON of one chat event into a `ChatMessage`, and that message into the JSON payload
 * handed to the event sink. Reading goes through two lookup helpers that answer null for a missing
 * member or a wrong type, so `build_chat_message` can chain them and put a default wherever null
 * comes back. Building and sending are separate calls that share no state; the caller passes the
 * finished message on to `emit_chat_message`.
 */
#include "services/chat/chat_message.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json_value.hpp"

namespace vantorel::services::chat {

namespace {

using Json = nlohmann::json;

// The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json* value, const char* key) {
  // Null is accepted so that lookups nest: with no "identity", the inner call gives null and the
  // outer one passes it on.
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The pointer leads into the JSON value itself, so it is valid only while that value lives
// unchanged.
const std::string* text_member(const Json* value, const char* key) {
  const Json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

ChatBadge badge_from(const Json& element) {
  ChatBadge badge;
  // `at` and `get` throw on a missing or non-text "type"; `parse_badges` checks for that before it
  // calls here.
  badge.type = element.at("type").get<std::string>();
  if (const std::string* text = text_member(&element, "text")) badge.text = *text;
  badge.count = core::json::as_int64(member(&element, "count"));
  // Only a real boolean counts: "active": 0 leaves the default, true.
  if (const Json* active = member(&element, "active"); active != nullptr && active->is_boolean()) {
    badge.active = active->get<bool>();
  }
  return badge;
}

}  // namespace

std::vector<ChatBadge> parse_badges(const Json* sender) {
  std::vector<ChatBadge> badges;
  if (sender == nullptr || !sender->is_object()) return badges;
  const Json* list = member(member(sender, "identity"), "badges");
  // An empty "identity" array is still an array, so it wins and the sender's own "badges" are not
  // looked at.
  if (list == nullptr || !list->is_array()) list = member(sender, "badges");
  if (list == nullptr || !list->is_array()) return badges;
  for (const Json& element : *list) {
    if (text_member(&element, "type") == nullptr) continue;
    badges.push_back(badge_from(element));
  }
  return badges;
}

std::string message_id_or_now(const std::string* id, std::chrono::system_clock::time_point now) {
  // An empty text is still an id and is returned as it is; only null leads to the clock.
  if (id != nullptr) return *id;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return fmt::format("{}", millis);
}

std::string format_local_time(std::chrono::system_clock::time_point when) {
  return core::format_local_time(when, "%H:%M");
}

ChatMessage build_chat_message(const Json& data, std::string_view channel_slug, std::int64_t chatroom_id,
                               const core::Clock& clock) {
  // Read once, so that a generated id and the displayed time come from the same instant.
  const auto now = clock.now();
  ChatMessage message;
  if (const std::string* content = text_member(&data, "content")) message.message = *content;
  message.raw_message = message.message;

  const Json* sender = member(&data, "sender");
  const std::string* username = text_member(sender, "username");
  message.username = username != nullptr ? *username : std::string(kUnknownUser);
  const std::string* color = text_member(member(sender, "identity"), "color");
  message.color_hex = color != nullptr ? *color : std::string(kDefaultColor);
  message.user_id = core::json::as_int64(member(sender, "id"));
  message.badges = parse_badges(sender);

  // A numeric id such as 42 is no text, so it is replaced by the clock's milliseconds.
  message.id = message_id_or_now(text_member(&data, "id"), now);
  message.timestamp = format_local_time(now);
  message.chatroom_id = chatroom_id;
  message.channel_slug = std::string(channel_slug);
  return message;
}

nlohmann::ordered_json chat_message_json(const ChatMessage& message) {
  using Ordered = nlohmann::ordered_json;
  // Keeps an absent number apart from 0: the key stays in the payload with null as its value.
  auto optional_number = [](const std::optional<std::int64_t>& value) {
    return value ? Ordered(*value) : Ordered(nullptr);
  };
  Ordered badges = Ordered::array();
  for (const ChatBadge& badge : message.badges) {
    Ordered entry = Ordered::object();
    entry["type"] = badge.type;
    entry["text"] = badge.text;
    entry["count"] = optional_number(badge.count);
    entry["active"] = badge.active;
    badges.push_back(std::move(entry));
  }
  // `ordered_json` keeps insertion order, so the order of these assignments is the order of the
  // keys in the payload.
  Ordered out = Ordered::object();
  out["id"] = message.id;
  out["username"] = message.username;
  out["color_hex"] = message.color_hex;
  out["message"] = message.message;
  out["raw_message"] = message.raw_message;
  out["timestamp"] = message.timestamp;
  out["badges"] = std::move(badges);
  out["user_id"] = optional_number(message.user_id);
  out["chatroom_id"] = message.chatroom_id;
  out["channel_slug"] = message.channel_slug;
  return out;
}

core::Result<void> emit_chat_message(core::EventSink* app_handle, const ChatMessage& message) {
  // No sink counts as success, not as an error.
  if (app_handle == nullptr) return {};
  return app_handle->emit(kChatMessageEvent, chat_message_json(message));
}

}  // namespace vantorel::services::chat
