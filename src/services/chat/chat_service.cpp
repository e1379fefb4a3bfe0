/*
 * Stops the chat in a fixed order: the generation moves on first, then the connection is taken out
 * under its lock, and `current` is cleared last under its own.
 */
#include "services/chat/chat_service.hpp"

#include "services/chat/pusher_frames.hpp"

namespace vantorel::services::chat {

boost::asio::awaitable<void> stop_chat(std::shared_ptr<ChatService> service) {
  // From here on no running task sees its generation as current.
  service->generation->fetch_add(1);

  std::optional<ChatState> running;
  {
    auto lock = service->connection->write();
    auto connection = co_await std::move(lock);
    running = std::exchange(*connection, std::nullopt);
    if (running) {
      // Queued before the cancel, while `running` still holds the queue.
      running->outgoing->try_push(unsubscribe_frame(running->chatroom_id));
      running->task.cancel();
      running.reset();
    }
  }

  auto lock = service->current->write();
  auto current = co_await std::move(lock);
  current->reset();
  emit_connection_state(service->app_handle, false);
}

}  // namespace vantorel::services::chat
