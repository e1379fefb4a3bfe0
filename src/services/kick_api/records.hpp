#pragma once

// One channel as the Kick web API describes it. Reading is tolerant of missing
// data (nearly every field may be absent or null) and strict about types (a
// value of the wrong kind anywhere makes the whole answer unreadable).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"

namespace vantorel::services::kick_api {

struct KickUser {
  std::optional<std::string> username;
  std::optional<std::string> profile_pic;
  bool operator==(const KickUser&) const = default;
};

struct KickCategory {
  std::optional<std::string> name;
  bool operator==(const KickCategory&) const = default;
};

struct KickLivestream {
  std::optional<std::string> session_title;
  std::optional<std::int64_t> viewer_count;
  std::optional<std::vector<KickCategory>> categories;
  std::optional<std::string> start_time;
  std::optional<std::string> created_at;
  bool operator==(const KickLivestream&) const = default;
};

struct KickChatroom {
  std::optional<std::int64_t> id;
  bool operator==(const KickChatroom&) const = default;
};

struct KickChannelResponse {
  std::optional<std::int64_t> id;
  std::optional<std::string> slug;
  bool verified = false;
  std::optional<std::string> playback_url;
  std::optional<KickUser> user;
  std::optional<KickLivestream> livestream;  // present exactly while the channel is live
  std::optional<KickChatroom> chatroom;
  bool operator==(const KickChannelResponse&) const = default;
};

// Reads one complete channel answer; the error is the reader's, with its position.
core::json::ReadResult<KickChannelResponse> parse_channel_response(std::string_view body);

}  // namespace vantorel::services::kick_api
