#pragma once

// Page commands that steer the embedded player slots (the simple `mpv_`
// commands). Each checks its arguments, records what the slot must remember
// and queues one message for the slot's thread or has the surfaces laid out;
// none waits for libmpv. Every one answers null on success.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/error.hpp"
#include "services/kick_api/url_guard.hpp"
#include "services/mpv_player/player_manager.hpp"

namespace vantorel::commands::player {

using Manager = services::mpv_player::MpvPlayerManager;
using CommandResult = core::Result<nlohmann::ordered_json>;

// The page's box in device pixels: each value times the scale factor (a
// factor that is not a finite number above 0 counts as 1), rounded half away
// from zero and saturated to 32 bits (NaN gives 0); width and height at least 0.
services::mpv_player::SlotRect device_rect(double x, double y, double width, double height, double scale_factor);

// A volume that is not finite becomes 100; any other is clamped to 0..100.
double clamp_volume(double volume);

CommandResult mpv_set_bounds(Manager& mpv, double x, double y, double width, double height, double scale_factor,
                             const std::optional<std::string>& slot_id, std::optional<bool> above_parent);
CommandResult mpv_set_visible(Manager& mpv, bool visible, const std::optional<std::string>& slot_id,
                              std::optional<bool> above_parent);
CommandResult mpv_set_pause(Manager& mpv, bool paused, const std::optional<std::string>& slot_id);
CommandResult mpv_set_volume(Manager& mpv, double volume, const std::optional<std::string>& slot_id);
CommandResult mpv_set_mute(Manager& mpv, bool muted, const std::optional<std::string>& slot_id);
CommandResult mpv_seek_live(Manager& mpv, const std::optional<std::string>& slot_id);
// Errors: InvalidInput "Geçersiz sarma süresi" for a delta that is not finite.
CommandResult mpv_seek_relative(Manager& mpv, double delta_secs, const std::optional<std::string>& slot_id);
// Errors: InvalidInput "Geçersiz canlı farkı" for a distance that is not
// finite; a negative one means the live edge.
CommandResult mpv_seek_behind_live(Manager& mpv, double behind_secs, const std::optional<std::string>& slot_id);
// The URL passes the stream URL guard first (its error unchanged); the slot
// receives the URL in its normal form.
CommandResult mpv_update_live_url(Manager& mpv, const std::string& url, const std::optional<std::string>& slot_id,
                                  const services::kick_api::UrlPolicy& policy = services::kick_api::UrlPolicy::standard());
CommandResult mpv_stop(Manager& mpv, const std::optional<std::string>& slot_id);
// Always null: nothing is reported.
CommandResult mpv_stop_all(Manager& mpv);

}  // namespace vantorel::commands::player
