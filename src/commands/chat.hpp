#pragma once

// Page commands of the live-chat area (connect_chat, disconnect_chat,
// get_chat_status). The channel-name rules they use live with the Kick web
// API (services/kick_api/channel_names.hpp).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace vantorel::app {
struct AppState;
}

namespace vantorel::commands::chat {

// Connects the chat to a channel and answers the chat-room identifier in use.
// `chatroom_id` above 0 is used as given; otherwise the channel is looked up.
// A running chat is stopped ("chat-connection-state" false) only once the new
// room is known. Overlapping calls run one after the other.
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> connect_chat(std::shared_ptr<app::AppState> state,
                                                                         std::string channel_name,
                                                                         std::optional<std::int64_t> chatroom_id);

// Stops the chat (also when none runs; "chat-connection-state" false is
// emitted either way) and answers null.
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> disconnect_chat(std::shared_ptr<app::AppState> state);

// null when no chat is connected, else [channel name, chat-room identifier].
boost::asio::awaitable<core::Result<nlohmann::ordered_json>> get_chat_status(std::shared_ptr<app::AppState> state);

}  // namespace vantorel::commands::chat
