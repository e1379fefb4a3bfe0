/*
 * Builds outgoing frames through one helper that wraps a payload and an event name, and turns an
 * incoming text into an action for the caller to carry out. No state is kept between calls, so
 * sending the reply that an action asks for, and in the right order, is up to the caller.
 */
#include "services/chat/pusher_frames.hpp"

#include <fmt/format.h>

namespace vantorel::services::chat {

namespace {

using Json = nlohmann::json;  // std::map objects: members come out in ascending key order

// A whole frame: compact, sorted members, so "data" precedes "event".
std::string frame(Json data, std::string_view event) {
  Json out = Json::object();
  out["data"] = std::move(data);
  out["event"] = event;
  return out.dump();
}

// The text as JSON; none when it is not valid JSON.
std::optional<Json> parse(std::string_view text) {
  // With exceptions off, the library reports bad text as a discarded value, which is distinct from
  // a valid JSON null.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::string room_channel_name(std::int64_t chatroom_id) { return fmt::format("chatrooms.{}.v2", chatroom_id); }

std::string subscribe_frame(std::int64_t chatroom_id) {
  return frame(Json{{"auth", ""}, {"channel", room_channel_name(chatroom_id)}}, "pusher:subscribe");
}

std::string unsubscribe_frame(std::int64_t chatroom_id) {
  return frame(Json{{"channel", room_channel_name(chatroom_id)}}, "pusher:unsubscribe");
}

std::string pong_frame() { return frame(Json::object(), "pusher:pong"); }

std::string ping_frame() { return frame(Json::object(), "pusher:ping"); }

FrameAction read_frame(std::string_view text) {
  using Kind = FrameAction::Kind;
  const std::optional<Json> top = parse(text);
  if (!top || !top->is_object()) return {};
  const auto event_it = top->find("event");
  if (event_it == top->end() || !event_it->is_string()) return {};
  const auto& event = event_it->get_ref<const std::string&>();

  if (event == "pusher:ping") return {Kind::SendPong, std::nullopt};
  if (event == "pusher:connection_established") return {Kind::SendSubscribe, std::nullopt};
  if (event == "App\\Events\\ChatMessageEvent" || event == "ChatMessageEvent") {
    FrameAction action{Kind::ChatMessage, std::nullopt};
    const auto data_it = top->find("data");
    // The payload is JSON inside a JSON string and needs a second parse: "data":"{\"id\":1}" gives
    // an object, while "data":{"id":1} leaves action.data empty.
    if (data_it != top->end() && data_it->is_string()) action.data = parse(data_it->get_ref<const std::string&>());
    return action;
  }
  return {};
}

}  // namespace vantorel::services::chat
