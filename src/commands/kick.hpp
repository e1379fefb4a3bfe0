#pragma once

// Page commands of the Kick account area that need no service of their own.

#include <string>
#include <string_view>
#include <vector>

#include "services/kick_auth/emote_token.hpp"

namespace vantorel::commands::kick {

// Turns the emote codes typed into a chat message into emote tokens. With no
// emotes the text comes back exactly as given; otherwise it is split at runs of
// Unicode white space, every word goes through kick_auth::emote_token, and the
// words are joined with single spaces.
std::string format_message(std::string_view content, const std::vector<services::kick_auth::KickEmote>& emotes);

}  // namespace vantorel::commands::kick
