/*
 * Connects, stops and reports the live chat through the shared chat service. Connecting settles
 * the room first, stops the running chat, publishes the new target, and then spawns the task and
 * stores its handle. The target and the connection sit behind separate locks, each held briefly,
 * while a further lock spans a whole connect.
 */
#include "commands/chat.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/state.hpp"
#include "services/chat/chat_service.hpp"
#include "services/kick_api/channel_lookup.hpp"
#include "services/kick_api/channel_names.hpp"

namespace vantorel::commands::chat {

namespace {

namespace asio = boost::asio;
namespace chat = services::chat;
using services::kick_api::chat_connection_name;
using services::kick_api::chat_lookup_name;
using Json = nlohmann::ordered_json;

// Needed only when the room must be looked up; a connect with a given room works without the
// client.
core::AppError missing_client() { return core::AppError::general("Kick API istemcisi hazır değil"); }

}  // namespace

asio::awaitable<core::Result<Json>> connect_chat(std::shared_ptr<app::AppState> state, std::string channel_name,
                                                 std::optional<std::int64_t> chatroom_id) {
  std::shared_ptr<chat::ChatService> service = state->chat;
  const std::string lookup_name = chat_lookup_name(channel_name);
  if (lookup_name.empty()) co_return core::fail(core::AppError::invalid_input("Kanal adı belirtilmedi"));

  // One connect at a time, from the lookup to the stored task.
  auto serialise = service->connect_lock->write();
  // This guard lives until the coroutine returns, on the error paths too, so a second connect
  // cannot slip in between stopping and storing.
  auto connecting = co_await std::move(serialise);

  std::int64_t room = 0;
  // A missing, zero or negative identifier leads to the lookup.
  if (chatroom_id && *chatroom_id > 0) {
    room = *chatroom_id;
  } else {
    if (!state->kick_api) co_return core::fail(missing_client());
    auto lookup = services::kick_api::fetch_channel(*state->kick_api, lookup_name);
    auto channel = co_await std::move(lookup);
    if (!channel) co_return core::fail(std::move(channel.error()));
    if (!channel->chatroom || !channel->chatroom->id) {
      co_return core::fail(
          core::AppError::general(fmt::format("'{}' kanalına ait sohbet odası ID'si bulunamadı", lookup_name)));
    }
    room = *channel->chatroom->id;
  }

  // Every failing exit lies above this point, so an unsuccessful lookup leaves the running chat
  // untouched.
  auto stop = chat::stop_chat(service);
  co_await std::move(stop);

  const std::string name = chat_connection_name(lookup_name);
  // fetch_add returns the old value, hence the + 1: a counter at 4 becomes 5, and this connection
  // is number 5. The task receives both the shared counter and its own number.
  const std::uint64_t generation = service->generation->fetch_add(1) + 1;
  {
    auto lock = service->current->write();
    auto current = co_await std::move(lock);
    *current = chat::ChatTarget{name, room};
  }

  auto outgoing = chat::OutgoingQueue::create();
  auto executor = co_await asio::this_coro::executor;
  chat::ChatTaskHandle task = chat::spawn_chat_task(
      executor, chat::ChatTaskArgs{service->app_handle, name, service->generation, outgoing, generation, room,
                                   service->settings});
  {
    auto lock = service->connection->write();
    auto connection = co_await std::move(lock);
    *connection = chat::ChatState{std::move(task), std::move(outgoing), generation, room};
  }
  co_return Json(room);
}

asio::awaitable<core::Result<Json>> disconnect_chat(std::shared_ptr<app::AppState> state) {
  auto stop = chat::stop_chat(state->chat);
  co_await std::move(stop);
  co_return Json(nullptr);
}

asio::awaitable<core::Result<Json>> get_chat_status(std::shared_ptr<app::AppState> state) {
  // Copied under the lock, so the answer is built after its release and name and room belong
  // together.
  std::optional<chat::ChatTarget> copy;
  {
    auto lock = state->chat->current->write();
    auto current = co_await std::move(lock);
    copy = *current;
  }
  if (!copy) co_return Json(nullptr);
  co_return Json::array({copy->first, copy->second});
}

}  // namespace vantorel::commands::chat
