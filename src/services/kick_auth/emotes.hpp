#pragma once

// The emotes of one channel's chat as the Kick web API lists them: groups of
// emotes (the service's global, collectible and emoji sets, the channel's own
// set and the sets of channels the account is subscribed to), read into one
// list ordered by name.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "services/kick_api/environment.hpp"
#include "services/kick_auth/emote_token.hpp"

namespace vantorel::services::kick_auth {

// web_root + "/emotes/" + the channel as one percent-encoded path segment.
std::string channel_emotes_url(const kick_api::KickEnvironment& env, std::string_view channel);

// The category of a group: "Global", "Collectibles" or "Emoji" when its
// identifier is exactly that word, "Channel" when its slug is the requested
// channel (byte for byte), else "Subscribed".
std::string emote_category(std::string_view group_id, std::string_view group_slug, std::string_view channel);

// Reads the answer: an array of groups, each with "id", "slug" and "emotes";
// malformed groups and emotes are skipped, an answer of another JSON type
// gives no emotes, and text that is not JSON fails. The list comes back
// sorted and without neighbouring repeats (sort_emotes).
core::Result<std::vector<KickEmote>> read_channel_emotes(std::string_view body, std::string_view channel);

// Stable order by the names' root-locale lower case (full case mapping),
// compared as UTF-8 bytes; then an emote whose name equals the last kept one's
// ignoring ASCII case, and whose id is the same, is dropped.
void sort_emotes(std::vector<KickEmote>& emotes);

// {"id", "name", "category", "subscribers_only"} in that order.
nlohmann::ordered_json emote_json(const KickEmote& emote);

}  // namespace vantorel::services::kick_auth
