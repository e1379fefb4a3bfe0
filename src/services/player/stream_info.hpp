#pragma once

// The record that describes one channel's stream to the page: what the
// playback commands return and what "stream-playback-changed" carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/kick_api/records.hpp"

namespace vantorel::services::player {

// The host of Kick's embedded player page.
inline constexpr std::string_view KICK_PLAYER_HOST = "player.kick.com";

struct StreamInfo {
  std::string channel_name;
  bool is_live = false;
  std::optional<std::string> playback_url;
  std::string embed_url;
  std::string player_mode;  // "internal" or "external"
  std::string player_type;  // as configured
  std::string title;
  std::int64_t viewers = 0;
  std::optional<std::string> started_at;  // RFC 3339

  bool operator==(const StreamInfo&) const = default;
};

// "internal" when the configured type, lower-cased, is exactly "internal";
// otherwise "external".
std::string player_mode_for(std::string_view player_type);

// "https://player.kick.com/" + the name.
std::string embed_url_for(std::string_view channel_name);

// The record for a channel answer: live state, playback URL, title, viewers
// and start time (start_time, else created_at, normalised) from the answer;
// the name, mode and type as given; the embed URL from the name.
StreamInfo stream_info_from_channel(const kick_api::KickChannelResponse& channel, std::string channel_name,
                                    std::string player_mode, std::string player_type);

// One JSON object with the nine keys in field order.
nlohmann::ordered_json to_json(const StreamInfo& info);

}  // namespace vantorel::services::player
