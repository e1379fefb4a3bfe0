#pragma once

// Kick channel names as users type or store them: the canonical form that the
// channel list, the caches and the account actions compare by, and the names
// a chat connection looks a channel up by and is made for.

#include <string>
#include <string_view>

namespace vantorel::services::kick_api {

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

}  // namespace vantorel::services::kick_api
