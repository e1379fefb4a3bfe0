/*
 * Flattens a channel answer into the record the page receives, then into JSON.
 * stream_info_from_channel fills the record, with embed_url_for supplying one field, and to_json
 * writes it out. Player mode and type pass through as given.
 */
#include "services/player/stream_info.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "services/kick_api/time.hpp"

namespace vantorel::services::player {

std::string player_mode_for(std::string_view player_type) {
  // Lower-casing makes "Internal" match too; an empty type gives "external".
  return core::unicode::to_lower(player_type) == "internal" ? "internal" : "external";
}

std::string embed_url_for(std::string_view channel_name) {
  return fmt::format("https://{}/{}", KICK_PLAYER_HOST, channel_name);
}

StreamInfo stream_info_from_channel(const kick_api::KickChannelResponse& channel, std::string channel_name,
                                    std::string player_mode, std::string player_type) {
  StreamInfo info;
  // Must come before the next line, which moves channel_name away.
  info.embed_url = embed_url_for(channel_name);
  info.channel_name = std::move(channel_name);
  info.is_live = channel.livestream.has_value();
  info.playback_url = channel.playback_url;
  info.player_mode = std::move(player_mode);
  info.player_type = std::move(player_type);
  // Without a livestream the title stays empty, the viewers 0 and the start time none.
  if (const auto& live = channel.livestream) {
    info.title = live->session_title.value_or("");
    info.viewers = live->viewer_count.value_or(0);
    if (live->start_time) info.started_at = kick_api::normalize_kick_time(*live->start_time);
    // created_at is tried when start_time is missing and also when it is there but does not
    // normalise.
    if (!info.started_at && live->created_at) info.started_at = kick_api::normalize_kick_time(*live->created_at);
  }
  return info;
}

nlohmann::ordered_json to_json(const StreamInfo& info) {
  using Json = nlohmann::ordered_json;
  Json out = Json::object();
  out["channel_name"] = info.channel_name;
  out["is_live"] = info.is_live;
  // An absent URL is written as null, so the key is there either way.
  out["playback_url"] = info.playback_url ? Json(*info.playback_url) : Json(nullptr);
  out["embed_url"] = info.embed_url;
  out["player_mode"] = info.player_mode;
  out["player_type"] = info.player_type;
  out["title"] = info.title;
  out["viewers"] = info.viewers;
  out["started_at"] = info.started_at ? Json(*info.started_at) : Json(nullptr);
  return out;
}

}  // namespace vantorel::services::player
