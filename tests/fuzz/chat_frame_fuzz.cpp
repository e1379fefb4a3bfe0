// Feeds arbitrary text to the reading of incoming Pusher frames: whatever the
// chat service sends, the frame reader never throws, only chat events carry
// data, and every chat event's data builds a message that the page event can
// carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/clock.hpp"
#include "services/chat/chat_message.hpp"
#include "services/chat/pusher_frames.hpp"

namespace chat = vantorel::services::chat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vantorel::core::FakeClock clock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const chat::FrameAction action = chat::read_frame(text);
  if (action.kind != chat::FrameAction::Kind::ChatMessage) {
    if (action.data) std::abort();
    return 0;
  }
  if (!action.data) return 0;
  const chat::ChatMessage message = chat::build_chat_message(*action.data, "kanal", 42, clock);
  if (message.raw_message != message.message || message.chatroom_id != 42 || message.timestamp.size() != 5) std::abort();
  const std::string payload = chat::chat_message_json(message).dump();
  if (payload.empty() || payload.front() != '{') std::abort();
  return 0;
}
