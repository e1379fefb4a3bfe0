#pragma once

// Page commands of playback. The `mpv_` commands steer the embedded player
// slots: each checks its arguments, records what the slot must remember and
// queues one message for the slot's thread or has the surfaces laid out; none
// waits for libmpv, and every one answers null on success. The others look a
// stream up, start or stop playback (embedded or in an external player) and
// list the players at hand.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "services/kick_api/url_guard.hpp"
#include "services/mpv_player/player_manager.hpp"
#include "services/player/external_players.hpp"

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

// ---- loading streams into a slot ----------------------------------------------

// The body of mpv_load_stream, run on a blocking worker: the URL passes the
// guard of the slot's live loads, the headers become a user agent and a
// header field list, the slot is made ready (created, or its thread started)
// and LoadLive is queued, unless the slot was stopped since `ticket` was
// taken when the command arrived (the load is then dropped and the answer is
// still null: the page has moved on).
CommandResult load_stream_now(Manager& mpv, const std::string& url,
                              const std::optional<services::mpv_player::PageHeaders>& headers,
                              const std::optional<std::string>& slot_id, const Manager::StopTicket& ticket);
core::asio::awaitable<CommandResult> mpv_load_stream(core::AsyncRuntime& runtime, std::shared_ptr<Manager> mpv,
                                                     std::string url,
                                                     std::optional<services::mpv_player::PageHeaders> headers,
                                                     std::optional<std::string> slot_id);

// Rewinds a slot into the recording of the channel's running broadcast.
core::asio::awaitable<CommandResult> mpv_load_vod_dvr(core::AsyncRuntime& runtime,
                                                      std::shared_ptr<services::kick_api::KickApiClient> api,
                                                      std::shared_ptr<Manager> mpv, std::string channel_name,
                                                      double target_secs, std::optional<std::uint32_t> preferred_height,
                                                      std::optional<std::string> slot_id);

// ---- stream information ------------------------------------------------------

core::asio::awaitable<CommandResult> get_stream_info(std::shared_ptr<app::AppState> state, std::string channel_name);
core::asio::awaitable<CommandResult> get_hls_variants(std::shared_ptr<app::AppState> state, std::string master_url);

// ---- play and stop -----------------------------------------------------------

// The channel name play_stream works with: surrounding white space, leading
// "@", Kick channel-address prefixes and trailing "/" removed, lower-cased.
std::string play_stream_name(std::string_view channel_name);

// Looks the channel up, starts its external player when that is the mode,
// records it as the channel being played and announces it with
// "stream-playback-changed" (`events` may be null).
core::asio::awaitable<CommandResult> play_stream(
    std::shared_ptr<app::AppState> state, core::EventSink* events, std::string channel_name,
    std::optional<std::string> quality, std::optional<bool> force_external,
    const services::player::PlayerSearch& search = services::player::PlayerSearch::standard());

// Stops one channel (its external player, and slot "main") or everything,
// and announces "stream-stopped". Never fails.
core::asio::awaitable<CommandResult> stop_stream(std::shared_ptr<app::AppState> state, std::shared_ptr<Manager> mpv,
                                                 core::EventSink* events, std::optional<std::string> channel_name);

// The embedded player and the three external players, each with the program
// found for it.
core::asio::awaitable<CommandResult> detect_installed_players(
    std::shared_ptr<app::AppState> state,
    const services::player::PlayerSearch& search = services::player::PlayerSearch::standard());

}  // namespace vantorel::commands::player
