#pragma once

// The user's whole configuration: 42 keys in a fixed order, each with its own
// default. Read strictly from JSON (object or array form), written whole in a
// compact form (command replies) and a pretty form (config.json).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_reader.hpp"

namespace vantorel::services::config {

struct AppConfig {
  std::vector<std::string> favorites;
  std::map<std::string, std::string> channel_groups;
  std::string player_choice = "internal";
  std::string player_type = "internal";
  std::uint64_t refresh_interval_seconds = 60;
  bool start_minimized = false;
  bool minimize_to_tray = false;
  bool notifications_enabled = true;
  bool sound_notifications_enabled = true;
  std::string custom_sound_path;
  bool notify_on_category_change = true;
  std::string alert_keywords;
  bool run_on_startup = false;
  bool auto_open_chat = false;
  bool show_embedded_chat = true;
  std::string streamlink_path;
  std::string player_path;
  std::string vlc_path;
  std::string mpv_path;
  std::string stream_quality = "best";
  std::string default_quality = "best";
  std::string extra_streamlink_args;
  std::string custom_player_args;
  std::uint64_t chat_max_messages = 500;
  std::vector<std::string> squad_view_slots;
  bool dark_mode = true;
  bool auto_update_on_startup = true;
  std::uint8_t volume = 100;
  bool muted = false;
  std::uint32_t window_width = 1340;
  std::uint32_t window_height = 820;
  std::optional<std::int32_t> window_x;
  std::optional<std::int32_t> window_y;
  bool window_maximized = false;
  std::string kick_token;
  std::optional<std::int64_t> kick_user_id;
  std::string kick_username;
  std::string kick_avatar;
  std::string kick_cookies;
  std::string kick_xsrf;
  std::string kick_user_agent;
  std::string kick_chat_color = "#60E0B1";

  // The built-in defaults (five favourites, four empty multi-view slots).
  static AppConfig defaults();

  // Strict reading of one JSON value (object or array form) from a reader that
  // may go on with other values; the reader's position is left after it.
  static core::json::ReadResult<AppConfig> read(core::json::Reader& reader);
  // Strict reading of JSON text; the error message ends with " at line L column C".
  static core::json::ReadResult<AppConfig> from_json_text(std::string_view text);
  // The same key rules applied to an already parsed value (the page's argument).
  static std::expected<AppConfig, std::string> from_json_value(const nlohmann::json& value);

  std::string to_json() const;         // compact
  std::string to_pretty_json() const;  // config.json

  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::size_t kAppConfigKeyCount = 42;

// The key names in their fixed order.
const std::vector<std::string_view>& app_config_keys();

}  // namespace vantorel::services::config
