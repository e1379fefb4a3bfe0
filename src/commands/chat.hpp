#pragma once

// Page commands of the live-chat area, and the channel-name normaliser that
// the channel list and the account actions share with them.

#include <string>
#include <string_view>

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

}  // namespace vantorel::commands::chat
