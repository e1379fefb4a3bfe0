#pragma once

// Page commands of the live-chat area (connect_chat, disconnect_chat,
// get_chat_status), and the channel-name normaliser that the channel list and
// the account actions share with them.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantorel::app {
struct AppState;
}

namespace vantorel::commands::chat {

// The canonical form of a channel name typed or stored by the user. In order:
// every Unicode White_Space character is removed wherever it stands; all
// leading "@" go; the Kick web address prefixes "https://kick.com/",
// "http://kick.com/", "https://www.kick.com/" and "kick.com/" are each removed
// from the start as often as they repeat there, one after the other in that
// order and compared byte for byte; trailing slashes go. Letter case is never
// changed. Two names denote the same channel when their normal forms are
// equal byte for byte. May return an empty text.
std::string normalize_channel_name(std::string_view name);

// The name connect_chat looks a channel up by (its own rules, not the ones
// above): surrounding Unicode white space and then every leading "@" go; then
// "https://kick.com/", "http://kick.com/" and "kick.com/", each removed as
// often as it repeats at the start, one kind after the other in that order;
// then every trailing "/". Case and inner white space stay. May be empty.
std::string chat_lookup_name(std::string_view name);

// The channel name a chat connection is made for: the lookup name with
// surrounding white space and leading "@" removed once more (they can follow
// a removed address prefix).
std::string chat_connection_name(std::string_view lookup_name);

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
