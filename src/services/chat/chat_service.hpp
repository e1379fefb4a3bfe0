#pragma once

// The chat record of the application state: which channel's chat is followed,
// the running connection task with the means to stop it, and the generation
// counter shared with every task. Every stop and every connect advance the
// counter; a task whose generation is no longer current emits nothing more
// and ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/async_lock.hpp"
#include "core/event_sink.hpp"
#include "services/chat/chat_task.hpp"

namespace vantorel::services::chat {

// An async mutex: used through write() only, never shared by readers.
template <class T>
using AsyncMutex = core::AsyncRwLock<T>;

// The channel name and chat-room identifier the chat is connected to.
using ChatTarget = std::pair<std::string, std::int64_t>;

// One running task.
struct ChatState {
  ChatTaskHandle task;
  std::shared_ptr<OutgoingQueue> outgoing;  // frames for the task to forward
  std::uint64_t generation = 0;
  std::int64_t chatroom_id = 0;
};

struct ChatService {
  core::EventSink* app_handle = nullptr;  // emits the chat events; may be null in tests
  std::shared_ptr<GenerationCounter> generation = std::make_shared<GenerationCounter>(0);
  std::shared_ptr<AsyncMutex<std::optional<ChatTarget>>> current =
      std::make_shared<AsyncMutex<std::optional<ChatTarget>>>();
  std::shared_ptr<AsyncMutex<std::optional<ChatState>>> connection =
      std::make_shared<AsyncMutex<std::optional<ChatState>>>();
  // Held for a whole connect, so that overlapping connects run one after the
  // other and `current` always names the room of the newest task.
  std::shared_ptr<AsyncMutex<std::monostate>> connect_lock = std::make_shared<AsyncMutex<std::monostate>>();
  // Endpoint, timings and clock of the tasks (tests point them at a fixture).
  std::shared_ptr<const ChatSettings> settings = std::make_shared<const ChatSettings>();
};

// Ends the running connection, if any (its task is asked to forward an
// unsubscribe frame and is cancelled), clears `current` and emits
// "chat-connection-state" false. Cannot fail.
boost::asio::awaitable<void> stop_chat(std::shared_ptr<ChatService> service);

}  // namespace vantorel::services::chat
