/*
 * Converts the configuration record to and from JSON through one field visitor that pairs each key
 * name with its member. Both read forms, the writer and the key table walk that visitor, so its
 * order fixes the array positions, the output order and the index that links a key to its slot.
 * Reading starts from a prefilled record and overwrites what the input supplies; an error yields
 * no partial record. Parsed values are turned back into text first, so they pass through the same
 * reader.
 */
#include "services/config/app_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <type_traits>

#include "core/json_fields.hpp"
#include "core/json_writer.hpp"

namespace vantorel::services::config {

namespace {

using core::json::ReadError;
using core::json::Reader;
using core::json::ReadResult;

// Visits every key in its fixed order; the single list that reading, writing
// and the key table share.
template <class Config, class F>
void for_each_field(Config& c, F&& f) {
  // Moving or inserting a line shifts the later positions of the array form, and the number of
  // lines has to match kAppConfigKeyCount.
  f("favorites", c.favorites);
  f("channel_groups", c.channel_groups);
  f("player_choice", c.player_choice);
  f("player_type", c.player_type);
  f("refresh_interval_seconds", c.refresh_interval_seconds);
  f("start_minimized", c.start_minimized);
  f("minimize_to_tray", c.minimize_to_tray);
  f("notifications_enabled", c.notifications_enabled);
  f("sound_notifications_enabled", c.sound_notifications_enabled);
  f("custom_sound_path", c.custom_sound_path);
  f("notify_on_category_change", c.notify_on_category_change);
  f("alert_keywords", c.alert_keywords);
  f("run_on_startup", c.run_on_startup);
  f("auto_open_chat", c.auto_open_chat);
  f("show_embedded_chat", c.show_embedded_chat);
  f("streamlink_path", c.streamlink_path);
  f("player_path", c.player_path);
  f("vlc_path", c.vlc_path);
  f("mpv_path", c.mpv_path);
  f("stream_quality", c.stream_quality);
  f("default_quality", c.default_quality);
  f("extra_streamlink_args", c.extra_streamlink_args);
  f("custom_player_args", c.custom_player_args);
  f("chat_max_messages", c.chat_max_messages);
  f("squad_view_slots", c.squad_view_slots);
  f("dark_mode", c.dark_mode);
  f("auto_update_on_startup", c.auto_update_on_startup);
  f("volume", c.volume);
  f("muted", c.muted);
  f("window_width", c.window_width);
  f("window_height", c.window_height);
  f("window_x", c.window_x);
  f("window_y", c.window_y);
  f("window_maximized", c.window_maximized);
  f("kick_token", c.kick_token);
  f("kick_user_id", c.kick_user_id);
  f("kick_username", c.kick_username);
  f("kick_avatar", c.kick_avatar);
  f("kick_cookies", c.kick_cookies);
  f("kick_xsrf", c.kick_xsrf);
  f("kick_user_agent", c.kick_user_agent);
  f("kick_chat_color", c.kick_chat_color);
}

using core::json::read_value;

// The record a JSON text starts from: the defaults, except that a missing
// squad_view_slots key reads as an empty list.
AppConfig missing_key_defaults() {
  AppConfig c = AppConfig::defaults();
  c.squad_view_slots.clear();
  return c;
}

ReadResult<AppConfig> read_object(Reader& r) {
  AppConfig config = missing_key_defaults();
  // The slots have different types and can't be indexed, so each key walks the visitor until the
  // running index equals its position in app_config_keys(). For "player_choice", wanted is 2 and
  // the third visit reads the value.
  auto seen = core::json::read_object_fields<kAppConfigKeyCount>(
      r, app_config_keys(), [&](std::size_t wanted, Reader& reader) -> ReadResult<void> {
        ReadResult<void> result;
        std::size_t index = 0;
        for_each_field(config, [&](std::string_view, auto& slot) {
          if (index++ == wanted) result = read_value(reader, slot);
        });
        return result;
      });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return config;
}

// Elements are matched to keys by position alone. [["a"],{}] fills favorites and channel_groups,
// the third visit finds the end, and the other 40 fields stay prefilled.
ReadResult<AppConfig> read_array(Reader& r) {
  AppConfig config = missing_key_defaults();
  if (auto ok = r.begin_array(); !ok) return std::unexpected(std::move(ok.error()));
  bool closed = false;
  std::optional<ReadError> error;
  for_each_field(config, [&](std::string_view, auto& slot) {
    // The visitor can't be left early, so once the array has ended or failed, the remaining visits
    // return here without touching the reader.
    if (closed || error) return;
    auto more = r.next_element();
    if (!more) {
      error = std::move(more.error());
      return;
    }
    if (!*more) {
      closed = true;  // the remaining keys keep their missing-key defaults
      return;
    }
    if (auto ok = read_value(r, slot); !ok) error = std::move(ok.error());
  });
  if (error) return std::unexpected(std::move(*error));
  // All 42 slots were filled without meeting the end of the array, so it has to come now; a 43rd
  // element is an error.
  if (!closed) {
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (*more) return std::unexpected(r.error_here("trailing characters"));
  }
  return config;
}

ReadResult<AppConfig> read_config(Reader& r) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == core::json::ValueKind::Object) return read_object(r);
  if (*kind == core::json::ValueKind::Array) return read_array(r);
  return std::unexpected(r.invalid_type("struct AppConfig"));
}

void write_value(core::json::Writer& w, const std::string& v) { w.string(v); }
// A bool also counts as an integral type; this non-template overload wins over the template below,
// which keeps it out of the number branch.
void write_value(core::json::Writer& w, bool v) { w.boolean(v); }
template <class T>
  requires std::is_integral_v<T>
void write_value(core::json::Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(v);
  } else {
    w.unsigned_integer(v);
  }
}
template <class T>
void write_value(core::json::Writer& w, const std::optional<T>& v) {
  // An unset value is written as null, so its key still appears in the output.
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}
void write_value(core::json::Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& item : v) w.string(item);
  w.end_array();
}
void write_value(core::json::Writer& w, const std::map<std::string, std::string>& v) {
  w.begin_object();
  for (const auto& [name, group] : v) {
    w.key(name);
    w.string(group);
  }
  w.end_object();
}

std::string write_config(const AppConfig& config, bool pretty) {
  std::string out;
  // This is only a starting capacity; the string grows when long lists or texts need more.
  out.reserve(pretty ? 1536 : 1280);
  core::json::Writer w(out, pretty);
  w.begin_object();
  for_each_field(config, [&](std::string_view name, const auto& value) {
    w.key(name);
    write_value(w, value);
  });
  w.end_object();
  return out;
}

}  // namespace

// Sets only the two lists; the other defaults are member initialisers, so a plain AppConfig{} has
// neither favourites nor slots.
AppConfig AppConfig::defaults() {
  AppConfig c;
  c.favorites = {"xqc", "adinross", "trainwreckstv", "jahrein", "elraenn"};
  c.squad_view_slots = {"", "", "", ""};
  return c;
}

ReadResult<AppConfig> AppConfig::read(Reader& reader) { return read_config(reader); }

ReadResult<AppConfig> AppConfig::from_json_text(std::string_view text) {
  Reader reader(text);
  auto config = read_config(reader);
  if (!config) return config;
  if (auto ok = reader.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return config;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
// throw, so such text is altered and not refused.
std::expected<AppConfig, std::string> AppConfig::from_json_value(const nlohmann::json& value) {
  // Reading the value's own text applies exactly the same rules; positions
  // mean nothing here, so only the message is kept.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto config = from_json_text(text);
  if (!config) return std::unexpected(std::move(config.error().message));
  return std::move(*config);
}

std::string AppConfig::to_json() const { return write_config(*this, false); }
std::string AppConfig::to_pretty_json() const { return write_config(*this, true); }

const std::vector<std::string_view>& app_config_keys() {
  // Built once, on the first call. The record exists only because the visitor needs one, and the
  // views stay valid because the names are string literals.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    AppConfig c;
    for_each_field(c, [&](std::string_view name, auto&) { out.push_back(name); });
    return out;
  }();
  return keys;
}

}  // namespace vantorel::services::config
